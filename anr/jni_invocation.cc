#include "jni_invocation.h"

#include <android/log.h>
#include <pthread.h>
#include <tarvo/jni_compat.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>

namespace ApmAnr {

jclass sApmNativeAnrClass = nullptr;
jmethodID sOnAnrSignalId = nullptr;
jmethodID sOnAnrTraceDumpedId = nullptr;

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

bool callStaticCallback(jmethodID method, const char* name) {
  bool detachAfter = false;
  JNIEnv* env = attachedEnv(&detachAfter);
  bool called = env != nullptr && sApmNativeAnrClass != nullptr && method != nullptr;
  if (called) {
    env->CallStaticVoidMethod(sApmNativeAnrClass, method);
    clearCallbackException(env, name);
  }
  if (detachAfter) sJavaVm.load()->DetachCurrentThread();
  return called;
}

}  // namespace ApmAnr

void JniInvocation::init(JavaVM* vm) {
  JavaVM* none = nullptr;
  ApmAnr::sJavaVm.compare_exchange_strong(none, vm);
}

JavaVM* JniInvocation::getJavaVM() { return ApmAnr::sJavaVm.load(); }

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
