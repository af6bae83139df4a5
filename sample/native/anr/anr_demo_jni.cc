// Natives of AnrDemo: starts the stand-in runtime from the folder the demo laid out, and tells
// the demo what the runtime's Signal Catcher did.
#include <dlfcn.h>
#include <jni.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "standin_runtime.h"

namespace {

struct Runtime {
  int (*start)(const StandinConfig*);
  void (*set_report)(const char*, size_t);
  bool (*wait_dumps)(int, int);
  int (*dumps_written)();
  StandinDump (*last_dump)();
};
Runtime sRuntime;
// set_report and the config receive bare pointers into these strings; file scope keeps the bytes
// alive after startRuntime returns.
std::string sReport;
std::string sSystemDir;
std::string sSink;

template <typename T>
bool bind(void* library, const char* name, T* out) {
  *out = reinterpret_cast<T>(dlsym(library, name));
  return *out != nullptr;
}

// Copies the characters so the JNI buffer can be released at once; if the VM cannot supply them,
// the result is empty. value must not be null.
std::string text(JNIEnv* env, jstring value) {
  const char* chars = env->GetStringUTFChars(value, nullptr);
  std::string copy = chars ? chars : "";
  if (chars) env->ReleaseStringUTFChars(value, chars);
  return copy;
}

// The runtime suspends all threads before it writes its report; on a device the requested
// interceptors are in place by then. The stand-in spends that time waiting for them.
void suspendThreads(void*, int sender_pid) {
  if (sender_pid != getpid()) return;  // the platform's signal went to the runtime directly
  // RTLD_NOLOAD yields a handle only for a library already in the process. If either is absent,
  // there are no interceptors to wait for.
  void* anr = dlopen("libwreckscan-anr.so", RTLD_NOW | RTLD_NOLOAD);
  void* engine = dlopen("libvorlap-tarvo.so", RTLD_NOW | RTLD_NOLOAD);
  if (anr == nullptr || engine == nullptr) return;
  // dlsym returns the address of the pointer variable, so each pass of the loop rereads its
  // current value, which stays null until the hook is in place.
  auto** write_slot = static_cast<void**>(dlsym(anr, "original_write"));
  auto** connect_slot = static_cast<void**>(dlsym(anr, "original_connect"));
  auto** open_slot = static_cast<void**>(dlsym(anr, "original_open"));
  // Needs write plus either connect or open. It gives up after 30000 sleeps of 1 ms, at least 30
  // seconds, and the report then goes ahead regardless.
  for (int i = 0; i < 30000 && !(*write_slot && (*connect_slot || *open_slot)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A slot can fill while the engine's refresh pass is still running. Blocking refreshes waits for
  // that pass to end, and unblocking straight away lets later ones run.
  reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_block_refresh"))();
  reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_unblock_refresh"))();
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_AnrDemo_startRuntime(JNIEnv* env, jclass,
                                                                                    jstring system_dir, jstring sink,
                                                                                    jstring report) {
  sSystemDir = text(env, system_dir);
  sSink = text(env, sink);
  sReport = text(env, report);
  void* art = dlopen((sSystemDir + "/libart.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // The && and || chain stops at the first missing symbol, so -1 can leave sRuntime partly filled.
  if (art == nullptr || !bind(art, "standin_runtime_start", &sRuntime.start) ||
      !bind(art, "standin_set_report", &sRuntime.set_report) || !bind(art, "standin_wait_dumps", &sRuntime.wait_dumps) ||
      !bind(art, "standin_dumps_written", &sRuntime.dumps_written) ||
      !bind(art, "standin_last_dump", &sRuntime.last_dump)) {
    return -1;
  }
  JavaVM* vm = nullptr;
  env->GetJavaVM(&vm);
  // Set before start, so the report is ready for the first SIGQUIT.
  sRuntime.set_report(sReport.data(), sReport.size());
  // The last field is the context handed to suspendThreads, which ignores it, hence null.
  StandinConfig config{vm, sSystemDir.c_str(), sSink.c_str(), suspendThreads, nullptr};
  return sRuntime.start(&config);
}

extern "C" JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_AnrDemo_reportsWritten(JNIEnv*, jclass) {
  return sRuntime.dumps_written();
}

// count is a running total since the start: with 2 reports written, pass 3 to wait for the next
// one.
extern "C" JNIEXPORT jboolean JNICALL Java_com_brennic_tarvo_sample_AnrDemo_waitForReports(JNIEnv*, jclass, jint count,
                                                                                          jint timeout_ms) {
  return sRuntime.wait_dumps(count, timeout_ms) ? JNI_TRUE : JNI_FALSE;
}

// Equals the app's own pid when the signal was forwarded from inside the app, and another pid when
// the platform's reached the runtime directly.
extern "C" JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_AnrDemo_lastSignalSender(JNIEnv*, jclass) {
  return sRuntime.last_dump().sender_pid;
}

// Byte count of the runtime's own write, or -1 if it failed.
extern "C" JNIEXPORT jlong JNICALL Java_com_brennic_tarvo_sample_AnrDemo_lastWriteResult(JNIEnv*, jclass) {
  return sRuntime.last_dump().write_result;
}
