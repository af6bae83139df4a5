// The app process of the runtime host: starts Debian's ART 11 (libart.so) with a boot class
// path of dex files, calls `static int <method>(String[])` of a class on it, and tears the
// runtime down with DestroyJavaVM.
//
//   art_launcher --boot <jar>[:<jar>...] [--option <runtime option>]... [--keep-vm]
//                <class, slashes> <method> [arguments...]
//
// With ART_LAUNCHER_LINGER=<path> in the environment the process stays after DestroyJavaVM, as
// an app's may: it creates <path>.destroyed, then waits (two minutes at most) for <path>.done.
//
// Exit status: what the method returned; 3 when it threw, 4 when the runtime did not start.
// libsigchain is linked into this program (first, as on the platform, so that its signal
// functions come before the C library's). The Android libraries whose symbols libart.so leaves
// undefined are opened into the global scope before it, each by its unversioned name, so that
// they carry the names they have on a device (the hook engine and the ANR capture match them).
#include <dlfcn.h>
#include <jni.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "art_thread_slot.h"

namespace {

int fail(const char* what, const char* detail = "") {
  fprintf(stderr, "art_launcher: %s%s\n", what, detail);
  return 4;
}

// Class name and message of a pending exception, on stderr.
void describe(JNIEnv* env) {
  jthrowable error = env->ExceptionOccurred();
  env->ExceptionClear();
  jclass classClass = env->FindClass("java/lang/Class");
  jclass throwable = env->FindClass("java/lang/Throwable");
  jfieldID messageField = env->GetFieldID(throwable, "detailMessage", "Ljava/lang/String;");
  auto text = [env](jobject string) {
    if (string == nullptr) return std::string("(null)");
    const char* chars = env->GetStringUTFChars(static_cast<jstring>(string), nullptr);
    std::string copy(chars != nullptr ? chars : "?");
    if (chars != nullptr) env->ReleaseStringUTFChars(static_cast<jstring>(string), chars);
    return copy;
  };
  // The core classes' getName() is a stub: the runtime's own native gives the name.
  jclass errorClass = env->GetObjectClass(error);
  jmethodID getName = env->GetMethodID(classClass, "getNameNative", "()Ljava/lang/String;");
  std::string name = getName != nullptr ? text(env->CallObjectMethod(errorClass, getName)) : "?";
  if (env->ExceptionCheck()) env->ExceptionClear();
  fprintf(stderr, "art_launcher: uncaught %s: %s\n", name.c_str(),
          text(env->GetObjectField(error, messageField)).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string boot;
  std::vector<std::string> options;
  bool keepVm = false;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--boot") == 0 && i + 1 < argc) {
      boot = argv[++i];
    } else if (strcmp(argv[i], "--option") == 0 && i + 1 < argc) {
      options.push_back(argv[++i]);
    } else if (strcmp(argv[i], "--keep-vm") == 0) {
      keepVm = true;
    } else {
      return fail("unknown argument ", argv[i]);
    }
  }
  if (boot.empty() || argc - i < 2) return fail("usage: --boot <jars> [--option o]... [--keep-vm] <class> <method> [args]");
  const char* className = argv[i];
  const char* methodName = argv[i + 1];

  for (const char* library : {"liblog.so", "libbase.so", "libcutils.so", "libz.so.1", "liblz4.so.1", "libatomic.so.1",
                              "libziparchive.so", "libnativebridge.so", "libnativeloader.so",
                              "libdexfile_support.so", "libbacktrace.so"}) {
    if (dlopen(library, RTLD_NOW | RTLD_GLOBAL) == nullptr) return fail("cannot open ", dlerror());
  }
  void* art = dlopen("libart.so", RTLD_NOW | RTLD_GLOBAL);
  if (art == nullptr) return fail("cannot open libart.so: ", dlerror());
  using CreateJavaVM = jint (*)(JavaVM**, JNIEnv**, void*);
  auto create = reinterpret_cast<CreateJavaVM>(dlsym(art, "JNI_CreateJavaVM"));
  if (create == nullptr) return fail("libart.so has no JNI_CreateJavaVM");

  // Imageless and interpreted: no boot image, no JIT, no compiler on this host.
  std::vector<std::string> texts = {"-Xbootclasspath:" + boot, "-Xusejit:false", "-Xint", "-Xnoimage-dex2oat"};
  texts.insert(texts.end(), options.begin(), options.end());
  std::vector<JavaVMOption> vmOptions;
  for (const std::string& text : texts) vmOptions.push_back({const_cast<char*>(text.c_str()), nullptr});
  JavaVMInitArgs args{JNI_VERSION_1_6, static_cast<jint>(vmOptions.size()), vmOptions.data(), JNI_FALSE};
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  jint created = create(&vm, &env, &args);
  if (created != JNI_OK) return fail("JNI_CreateJavaVM failed");
  fprintf(stderr, "art_launcher: runtime started\n");

  // ART built for glibc keeps art::Thread* elsewhere; the platform's slot 7 must hold it for
  // the threads that dump the heap (this one).
  using CurrentThread = void* (*)();
  auto current = reinterpret_cast<CurrentThread>(dlsym(art, "_ZN3art6Thread14CurrentFromGdbEv"));
  if (current == nullptr) return fail("libart.so has no art::Thread::CurrentFromGdb");
  std::string slotError = tarvo::testing::SetArtThreadSlot(current());
  if (!slotError.empty()) return fail(slotError.c_str());

  int status = 0;
  jclass target = env->FindClass(className);
  if (target == nullptr) {
    describe(env);
    return fail("class not found: ", className);
  }
  jmethodID method = env->GetStaticMethodID(target, methodName, "([Ljava/lang/String;)I");
  if (method == nullptr) {
    describe(env);
    return fail("method not found: ", methodName);
  }
  jclass stringClass = env->FindClass("java/lang/String");
  jobjectArray javaArgs = env->NewObjectArray(argc - i - 2, stringClass, nullptr);
  for (int a = i + 2; a < argc; ++a) env->SetObjectArrayElement(javaArgs, a - i - 2, env->NewStringUTF(argv[a]));
  status = env->CallStaticIntMethod(target, method, javaArgs);
  if (env->ExceptionCheck()) {
    describe(env);
    status = 3;
  }
  fflush(stdout);
  if (!keepVm) {
    jint destroyed = vm->DestroyJavaVM();
    fprintf(stderr, "art_launcher: DestroyJavaVM returned %d\n", destroyed);
    if (destroyed != JNI_OK && status == 0) status = 5;
    if (const char* linger = getenv("ART_LAUNCHER_LINGER")) {
      std::string marker = std::string(linger) + ".destroyed", done = std::string(linger) + ".done";
      if (FILE* file = fopen(marker.c_str(), "w")) fclose(file);
      for (int waited = 0; waited < 120000 && access(done.c_str(), F_OK) != 0; waited += 10) usleep(10000);
    }
  }
  fprintf(stderr, "art_launcher: exit %d\n", status);
  return status;
}
