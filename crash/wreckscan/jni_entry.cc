// Java entry of native crash capture: JNI_OnLoad registers JniNativeApi.nativeInit.
#include <android/log.h>
#include <jni.h>
#include <tarvo/jni_compat.h>
#include <unistd.h>

#include "crash_core.h"
#include "engine_interface.h"

using namespace wreckscan;

namespace {

constexpr char kVersion[] = "3.2.0";

// The three texts of nativeInit's array, converted in the order the engine expects them
// fetched. They are kept for the life of the process: the engine reads them later.
bool read_init_texts(JNIEnv* env, jobjectArray array, const char* texts[3]) {
  // The null check comes first because GetArrayLength must not be given a null array; entries past
  // the third are ignored.
  if (array == nullptr || env->GetArrayLength(array) < 3) return false;
  static constexpr jsize kOrder[] = {2, 0, 1};
  jstring elements[3] = {};
  // All three elements are fetched before any is converted, so a null element fails the call
  // before a text has been allocated. kOrder sets only the sequence of calls: each text still
  // lands under its own array index.
  for (jsize index : kOrder) {
    elements[index] = static_cast<jstring>(env->GetObjectArrayElement(array, index));
    if (elements[index] == nullptr) return false;
  }
  for (jsize index : kOrder) {
    texts[index] = env->GetStringUTFChars(elements[index], nullptr);
    if (texts[index] == nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jboolean JNI_Init(JNIEnv* env, jclass, jobjectArray array,
                                                                    jobject) {
  const char* texts[3] = {};
  if (!read_init_texts(env, array, texts)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "nativeInit needs the class path, library path and handler argument");
    return JNI_FALSE;
  }
  // The fields are filled by position, not in array order: element 2 goes second, after the
  // process id, and elements 0 and 1 come last, after env.
  crash_init_args args{static_cast<int32_t>(getpid()), texts[2], env, texts[0], texts[1]};
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "Initializing libwreckscan version %s", kVersion);
  bool installed = install_crash_handling(&args);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "Initializing native crash handling %s.",
                      installed ? "successful" : "failed");
  return installed ? JNI_TRUE : JNI_FALSE;
}

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*) {
  JavaVM* none = nullptr;
  // The VM is stored only while the pointer is still null; a value already there stays.
  g_java_vm.compare_exchange_strong(none, vm);

  JNIEnv* env = nullptr;
  jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (got == JNI_EVERSION) __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to get the JVM environment; EVERSION");
  if (got == JNI_EDETACHED) __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to get the JVM environment; EDETACHED");
  if (got != JNI_OK) return -1;
  // Binding comes before the release store of the VM, so an API call that sees the VM through its
  // acquire load also sees the finished binding. A class or method not found there leaves no
  // exception pending, so the FindClass below may still run.
  bind_report_api(env);
  g_api_java_vm.store(vm, std::memory_order_release);

  jclass api = env->FindClass("com/brennic/tarvo/apm/crash/ndk/JniNativeApi");
  if (api == nullptr) return -1;
  const JNINativeMethod methods[] = {
      tarvo::native_method("nativeInit", "([Ljava/lang/String;Ljava/lang/Object;)Z", reinterpret_cast<void*>(JNI_Init)),
  };
  // The count must match the entries in methods; returning -1 makes the VM reject the library.
  return env->RegisterNatives(api, methods, 1) == JNI_OK ? JNI_VERSION_1_6 : -1;
}
