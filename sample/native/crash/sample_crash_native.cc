// App code that attaches crash report metadata from a native worker thread the VM has
// never seen, through the C interface of libwreckscan.so.
#include <jni.h>
#include <pthread.h>
#include <wreckscan/external_api.h>

namespace {

void* report_checkout_state(void*) {
  external_api_handle* handle = external_api_initialize();
  if (handle == nullptr) return nullptr;
  external_api_set(handle, "cart_items", "3");
  external_api_set(handle, "payment", "card");
  external_api_log(handle, "native checkout worker started");
  external_api_set_user_id(handle, "user-1842");
  external_api_dispose(handle);
  return handle;
}

}  // namespace

extern "C" JNIEXPORT jboolean JNICALL Java_com_brennic_tarvo_sample_CrashDemo_reportFromNativeThread(JNIEnv*, jclass) {
  pthread_t worker;
  void* handle = nullptr;
  if (pthread_create(&worker, nullptr, report_checkout_state, nullptr) != 0) return JNI_FALSE;
  pthread_join(worker, &handle);
  return handle != nullptr ? JNI_TRUE : JNI_FALSE;
}
