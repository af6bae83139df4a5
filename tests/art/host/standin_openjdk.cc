// libopenjdk.so: on a device it registers java.lang.Runtime.nativeLoad, whose body (in
// libopenjdkjvm.so, not shipped by Debian) hands the request to the runtime's native-library
// loader. The loader is exported by libart.so, and the JavaVM* the runtime hands out is its
// art::JavaVMExt*, so this library calls it directly.
#include <dlfcn.h>
#include <jni.h>

#include <string>

namespace {

using LoadNativeLibrary = bool (*)(void* vm, JNIEnv* env, const std::string& path, jobject loader,
                                   jclass caller, std::string* error);
JavaVM* g_vm = nullptr;
LoadNativeLibrary g_load = nullptr;

jstring nativeLoad(JNIEnv* env, jclass, jstring path, jobject loader, jclass caller) {
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return nullptr;
  std::string file(chars);
  env->ReleaseStringUTFChars(path, chars);
  std::string error;
  if (g_load(g_vm, env, file, loader, caller, &error)) return nullptr;
  return env->NewStringUTF(error.empty() ? "loading failed" : error.c_str());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*) {
  g_vm = vm;
  g_load = reinterpret_cast<LoadNativeLibrary>(dlsym(
      RTLD_DEFAULT,
      "_ZN3art9JavaVMExt17LoadNativeLibraryEP7_JNIEnvRKNSt7__cxx1112basic_stringIcSt11char_"
      "traitsIcESaIcEEEP8_jobjectP7_jclassPS8_"));
  JNIEnv* env = nullptr;
  if (g_load == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return JNI_ERR;
  jclass runtime = env->FindClass("java/lang/Runtime");
  if (runtime == nullptr) return JNI_ERR;
  const JNINativeMethod methods[] = {
      {const_cast<char*>("nativeLoad"),
       const_cast<char*>("(Ljava/lang/String;Ljava/lang/ClassLoader;Ljava/lang/Class;)Ljava/lang/String;"),
       reinterpret_cast<void*>(nativeLoad)}};
  jint registered = env->RegisterNatives(runtime, methods, 1);
  // Opened during start-up, which ends with a check that no local reference is left.
  env->DeleteLocalRef(runtime);
  return registered == JNI_OK ? JNI_VERSION_1_6 : JNI_ERR;
}
