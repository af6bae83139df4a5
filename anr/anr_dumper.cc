// The ANR dumper: its worker thread and the roads each SIGQUIT takes there.
#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "arch.h"
#include "java_call_thread.h"
#include "jni_invocation.h"
#include "registry_lock.h"
#include "saved_masks.h"
#include "signal_handler.h"
#include "trace_hook.h"

namespace ApmAnr {

const char* mAnrTraceFile = nullptr;
const char* mPrintTraceFile = nullptr;

namespace {

constexpr long long kNsPerMs = 1000000;
// While a Java call runs, the worker looks at the time at least this often.
constexpr long long kCallSliceNs = 50 * kNsPerMs;
// While a released signal waits for the catcher to take the one pending, it looks this often.
constexpr long long kTakeSliceNs = 2 * kNsPerMs;

long long monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

const char* pathText(const char* const& path) { return __atomic_load_n(&path, __ATOMIC_ACQUIRE); }

void storePath(const char*& path, const char* text) { __atomic_store_n(&path, text, __ATOMIC_RELEASE); }

int32_t wordAt(const siginfo_t* info, size_t offset) {
  int32_t word = 0;
  if (info != nullptr) memcpy(&word, reinterpret_cast<const char*>(info) + offset, sizeof word);
  return word;
}

// The interceptors for a SIGQUIT from another process (not while stopping, when the process
// may be ending).
void requestInterceptors(bool stopping) {
  if (!stopping && hasText(pathText(mAnrTraceFile))) hookAnrTraceWrite(false);
}

void logSelfSignal() { __android_log_print(ANDROID_LOG_DEBUG, kTag, "SIGQUIT from myself, skipped"); }

// Self-sent signals are logged when they go on, before they go: one line per report at most,
// however many come.
void selfSignalRoad(ForwardingQueue& queue) {
  if (hasText(pathText(mPrintTraceFile))) hookAnrTraceWrite(true);
  queue.forwardOrMerge(logSelfSignal);
}

}  // namespace

AnrDumper::AnrDumper(const char* anrTraceFile, const char* printTraceFile) {
  storePath(mAnrTraceFile, anrTraceFile);
  storePath(mPrintTraceFile, printTraceFile);
  sem_init(&wake_, 0, 0);
  if (!registered()) return;  // no action in place: SIGQUIT stays with the runtime
  if (!startWorker()) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Could not start the ANR worker: SIGQUIT is not intercepted");
    unregister();
    return;
  }
  letSigquitThrough();
}

AnrDumper::~AnrDumper() {
  if (workerRunning_.load()) {
    // Blocked here first, so this thread never meets the action that may be put back below.
    // The saved mask is the one of the thread SIGQUIT was let through to: another thread
    // keeps its own.
    RegistryGuard guard;
    sigset_t savedMask;
    if (SavedMasks::forgetCallingThreadLocked(&savedMask)) guard.savedMask() = savedMask;
  }
  // From here on the action no longer counts for this dumper: the worker's count is final.
  unregister();
  bool ownWorker = hasWorker();
  stopWorker();
  // A forked child has no Java call thread either, and must not wait for the lock it copied.
  if (ownWorker) JavaCallThread::forget(&wake_);
  sem_destroy(&wake_);
}

void AnrDumper::letSigquitThrough() {
  RegistryGuard guard;
  // The guard has SIGQUIT blocked until it goes; the mask it puts back lets SIGQUIT through.
  // A thread still let through since an earlier time keeps the mask it had before that.
  const sigset_t* noted = SavedMasks::noteOfCallingThreadLocked();
  bool stillLetThrough = sigismember(&guard.savedMask(), SIGQUIT) == 0;
  sigset_t before = noted != nullptr && stillLetThrough ? *noted : guard.savedMask();
  SavedMasks::noteCallingThreadLocked(before);
  sigdelset(&guard.savedMask(), SIGQUIT);
}

void AnrDumper::reinitialise(const char* anrTraceFile, const char* printTraceFile) {
  storePath(mAnrTraceFile, anrTraceFile);
  storePath(mPrintTraceFile, printTraceFile);
  // As if a new dumper were built here, without the action ever leaving.
  if (workerRunning_) letSigquitThrough();
}

void AnrDumper::setAnrTracePath(const char* path) { storePath(mAnrTraceFile, path); }

bool AnrDumper::handleSignal(int sig, const siginfo_t* info, void* context) {
  int32_t word32 = wordAt(info, Arch::kSenderPidOffset32);
  int32_t word64 = wordAt(info, Arch::kSenderPidOffset64);
  if (sig != SIGQUIT || !hasWorker()) return false;
  pid_t self = getpid();
  queue_.count(word32 == self || word64 == self);
  sem_post(&wake_);
  return true;
}

bool AnrDumper::startWorker() {
  // The worker inherits this thread's mask with SIGQUIT blocked: the action never runs there.
  sigset_t quit = quitOnly();
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &quit, &saved);
  workerPid_.store(getpid());
  workerRunning_.store(pthread_create(&worker_, nullptr, workerMain, this) == 0);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return workerRunning_.load();
}

// The worker never calls Java, and every wait of its ends when stopping_ is set or within a
// signal's deadline: joining it is brief, at exit too.
void AnrDumper::stopWorker() {
  if (!workerRunning_) return;
  bool own = hasWorker();
  workerRunning_.store(false);
  if (!own) return;  // a forked child: the worker runs in the parent alone
  stopping_.store(true);
  sem_post(&wake_);
  if (pthread_equal(pthread_self(), worker_)) {
    pthread_detach(worker_);
  } else {
    pthread_join(worker_, nullptr);
  }
}

void* AnrDumper::workerMain(void* self) {
  pthread_setname_np(pthread_self(), kWorkerThreadName);
  static_cast<AnrDumper*>(self)->runWorker();
  return nullptr;
}

void AnrDumper::waitForWork(long long sliceNs) {
  if (sliceNs == 0) {
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    return;
  }
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  long long ns = until.tv_nsec + sliceNs;
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  while (sem_timedwait(&wake_, &until) != 0 && errno == EINTR) {
  }
}

// Signals from other processes first. One that finds no Java call under way starts one and is
// held until the call returns or its deadline comes; one that finds a call running goes on at
// once and is reported to Java by one further call afterwards. Self-sent ones go on at once.
// Whatever goes on keeps to the forwarding rule (forwarding.h). Stopping, what was counted goes
// on without Java, the held one once the catcher has taken what it has pending.
void AnrDumper::runWorker() {
  bool held = false;  // a signal's forwarding waits for its own Java call
  long long deadlineNs = 0;
  bool owed = false;  // signals went on while a call ran: Java hears of them afterwards
  for (;;) {
    // The Java call thread posts when a call this worker started returns.
    waitForWork(queue_.releaseWaiting() ? kTakeSliceNs : held ? kCallSliceNs : 0);
    bool stop = stopping_.load();
    if (unsigned others = queue_.takeFromOthers()) {
      if (!stop && !held && JavaCallThread::start(&wake_)) {
        held = true;
        owed = false;  // this call reports those too
        deadlineNs = monotonicNs() + kJavaCallPatienceMs * kNsPerMs;
        others--;
      }
      if (others != 0) {
        owed = owed || (!stop && JavaCallThread::busy());
        requestInterceptors(stop);
        queue_.forwardOrMerge();
      }
    }
    if (queue_.takeFromSelf() != 0) selfSignalRoad(queue_);
    if (held && (stop || !JavaCallThread::busy() || monotonicNs() >= deadlineNs)) {
      held = false;
      // A call that has returned leaves no thread behind for the runtime's report to list.
      JavaCallThread::reap();
      requestInterceptors(stop);
      queue_.release(deadlineNs);
    }
    queue_.forwardReleased(monotonicNs());
    if (owed && !held && !JavaCallThread::busy()) {
      owed = false;
      if (!stop) JavaCallThread::start(&wake_);
    }
    if (stop) {
      while (queue_.forwardReleased(monotonicNs())) waitForWork(kTakeSliceNs);
      return;
    }
  }
}

}  // namespace ApmAnr
