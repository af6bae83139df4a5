#include "java_call_thread.h"

#include <pthread.h>
#include <signal.h>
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

void startThread() {
  if (sem_init(&sRequest, 0, 0) != 0) return;
  // Created with SIGQUIT blocked, so that the action never runs on it.
  sigset_t quit;
  sigset_t saved;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, &saved);
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, run, nullptr) == 0;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (!started) return;
  pthread_detach(thread);
  sRunsIn.store(getpid());
}

}  // namespace

bool start(sem_t* done) {
  if (JniInvocation::getJavaVM() == nullptr) return false;
  pthread_once(&sStartOnce, startThread);
  if (sRunsIn.load() != getpid()) return false;
  bool idle = false;
  if (!sBusy.compare_exchange_strong(idle, true)) return false;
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
