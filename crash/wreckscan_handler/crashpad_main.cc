// The crash handler process's Java way in: CrashpadMain.crashpadMain(String[]) loads the
// crash engine from the directory it is given and runs the engine's handler.
#include <android/log.h>
#include <dlfcn.h>
#include <jni.h>
#include <tarvo/jni_compat.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine_interface.h"

namespace {

constexpr char kTag[] = "Apm-WreckScan";

// Element 0 (program name) and elements 2 onward, in order, as modified-UTF-8 texts kept
// for the life of the process, followed by a null entry as a program's argv is; element 1 is
// the engine's directory.
struct HandlerArgs {
  char** argv = nullptr;
  int32_t argc = 0;
  std::string engine_dir;
};

// The modified-UTF-8 text of element `i`, or null. The element's local reference goes at
// once: an array of many arguments must not fill the native frame's reference table.
const char* element_text(JNIEnv* env, jobjectArray array, jsize i) {
  auto element = static_cast<jstring>(env->GetObjectArrayElement(array, i));
  const char* text = element ? env->GetStringUTFChars(element, nullptr) : nullptr;
  if (element != nullptr) env->DeleteLocalRef(element);
  return text;
}

bool read_handler_args(JNIEnv* env, jobjectArray array, HandlerArgs* out) {
  jsize n = array ? env->GetArrayLength(array) : 0;
  if (n < 2) return false;
  // n - 1 arguments and the terminating null, which an engine may read as argv[argc].
  out->argv = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
  if (out->argv == nullptr) return false;
  for (jsize i = 0; i < n; i++) {
    const char* text = element_text(env, array, i);
    if (text == nullptr) return false;
    if (i == 1)
      out->engine_dir = text;
    else
      out->argv[out->argc++] = const_cast<char*>(text);
  }
  return true;
}

wreckscan::MainType load_engine_main(const std::string& engine_dir) {
  std::string path = engine_dir + wreckscan::kEngineFileName;
  void* engine = dlopen(path.c_str(), RTLD_LAZY);
  if (engine == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not load libwreckscan-common.so from %s", path.c_str());
    return nullptr;
  }
  auto main = reinterpret_cast<wreckscan::MainType>(dlsym(engine, wreckscan::kHandlerMainSymbol));
  if (main == nullptr)
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not find CrashpadHandlerMain in libwreckscan-common.so");
  return main;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jint JNI_Init(JNIEnv* env, jclass, jobjectArray array) {
  HandlerArgs args;
  int32_t status = 0;
  if (!read_handler_args(env, array, &args)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "crashpadMain needs the program name and the engine directory");
  } else if (wreckscan::MainType engine_main = load_engine_main(args.engine_dir)) {
    status = engine_main(args.argc, args.argv);
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Unable to load necessary components to capture crash");
  }
  free(args.argv);
  return status;
}

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*) {
  JNIEnv* env = nullptr;
  jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (got == JNI_EVERSION) __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to get the JVM environment; EVERSION");
  if (got == JNI_EDETACHED) __android_log_print(ANDROID_LOG_ERROR, kTag, "Failed to get the JVM environment; EDETACHED");
  if (got != JNI_OK) return -1;
  jclass main_class = env->FindClass("com/brennic/tarvo/apm/crash/ndk/CrashpadMain");
  if (main_class == nullptr) return -1;
  const JNINativeMethod methods[] = {
      tarvo::native_method("crashpadMain", "([Ljava/lang/String;)V", reinterpret_cast<void*>(JNI_Init)),
  };
  return env->RegisterNatives(main_class, methods, 1) == JNI_OK ? JNI_VERSION_1_6 : -1;
}
