#include "java_call_thread.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "jni_invocation.h"

namespace ApmAnr::JavaCallThread {
namespace {

std::atomic<bool> sBusy{false};
// Guards sDone, so that a semaphore is never posted after forget(); held only around the
// post, never across a Java call.
pthread_mutex_t sDoneLock = PTHREAD_MUTEX_INITIALIZER;
sem_t* sDone = nullptr;
// The last call's thread until it is reaped or left to itself, and the process it runs in:
// a child of fork() has a copy of the id but no such thread.
pthread_t sThread;
pid_t sThreadIn = 0;

void* run(void*) {
  pthread_setname_np(pthread_self(), kJavaCallThreadName);
  if (JniInvocation::attachCurrentThreadAsDaemon()) {
    anrDumpCallback();
    JniInvocation::detachCurrentThread();
  }
  pthread_mutex_lock(&sDoneLock);
  sBusy.store(false);
  if (sDone != nullptr) sem_post(sDone);
  pthread_mutex_unlock(&sDoneLock);
  return nullptr;
}

bool holdsThread() { return sThreadIn != 0 && sThreadIn == getpid(); }

}  // namespace

// In a child of fork() that copied a call under way, no call starts: Java there is unsafe.
bool start(sem_t* done) {
  if (JniInvocation::getJavaVM() == nullptr || sBusy.load()) return false;
  reap();
  sBusy.store(true);
  pthread_mutex_lock(&sDoneLock);
  sDone = done;
  pthread_mutex_unlock(&sDoneLock);
  if (pthread_create(&sThread, nullptr, run, nullptr) != 0) {
    sBusy.store(false);
    return false;
  }
  sThreadIn = getpid();
  return true;
}

bool busy() { return sBusy.load(); }

void reap() {
  if (!holdsThread() || sBusy.load()) return;
  pthread_join(sThread, nullptr);
  sThreadIn = 0;
}

void forget(sem_t* done) {
  pthread_mutex_lock(&sDoneLock);
  if (sDone == done) sDone = nullptr;
  pthread_mutex_unlock(&sDoneLock);
  if (!holdsThread()) return;
  if (sBusy.load()) {
    pthread_detach(sThread);
    sThreadIn = 0;
  } else {
    reap();
  }
}

}  // namespace ApmAnr::JavaCallThread
