// Natives of com.quenby.vorlap.NativeHandler, bound by their JNI names.
#include <jni.h>

#include "export.h"
#include "vorlap/vorlap.h"

namespace {
// Any nonzero low byte becomes 1, so a jboolean of 2 gives 1 as well, and the calls below receive
// exactly 0 or 1.
int flag_of(jboolean value) { return (value & 0xff) != 0 ? 1 : 0; }
}  // namespace

VL_EXPORT JNIEXPORT jint JNICALL Java_com_quenby_vorlap_NativeHandler_refresh(JNIEnv*, jclass, jboolean async) {
  // The result reaches Java as the returned jint; no exception is raised here, so the caller has
  // to check it.
  return vorlap_refresh(flag_of(async));
}

VL_EXPORT JNIEXPORT void JNICALL Java_com_quenby_vorlap_NativeHandler_clear(JNIEnv*, jclass) { vorlap_clear(); }

VL_EXPORT JNIEXPORT void JNICALL Java_com_quenby_vorlap_NativeHandler_enableDebug(JNIEnv*, jclass, jboolean flag) {
  vorlap_enable_debug(flag_of(flag));
}

VL_EXPORT JNIEXPORT void JNICALL Java_com_quenby_vorlap_NativeHandler_enableSigSegvProtection(JNIEnv*, jclass,
                                                                                               jboolean flag) {
  vorlap_enable_sigsegv_protection(flag_of(flag));
}
