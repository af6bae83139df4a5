/*
 * Finds the path of the library this code runs in, opens the crash engine from the same directory,
 * passes it the Java VM and asks it to install crash handling. install_crash_handling drives the
 * sequence: locate_self supplies the directory, load_engine opens the engine and borrows a JNIEnv
 * through get_attached_env, and find_engine_symbol fetches the installer for the API level.
 * g_java_vm has to be set beforehand, because without it the engine still loads but gets no VM.
 * Failures are logged or returned as null or false, not thrown.
 */
#include "crash_core.h"

#include <android/log.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <tarvo/jni_compat.h>


namespace wreckscan {

std::atomic<JavaVM*> g_java_vm{nullptr};
std::atomic<JavaVM*> g_api_java_vm{nullptr};

namespace {

// The app archive's library folder for this build's ABI.
constexpr char kAbiFolder[] =
#if defined(__aarch64__)
    "arm64-v8a";
#elif defined(__x86_64__)
    "x86_64";
#else
#error "libwreckscan is built for arm64-v8a and x86_64"
#endif

// Marks the threads that get_attached_env attached itself. pthread runs the key's destructor at
// thread exit only for a non-null value, so the stored 1 is just a flag.
pthread_key_t g_detach_key;
pthread_once_t g_detach_key_once = PTHREAD_ONCE_INIT;
// Keys run out (the process has a fixed number): without one, the caller detaches.
bool g_detach_key_created = false;

void detach_at_thread_exit(void* value) {
  JavaVM* vm = g_java_vm.load();
  if (value != nullptr && vm != nullptr) vm->DetachCurrentThread();
}

void create_detach_key() { g_detach_key_created = pthread_key_create(&g_detach_key, detach_at_thread_exit) == 0; }

// A missing or empty property counts as an old system: 28 and no value both give false, 29 gives
// true.
bool compute_api_above_28() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get("ro.build.version.sdk", value) <= 0) return false;
  return strtol(value, nullptr, 10) > 28;
}

// The length test must come first: for "ab" and ".so" the unsigned 2 - 3 would wrap, and compare
// would throw for a start past the end.
bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Up to API level 28 an app may run its libraries straight from its archive; the loader
// then reports the archive, and the library is found under its folder inside it.
std::string library_path_from_loader_name(const char* name) {
  // On API level 28 an arm64 build turns "/data/app/x/base.apk" into
  // "/data/app/x/base.apk!/lib/arm64-v8a/libwreckscan.so". A name that already points into the
  // archive or ends in ".so" is kept.
  std::string path = name;
  if (api_above_28() || path.find("!/lib") != std::string::npos || ends_with(path, ".so")) return path;
  return path + "!/lib/" + kAbiFolder + "/libwreckscan.so";
}

}  // namespace

bool api_above_28() {
  static const bool above = compute_api_above_28();
  return above;
}

// Asks the loader which file contains this function's own address. `out` is written only after
// every check has passed, so a failed call leaves it untouched.
bool locate_self(SelfLocation* out) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&locate_self), &info) == 0 || info.dli_fname == nullptr) return false;
  std::string path = library_path_from_loader_name(info.dli_fname);
  // Above 28 the path is the loader's own, so RTLD_NOLOAD accepts it only if that library is
  // already loaded. On older levels the path may have been built here, and dlopen may have to open
  // it.
  int flags = api_above_28() ? RTLD_NOLOAD | RTLD_LAZY : RTLD_LAZY;
  void* handle = dlopen(path.c_str(), flags);
  if (handle == nullptr || dlsym(handle, kHandlerMainSymbol) == nullptr) return false;
  // "/a/b/libx.so" gives "/a/b/", so a file name can be appended directly. This has to precede the
  // move, which empties `path`.
  size_t slash = path.rfind('/');
  out->self_dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  out->self_path = std::move(path);
  return true;
}

JNIEnv* get_attached_env(bool* detach_after) {
  *detach_after = false;
  JavaVM* vm = g_java_vm.load();
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // A thread that already has an environment is returned unmarked, so this code never detaches a
  // thread that someone else attached.
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK && env != nullptr) return env;
  pthread_once(&g_detach_key_once, create_detach_key);
  if (tarvo::attach_current_thread(vm, &env) != JNI_OK) return nullptr;
  // The order matters: pthread_setspecific must not run on a key that was never created. If either
  // step fails, the duty to detach passes to the caller.
  if (!g_detach_key_created || pthread_setspecific(g_detach_key, reinterpret_cast<void*>(1)) != 0)
    *detach_after = true;
  return env;
}

void* find_engine_symbol(void* engine, const char* name) {
  if (engine == nullptr) return nullptr;
  void* symbol = dlsym(engine, name);
  if (symbol == nullptr)
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not find %s in libwreckscan-common.so", name);
  return symbol;
}

namespace {

// Each entry point is optional, and a missing one does not stop those after it. The VM goes in
// before the ID caching and the worker start.
void hand_engine_the_vm(void* engine, JNIEnv* env) {
  void* set_vm = dlsym(engine, "jni_native_bridge_set_java_vm");
  if (set_vm == nullptr) {
    const char* error = dlerror();
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "dlsym set_java_vm failed: %s", error ? error : "");
  } else {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr)
      __android_log_print(ANDROID_LOG_DEBUG, kTag, "env->GetJavaVM failed");
    else
      reinterpret_cast<SetJavaVmFn>(set_vm)(vm);
  }
  if (void* cache_ids = dlsym(engine, "jni_native_bridge_cache_ids")) reinterpret_cast<EnvFn>(cache_ids)(env);
  if (void* start_worker = dlsym(engine, "jni_native_bridge_start_worker"))
    reinterpret_cast<EnvFn>(start_worker)(env);
}

}  // namespace

void* load_engine() {
  SelfLocation self;
  if (!locate_self(&self)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not find self when loading libwreckscan-common.so");
    return nullptr;
  }
  std::string engine_path = self.self_dir + kEngineFileName;
  void* engine = dlopen(engine_path.c_str(), RTLD_LAZY);
  if (engine == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not load libwreckscan-common.so");
    return nullptr;
  }
  // A missing environment is not fatal: the engine is still returned, only without the VM
  // hand-off.
  bool detach_after = false;
  JNIEnv* env = get_attached_env(&detach_after);
  if (env == nullptr)
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "Failed to obtain JNIEnv during install");
  else
    hand_engine_the_vm(engine, env);
  // A thread that ends attached takes the process down on Android.
  if (detach_after) g_java_vm.load()->DetachCurrentThread();
  return engine;
}

// `class_path` and `library_path` must not be null, since both are appended to a std::string.
// Returns false when the engine or its installer cannot be found, because `installed` then stays
// 0.
bool install_crash_handling(crash_init_args* args) {
  SelfLocation self;
  bool located = locate_self(&self);
  // Handed to the engine, which keeps them: never freed here.
  auto* env_list = new handler_env{
      std::string("CLASSPATH=") + args->class_path,
      std::string("LD_LIBRARY_PATH=") + args->library_path,
      "ANDROID_DATA=/data",
      located ? self.self_dir : std::string(),
  };

  uint8_t installed = 0;
  if (api_above_28() && locate_self(&self)) {
    auto* trampoline_path = new std::string(self.self_dir + "libwreckscan-trampoline.so");
    auto* library_path = new std::string(self.self_path);
    void* engine = load_engine();
    if (auto install = reinterpret_cast<InstallLinkerFn>(find_engine_symbol(engine, "install_signal_handler_linker")))
      installed = install(env_list, args, trampoline_path, library_path);
  } else {
    void* engine = load_engine();
    if (auto install = reinterpret_cast<InstallJavaFn>(find_engine_symbol(engine, "install_signal_handler_java")))
      installed = install(env_list, args);
  }
  // Higher bits carry no meaning: an answer of 2 counts as failure, 3 as success.
  return (installed & 1u) != 0;
}

}  // namespace wreckscan
