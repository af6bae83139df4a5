// The few places where the NDK's jni.h and the desktop JDK's differ in C++ signatures.
#pragma once

#include <jni.h>

namespace tarvo {

inline jint attach_current_thread(JavaVM* vm, JNIEnv** env) {
#if defined(__ANDROID__)
  return vm->AttachCurrentThread(env, nullptr);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void**>(env), nullptr);
#endif
}

inline JNINativeMethod native_method(const char* name, const char* signature, void* function) {
  return {const_cast<char*>(name), const_cast<char*>(signature), function};
}

}  // namespace tarvo
