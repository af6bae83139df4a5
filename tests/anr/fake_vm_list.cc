// The invocation interface's list of created VMs for the stand-in VM, as libart.so and
// libjvm.so export it: the stand-in VM until it is destroyed, then none. Linked only into
// programs that have no real VM.
#include <jni.h>

#include "fake_jni.h"

extern "C" __attribute__((visibility("default"))) jint JNI_GetCreatedJavaVMs(JavaVM** vms, jsize size, jsize* count) {
  anr_test::FakeJni& jni = anr_test::FakeJni::instance();
  bool alive = !jni.destroyed.load();
  if (count != nullptr) *count = alive ? 1 : 0;
  if (alive && vms != nullptr && size > 0) vms[0] = jni.vm();
  return JNI_OK;
}
