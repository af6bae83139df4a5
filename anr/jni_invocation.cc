#include "jni_invocation.h"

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

// Marks a thread that this library attached, so that only those are detached at exit.
void* const kAttachedMarker = reinterpret_cast<void*>(1);

void detachAtThreadExit(void* marker) {
  JavaVM* vm = sJavaVm.load();
  if (marker != nullptr && vm != nullptr) vm->DetachCurrentThread();
}

void createDetachKey() { pthread_key_create(&sDetachKey, detachAtThreadExit); }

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

bool callStaticCallback(jmethodID method) {
  JNIEnv* env = JniInvocation::getEnv();
  if (env == nullptr || sApmNativeAnrClass == nullptr || method == nullptr) return false;
  env->CallStaticVoidMethod(sApmNativeAnrClass, method);
  return true;
}

}  // namespace ApmAnr

void JniInvocation::init(JavaVM* vm) {
  JavaVM* none = nullptr;
  ApmAnr::sJavaVm.compare_exchange_strong(none, vm);
}

JavaVM* JniInvocation::getJavaVM() { return ApmAnr::sJavaVm.load(); }

JNIEnv* JniInvocation::getEnv() {
  using namespace ApmAnr;
  JavaVM* vm = sJavaVm.load();
  if (vm == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  pthread_once(&sDetachKeyOnce, createDetachKey);
  if (tarvo::attach_current_thread(vm, &env) != JNI_OK) return nullptr;
  pthread_setspecific(sDetachKey, kAttachedMarker);
  return env;
}

bool anrDumpCallback() { return ApmAnr::callStaticCallback(ApmAnr::sOnAnrSignalId); }

bool printTraceCallback() { return ApmAnr::callStaticCallback(ApmAnr::sOnAnrTraceDumpedId); }
