/* An app library that knows nothing of hooking: it reports the process id it sees. */
#include <jni.h>
#include <stdio.h>
#include <unistd.h>

JNIEXPORT jstring JNICALL Java_com_brennic_tarvo_sample_HookDemo_greet(JNIEnv* env, jclass clazz) {
  char text[64];
  snprintf(text, sizeof text, "greeter sees pid %d", (int)getpid());
  return (*env)->NewStringUTF(env, text);
}
