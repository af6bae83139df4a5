#include "java_call_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "jni_invocation.h"

namespace ApmAnr::JavaCallThread {
namespace {

pthread_once_t sStartOnce = PTHREAD_ONCE_INIT;
sem_t sRequest;
// The process the thread was started in; 0 while there is none.
std::atomic<pid_t> sRunsIn{0};
std::atomic<bool> sBusy{false};
// Guards sDone, so that a semaphore is never posted after forget(); held only around the
// post, never across a Java call.
pthread_mutex_t sDoneLock = PTHREAD_MUTEX_INITIALIZER;
sem_t* sDone = nullptr;

void* run(void*) {
  for (;;) {
    while (sem_wait(&sRequest) != 0) {
    }
    if (JniInvocation::attachCurrentThreadAsDaemon()) {
      anrDumpCallback();
      JniInvocation::detachCurrentThread();
    }
    pthread_mutex_lock(&sDoneLock);
    sBusy.store(false);
    if (sDone != nullptr) sem_post(sDone);
    pthread_mutex_unlock(&sDoneLock);
  }
  return nullptr;
}

// Runs on the ANR worker, which has SIGQUIT blocked: so has the new thread, and the action
// never runs on it.
void startThread() {
  pthread_t thread;
  if (sem_init(&sRequest, 0, 0) != 0 || pthread_create(&thread, nullptr, run, nullptr) != 0) return;
  pthread_detach(thread);
  sRunsIn.store(getpid());
}

}  // namespace

bool start(sem_t* done) {
  if (JniInvocation::getJavaVM() == nullptr) return false;
  pthread_once(&sStartOnce, startThread);
  if (sRunsIn.load() != getpid()) return false;
  if (sBusy.exchange(true)) return false;
  pthread_mutex_lock(&sDoneLock);
  sDone = done;
  pthread_mutex_unlock(&sDoneLock);
  sem_post(&sRequest);
  return true;
}

bool busy() { return sBusy.load(); }

void forget(sem_t* done) {
  pthread_mutex_lock(&sDoneLock);
  if (sDone == done) sDone = nullptr;
  pthread_mutex_unlock(&sDoneLock);
}

}  // namespace ApmAnr::JavaCallThread
