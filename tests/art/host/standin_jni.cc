// libicu_jni.so and libjavacore.so: the runtime opens them at start-up and needs nothing
// from them on this host but a JNI_OnLoad.
#include <jni.h>

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM*, void*) { return JNI_VERSION_1_6; }
