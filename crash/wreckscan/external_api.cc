// Report metadata from native code, forwarded to the Java singleton ApmWreckScan.
#include <wreckscan/external_api.h>

#include <jni.h>
#include <tarvo/jni_compat.h>

#include <atomic>
#include <new>

#include "crash_core.h"

#define EXTERNAL_API extern "C" __attribute__((visibility("default")))

struct external_api_handle {
  jobject instance;
  jmethodID log_method;
  jmethodID set_custom_key_method;
  jmethodID set_user_id_method;
};

namespace {

// ApmWreckScan, its instance accessor and the three methods, resolved once by JNI_OnLoad
// where the SDK's class loader is in reach: FindClass on a native thread only sees the
// system class loader, which on Android does not hold the SDK's classes.
struct ReportApi {
  jclass api_class;
  jmethodID get_instance;
  jmethodID log;
  jmethodID set_custom_key;
  jmethodID set_user_id;
};

ReportApi g_report_api_storage;
std::atomic<const ReportApi*> g_report_api{nullptr};

// True (and cleared) when the last call left a Java exception pending: nothing of it may
// reach the caller's thread or the detach.
bool cleared_exception(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// The calling thread's environment for one call; a thread the VM did not know is attached
// only for that call.
class scoped_jni_env {
 public:
  scoped_jni_env() : vm_(wreckscan::g_api_java_vm.load(std::memory_order_acquire)) {
    if (vm_ == nullptr) return;
    jint got = vm_->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6);
    if (got == JNI_EDETACHED) {
      attached_ = tarvo::attach_current_thread(vm_, &env_) == JNI_OK;
      if (!attached_) env_ = nullptr;
    } else if (got != JNI_OK) {
      env_ = nullptr;
    }
  }
  ~scoped_jni_env() {
    if (env_ != nullptr) cleared_exception(env_);
    if (attached_) vm_->DetachCurrentThread();
  }
  scoped_jni_env(const scoped_jni_env&) = delete;
  scoped_jni_env& operator=(const scoped_jni_env&) = delete;

  JNIEnv* get() const { return env_; }

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

bool usable(const external_api_handle* handle) {
  return handle != nullptr && handle->instance != nullptr && handle->log_method != nullptr &&
         handle->set_custom_key_method != nullptr && handle->set_user_id_method != nullptr;
}

// Calls `method` on the instance with each text as a Java string, if all could be made.
template <size_t N>
void call_with_strings(const external_api_handle* handle, jmethodID method, const char* const (&texts)[N]) {
  scoped_jni_env scope;
  JNIEnv* env = scope.get();
  if (env == nullptr) return;
  jvalue args[N] = {};
  bool all_made = true;
  for (size_t i = 0; i < N; i++) {
    args[i].l = env->NewStringUTF(texts[i]);
    all_made &= args[i].l != nullptr;
  }
  if (all_made) env->CallVoidMethodA(handle->instance, method, args);
  cleared_exception(env);
  for (size_t i = 0; i < N; i++)
    if (args[i].l != nullptr) env->DeleteLocalRef(args[i].l);
}

jmethodID method_id(JNIEnv* env, jclass cls, const char* name, const char* signature, bool is_static) {
  jmethodID id = is_static ? env->GetStaticMethodID(cls, name, signature) : env->GetMethodID(cls, name, signature);
  cleared_exception(env);
  return id;
}

}  // namespace

namespace wreckscan {

void bind_report_api(JNIEnv* env) {
  if (g_report_api.load(std::memory_order_acquire) != nullptr) return;
  jclass local_class = env->FindClass("com/brennic/tarvo/apm/crash/ApmWreckScan");
  if (cleared_exception(env) || local_class == nullptr) return;
  ReportApi api{};
  api.log = method_id(env, local_class, "log", "(Ljava/lang/String;)V", false);
  api.set_custom_key = method_id(env, local_class, "setCustomKey", "(Ljava/lang/String;Ljava/lang/String;)V", false);
  api.set_user_id = method_id(env, local_class, "setUserId", "(Ljava/lang/String;)V", false);
  api.get_instance = method_id(env, local_class, "getInstance", "()Lcom/brennic/tarvo/apm/crash/ApmWreckScan;", true);
  if (api.log != nullptr && api.set_custom_key != nullptr && api.set_user_id != nullptr && api.get_instance != nullptr)
    api.api_class = static_cast<jclass>(env->NewGlobalRef(local_class));
  env->DeleteLocalRef(local_class);
  if (api.api_class == nullptr) return;
  g_report_api_storage = api;
  g_report_api.store(&g_report_api_storage, std::memory_order_release);
}

}  // namespace wreckscan

EXTERNAL_API external_api_handle* external_api_initialize(void) {
  scoped_jni_env scope;
  JNIEnv* env = scope.get();
  const ReportApi* api = g_report_api.load(std::memory_order_acquire);
  if (env == nullptr || api == nullptr) return nullptr;
  jobject local_instance = env->CallStaticObjectMethod(api->api_class, api->get_instance);
  if (cleared_exception(env) || local_instance == nullptr) return nullptr;
  jobject instance = env->NewGlobalRef(local_instance);
  env->DeleteLocalRef(local_instance);
  if (instance == nullptr) return nullptr;
  auto* handle = new (std::nothrow) external_api_handle{instance, api->log, api->set_custom_key, api->set_user_id};
  if (handle == nullptr) env->DeleteGlobalRef(instance);
  return handle;
}

// The instance's global reference goes with the handle: an app that initialises and disposes
// for each use would otherwise fill the VM's global reference table.
EXTERNAL_API void external_api_dispose(external_api_handle* handle) {
  if (handle == nullptr) return;
  scoped_jni_env scope;
  if (JNIEnv* env = scope.get(); env != nullptr && handle->instance != nullptr) env->DeleteGlobalRef(handle->instance);
  delete handle;
}

EXTERNAL_API void external_api_set(external_api_handle* handle, const char* key, const char* value) {
  if (!usable(handle) || key == nullptr || value == nullptr) return;
  const char* const texts[] = {key, value};
  call_with_strings(handle, handle->set_custom_key_method, texts);
}

EXTERNAL_API void external_api_log(external_api_handle* handle, const char* message) {
  if (!usable(handle) || message == nullptr) return;
  const char* const texts[] = {message};
  call_with_strings(handle, handle->log_method, texts);
}

EXTERNAL_API void external_api_set_user_id(external_api_handle* handle, const char* user_id) {
  if (!usable(handle) || user_id == nullptr) return;
  const char* const texts[] = {user_id};
  call_with_strings(handle, handle->set_user_id_method, texts);
}
