#include "jni_invocation.h"

#include <android/log.h>
#include <dlfcn.h>
#include <pthread.h>
#include <tarvo/jni_compat.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace ApmAnr {

jclass sApmNativeAnrClass = nullptr;
jmethodID sOnAnrSignalId = nullptr;
jmethodID sOnAnrTraceDumpedId = nullptr;
jmethodID sOnAnrTraceFailedId = nullptr;

namespace {

std::atomic<JavaVM*> sJavaVm{nullptr};
pthread_key_t sDetachKey;
pthread_once_t sDetachKeyOnce = PTHREAD_ONCE_INIT;
// Keys run out (the process has a fixed number): without one, a thread attached here is
// detached by the caller once its call into Java is done.
bool sDetachKeyCreated = false;

// Marks a thread that this library attached, so that only those are detached at exit.
void* const kAttachedMarker = reinterpret_cast<void*>(1);

void detachAtThreadExit(void* marker) {
  JavaVM* vm = sJavaVm.load();
  if (marker != nullptr && vm != nullptr) vm->DetachCurrentThread();
}

void createDetachKey() { sDetachKeyCreated = pthread_key_create(&sDetachKey, detachAtThreadExit) == 0; }

// The calling thread's environment; `*detachAfter` tells that the thread was attached here
// and nothing will detach it when it ends.
JNIEnv* attachedEnv(bool* detachAfter) {
  *detachAfter = false;
  JavaVM* vm = sJavaVm.load();
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  pthread_once(&sDetachKeyOnce, createDetachKey);
  if (tarvo::attach_current_thread(vm, &env) != JNI_OK) return nullptr;
  if (!sDetachKeyCreated || pthread_setspecific(sDetachKey, kAttachedMarker) != 0) *detachAfter = true;
  return env;
}

// A Java callback that throws must not leave its exception pending: the runtime's trace
// thread never returns to Java, and every later JNI call on it would run with it pending.
void clearCallbackException(JNIEnv* env, const char* callback) {
  if (!env->ExceptionCheck()) return;
  env->ExceptionClear();
  __android_log_print(ANDROID_LOG_WARN, kTag, "%s threw an exception; cleared", callback);
}

// The path text is read by the runtime's thread while a Java thread may replace it, and a
// capture may race process exit, so it is guarded by a lock that is never destroyed; once
// released at exit or unload the text reads as empty.
pthread_mutex_t sAnrTracePathLock = PTHREAD_MUTEX_INITIALIZER;
char* sAnrTracePath = nullptr;

struct AnrTracePathRelease {
  ~AnrTracePathRelease() {
    pthread_mutex_lock(&sAnrTracePathLock);
    free(sAnrTracePath);
    sAnrTracePath = nullptr;
    pthread_mutex_unlock(&sAnrTracePathLock);
  }
} sAnrTracePathRelease;

// The invocation interface's list of the VMs that exist, from the runtime's library: after
// DestroyJavaVM the VM is no longer on it. Without the function (a loader namespace that hides
// it) the VM counts as there, as it always is in an app.
using CreatedVmsFn = jint (*)(JavaVM**, jsize, jsize*);
pthread_once_t sCreatedVmsOnce = PTHREAD_ONCE_INIT;
CreatedVmsFn sCreatedVms = nullptr;

void findCreatedVms() {
  void* found = dlsym(RTLD_DEFAULT, "JNI_GetCreatedJavaVMs");
  for (const char* library : {"libart.so", "libjvm.so", "libnativehelper.so"}) {
    if (found != nullptr) break;
    if (void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
      found = dlsym(handle, "JNI_GetCreatedJavaVMs");
      dlclose(handle);  // only the reference NOLOAD took: the library stays
    }
  }
  sCreatedVms = reinterpret_cast<CreatedVmsFn>(found);
}

bool stillCreated(JavaVM* vm) {
  pthread_once(&sCreatedVmsOnce, findCreatedVms);
  if (sCreatedVms == nullptr) return true;
  JavaVM* vms[4] = {};
  jsize count = 0;
  if (sCreatedVms(vms, 4, &count) != JNI_OK) return true;
  for (jsize i = 0; i < count && i < 4; i++) {
    if (vms[i] == vm) return true;
  }
  return false;
}

}  // namespace

void setAnrTracePathText(const char* path) {
  char* copy = strdup(path);
  pthread_mutex_lock(&sAnrTracePathLock);
  char* old = sAnrTracePath;
  sAnrTracePath = copy;
  pthread_mutex_unlock(&sAnrTracePathLock);
  free(old);
}

std::string anrTracePathText() {
  pthread_mutex_lock(&sAnrTracePathLock);
  std::string text = sAnrTracePath != nullptr ? sAnrTracePath : "";
  pthread_mutex_unlock(&sAnrTracePathLock);
  return text;
}

namespace {

// Calls `method` with `text` as its one String, or with no argument when `text` is null.
bool callStatic(jmethodID method, const char* name, const char* text) {
  bool detachAfter = false;
  JNIEnv* env = attachedEnv(&detachAfter);
  bool called = env != nullptr && sApmNativeAnrClass != nullptr && method != nullptr;
  if (called && text == nullptr) {
    env->CallStaticVoidMethod(sApmNativeAnrClass, method);
  } else if (called) {
    jstring argument = env->NewStringUTF(text);
    called = argument != nullptr;
    if (called) {
      env->CallStaticVoidMethod(sApmNativeAnrClass, method, argument);
      env->DeleteLocalRef(argument);
    }
  }
  if (called) clearCallbackException(env, name);
  if (detachAfter) sJavaVm.load()->DetachCurrentThread();
  return called;
}

}  // namespace

bool callStaticCallback(jmethodID method, const char* name) { return callStatic(method, name, nullptr); }

bool callStaticCallbackWithText(jmethodID method, const char* name, const char* text) {
  return text != nullptr && callStatic(method, name, text);
}

}  // namespace ApmAnr

void JniInvocation::init(JavaVM* vm) {
  JavaVM* none = nullptr;
  ApmAnr::sJavaVm.compare_exchange_strong(none, vm);
}

JavaVM* JniInvocation::getJavaVM() {
  JavaVM* vm = ApmAnr::sJavaVm.load();
  if (vm == nullptr || ApmAnr::stillCreated(vm)) return vm;
  // Gone for good: nothing may touch it again.
  if (ApmAnr::sJavaVm.compare_exchange_strong(vm, nullptr))
    __android_log_print(ANDROID_LOG_WARN, ApmAnr::kTag, "The Java VM is gone: ANRs go on to the runtime without Java");
  return nullptr;
}

JNIEnv* JniInvocation::getEnv() {
  bool detachAfter = false;
  return ApmAnr::attachedEnv(&detachAfter);
}

bool JniInvocation::attachCurrentThreadAsDaemon() {
  JavaVM* vm = ApmAnr::sJavaVm.load();
  if (vm == nullptr) return false;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return false;
#if defined(__ANDROID__)
  return vm->AttachCurrentThreadAsDaemon(&env, nullptr) == JNI_OK;
#else
  return vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) == JNI_OK;
#endif
}

void JniInvocation::detachCurrentThread() {
  if (JavaVM* vm = ApmAnr::sJavaVm.load()) vm->DetachCurrentThread();
}

bool anrDumpCallback() { return ApmAnr::callStaticCallback(ApmAnr::sOnAnrSignalId, "onANRSignal"); }

bool printTraceCallback() {
  return ApmAnr::callStaticCallback(ApmAnr::sOnAnrTraceDumpedId, "onAnrTraceDumped");
}
