#include "jni_invocation.h"

#include <pthread.h>
#include <tarvo/jni_compat.h>

#include <atomic>
#include <mutex>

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

// The path text is read by the runtime's thread while a Java thread may replace it, so it
// is guarded; it is never destroyed, so a capture racing process exit cannot read freed
// memory.
struct TracePath {
  std::mutex lock;
  std::string text;
};

TracePath& tracePath() {
  static TracePath* path = new TracePath;
  return *path;
}

// Created by the first static initialiser of the library, as the entry's state is.
[[maybe_unused]] TracePath& sAnrTracePathAtLoad = tracePath();

}  // namespace

void setAnrTracePathText(const char* path) {
  TracePath& holder = tracePath();
  std::lock_guard<std::mutex> guard(holder.lock);
  holder.text.assign(path);
}

std::string anrTracePathText() {
  TracePath& holder = tracePath();
  std::lock_guard<std::mutex> guard(holder.lock);
  return holder.text;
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
