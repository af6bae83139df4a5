// Load-time binding of ApmNativeAnr and its two natives, and the one dumper they manage.
#include <android/log.h>
#include <jni.h>
#include <tarvo/jni_compat.h>

#include <mutex>
#include <new>

#include "jni_invocation.h"
#include "signal_handler.h"

using namespace ApmAnr;

namespace {

// At most one dumper, built in place by initSignal and destroyed by the next initSignal,
// at process exit or at library unload (which puts the signal state back).
class DumperSlot {
 public:
  ~DumperSlot() { reset(); }

  void reset() {
    if (!present_) return;
    dumper()->~AnrDumper();
    present_ = false;
  }
  void emplace(const char* anrTraceFile, const char* printTraceFile) {
    new (storage_) AnrDumper(anrTraceFile, printTraceFile);
    present_ = true;
  }
  AnrDumper* get() { return present_ ? dumper() : nullptr; }
  // Natives may come from several Java threads at once.
  std::mutex& lock() { return lock_; }

 private:
  AnrDumper* dumper() { return std::launder(reinterpret_cast<AnrDumper*>(storage_)); }
  alignas(AnrDumper) unsigned char storage_[sizeof(AnrDumper)];
  bool present_ = false;
  std::mutex lock_;
};

DumperSlot sAnrDumper;

// The modified-UTF-8 text of `text`, or null (logged) when there is none. The buffer is
// never released: the dumper and its workers keep reading it for the life of the process.
const char* keptUtfChars(JNIEnv* env, jstring text, const char* native) {
  const char* chars = text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr;
  if (chars == nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: path is null, call refused", native);
  return chars;
}

void nativeInitAnrSignal(JNIEnv* env, jobject, jstring anrTracePath, jstring printTracePath) {
  const char* anrTraceFile = keptUtfChars(env, anrTracePath, "initSignal");
  if (anrTraceFile == nullptr) return;
  const char* printTraceFile = keptUtfChars(env, printTracePath, "initSignal");
  if (printTraceFile == nullptr) return;
  std::lock_guard<std::mutex> guard(sAnrDumper.lock());
  setAnrTracePathText(anrTraceFile);
  // A working dumper takes the new paths in place: tearing it down first would put the old
  // SIGQUIT action back for a moment while SIGQUIT is let through.
  AnrDumper* dumper = sAnrDumper.get();
  if (dumper != nullptr && dumper->intercepting()) {
    dumper->reinitialise(anrTraceFile, printTraceFile);
    return;
  }
  sAnrDumper.reset();
  sAnrDumper.emplace(anrTraceFile, printTraceFile);
}

void setAnrTracePath(JNIEnv* env, jobject, jstring anrTracePath) {
  const char* anrTraceFile = keptUtfChars(env, anrTracePath, "setAnrTracePath");
  if (anrTraceFile == nullptr) return;
  std::lock_guard<std::mutex> guard(sAnrDumper.lock());
  setAnrTracePathText(anrTraceFile);
  if (AnrDumper* dumper = sAnrDumper.get()) dumper->setAnrTracePath(anrTraceFile);
}

// A class without the callback gives a null ID, which the callbacks then skip. The lookup's
// NoSuchMethodError is cleared: left pending it would make the loader refuse the library.
jmethodID staticCallbackId(JNIEnv* env, jclass anrClass, const char* name, const char* signature = "()V") {
  jmethodID id = env->GetStaticMethodID(anrClass, name, signature);
  if (id == nullptr && env->ExceptionCheck()) env->ExceptionClear();
  return id;
}

}  // namespace

extern "C" APM_ANR_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  JniInvocation::init(vm);
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  jclass anrClass = env->FindClass(kApmNativeAnrClass);
  if (anrClass == nullptr) return JNI_ERR;
  sApmNativeAnrClass = static_cast<jclass>(env->NewGlobalRef(anrClass));
  sOnAnrSignalId = staticCallbackId(env, anrClass, "onANRSignal");
  sOnAnrTraceDumpedId = staticCallbackId(env, anrClass, "onAnrTraceDumped");
  sOnAnrTraceFailedId = staticCallbackId(env, anrClass, "onAnrTraceFailed", "(Ljava/lang/String;)V");
  const JNINativeMethod natives[] = {
      tarvo::native_method("initSignal", "(Ljava/lang/String;Ljava/lang/String;)V",
                           reinterpret_cast<void*>(nativeInitAnrSignal)),
      tarvo::native_method("setAnrTracePath", "(Ljava/lang/String;)V", reinterpret_cast<void*>(setAnrTracePath)),
  };
  if (env->RegisterNatives(anrClass, natives, 2) != 0) return JNI_ERR;
  env->DeleteLocalRef(anrClass);
  return JNI_VERSION_1_6;
}
