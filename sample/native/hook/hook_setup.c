/* The app's hook set-up: asks libvorlap-tarvo to send libsample-greeter.so's calls of getpid
 * to my_getpid, and keeps the original to show it is still reachable. */
#include <jni.h>
#include <stdatomic.h>
#include <unistd.h>

#include "vorlap/vorlap.h"

static pid_t (*original_getpid)(void);
static atomic_int replacement_calls;

static pid_t my_getpid(void) {
  atomic_fetch_add(&replacement_calls, 1);
  return 4242;
}

JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_HookDemo_installHook(JNIEnv* env, jclass clazz) {
  return vorlap_register(".*/libsample-greeter\\.so$", "getpid", (void*)my_getpid, (void**)&original_getpid);
}

JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_HookDemo_replacementCalls(JNIEnv* env, jclass clazz) {
  return atomic_load(&replacement_calls);
}

JNIEXPORT jint JNICALL Java_com_brennic_tarvo_sample_HookDemo_originalPid(JNIEnv* env, jclass clazz) {
  return original_getpid != NULL ? (jint)original_getpid() : -1;
}
