// The SIGQUIT action must not depend on the C library's allocator: this program routes every
// allocation through a gate that a test thread can hold, as a thread inside malloc holds the
// allocator's lock, and has another process send SIGQUIT meanwhile.
#include <gtest/gtest.h>
#include <pthread.h>
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>

#include "quit_sender.h"
#include "signal_handler.h"
#include "waiting_thread.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);
}

namespace {

// One lock around the allocator. Constant-initialised: allocations start before main.
pthread_mutex_t sAllocatorGate = PTHREAD_MUTEX_INITIALIZER;
// While set, every allocation fails, as it does when memory runs out.
std::atomic<bool> sAllocationsFail{false};

class GateGuard {
 public:
  GateGuard() { pthread_mutex_lock(&sAllocatorGate); }
  ~GateGuard() { pthread_mutex_unlock(&sAllocatorGate); }
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  GateGuard gate;
  return sAllocationsFail ? nullptr : __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  GateGuard gate;
  return sAllocationsFail ? nullptr : __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
  GateGuard gate;
  return sAllocationsFail ? nullptr : __libc_realloc(block, size);
}

__attribute__((visibility("default"))) void free(void* block) {
  GateGuard gate;
  __libc_free(block);
}

}  // extern "C"

namespace {

using anr_test::QuitSender;
using anr_test::WaitingThread;

constexpr int kPatienceS = 30;

// A thread that takes the allocator's gate and keeps it until released.
class AllocatorHolder {
 public:
  AllocatorHolder() {
    sem_init(&held_, 0, 0);
    sem_init(&release_, 0, 0);
    pthread_create(&thread_, nullptr, run, this);
    sem_wait(&held_);
  }
  ~AllocatorHolder() {
    release();
    pthread_join(thread_, nullptr);
  }
  void release() {
    if (!released_.exchange(true)) sem_post(&release_);
  }

 private:
  static void* run(void* self) {
    auto* holder = static_cast<AllocatorHolder*>(self);
    pthread_mutex_lock(&sAllocatorGate);
    sem_post(&holder->held_);
    while (sem_wait(&holder->release_) != 0) {
    }
    pthread_mutex_unlock(&sAllocatorGate);
    return nullptr;
  }
  pthread_t thread_;
  sem_t held_;
  sem_t release_;
  std::atomic<bool> released_{false};
};

// Ends the process with a message when the main thread has not come back in time: a thread
// stuck in the SIGQUIT action never will, and nothing else would report it.
class HangWatch {
 public:
  explicit HangWatch(const char* what) : what_(what) {
    sem_init(&done_, 0, 0);
    pthread_create(&thread_, nullptr, run, this);
  }
  ~HangWatch() {
    sem_post(&done_);
    pthread_join(thread_, nullptr);
  }

 private:
  static void* run(void* self) {
    auto* watch = static_cast<HangWatch*>(self);
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kPatienceS;
    while (sem_timedwait(&watch->done_, &deadline) != 0) {
      if (errno == ETIMEDOUT) {
        static const char kPrefix[] = "hung: ";
        ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
        ignored = write(STDERR_FILENO, watch->what_, strlen(watch->what_));
        ignored = write(STDERR_FILENO, "\n", 1);
        (void)ignored;
        _exit(3);
      }
    }
    return nullptr;
  }
  const char* what_;
  pthread_t thread_;
  sem_t done_;
};

bool quitBlockedHere() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGQUIT) == 1;
}

TEST(AnrActionWithoutAllocator, TheReceivingThreadReturnsWhileTheAllocatorIsHeldAndTheSignalIsForwarded) {
  QuitSender sender;
  auto catcher = anr_test::runtime_catcher();
  ApmAnr::AnrDumper dumper("", "");
  {
    HangWatch watch("the thread that took SIGQUIT did not return from the action");
    AllocatorHolder holder;
    sender.send();  // returns once the action has run on this thread
    holder.release();
  }
  EXPECT_TRUE(catcher->waitReceived(1, kPatienceS * 1000)) << "the SIGQUIT reached the Signal Catcher";
  EXPECT_EQ(catcher->lastInfo().si_pid, getpid()) << "forwarded from inside the app";
}

TEST(AnrActionWithoutAllocator, ADumperThatCannotRegisterLeavesSigquitBlocked) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  struct sigaction before;
  sigaction(SIGQUIT, nullptr, &before);
  sAllocationsFail = true;
  alignas(ApmAnr::AnrDumper) static unsigned char storage[sizeof(ApmAnr::AnrDumper)];
  auto* failed = new (storage) ApmAnr::AnrDumper("", "");
  sAllocationsFail = false;
  struct sigaction after;
  sigaction(SIGQUIT, nullptr, &after);
  // Unblocked with the default action in force, a platform SIGQUIT would end the app.
  EXPECT_TRUE(quitBlockedHere() || after.sa_handler != SIG_DFL) << "SIGQUIT unblocked with the default action";
  failed->~AnrDumper();
  EXPECT_TRUE(quitBlockedHere());
}

}  // namespace
