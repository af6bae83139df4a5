// Report metadata from native code, forwarded to the Java singleton ApmWreckScan.
#include <wreckscan/external_api.h>

#include <jni.h>
#include <tarvo/jni_compat.h>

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
  for (size_t i = 0; i < N; i++)
    if (args[i].l != nullptr) env->DeleteLocalRef(args[i].l);
}

}  // namespace

EXTERNAL_API external_api_handle* external_api_initialize(void) {
  scoped_jni_env scope;
  JNIEnv* env = scope.get();
  if (env == nullptr) return nullptr;

  jclass local_class = env->FindClass("com/brennic/tarvo/apm/crash/ApmWreckScan");
  if (local_class == nullptr) return nullptr;
  auto api_class = static_cast<jclass>(env->NewGlobalRef(local_class));
  if (api_class == nullptr) return nullptr;
  jmethodID log = env->GetMethodID(api_class, "log", "(Ljava/lang/String;)V");
  if (log == nullptr) return nullptr;
  jmethodID set_custom_key = env->GetMethodID(api_class, "setCustomKey", "(Ljava/lang/String;Ljava/lang/String;)V");
  if (set_custom_key == nullptr) return nullptr;
  jmethodID set_user_id = env->GetMethodID(api_class, "setUserId", "(Ljava/lang/String;)V");
  if (set_user_id == nullptr) return nullptr;
  jmethodID get_instance =
      env->GetStaticMethodID(api_class, "getInstance", "()Lcom/brennic/tarvo/apm/crash/ApmWreckScan;");
  if (get_instance == nullptr) return nullptr;
  jobject local_instance = env->CallStaticObjectMethod(api_class, get_instance);
  if (local_instance == nullptr) return nullptr;
  jobject instance = env->NewGlobalRef(local_instance);
  if (instance == nullptr) return nullptr;

  env->DeleteLocalRef(local_instance);
  env->DeleteLocalRef(local_class);
  return new (std::nothrow) external_api_handle{instance, log, set_custom_key, set_user_id};
}

EXTERNAL_API void external_api_dispose(external_api_handle* handle) { delete handle; }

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
