#include "signal_handler.h"

#include <android/log.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "arch.h"
#include "java_call_thread.h"
#include "jni_invocation.h"
#include "signal_catcher.h"
#include "trace_hook.h"

namespace ApmAnr {

const char* mAnrTraceFile = nullptr;
const char* mPrintTraceFile = nullptr;
struct sigaction sOldHandlers;

namespace {

constexpr size_t kAltStackSize = 16384;

// Guards registration, the signal state and the threads below. Never taken by the action.
// Constant-initialised, so it is usable by exit-time clean-up in any order.
pthread_mutex_t sHandlerLock = PTHREAD_MUTEX_INITIALIZER;

// The registered handlers, oldest first, as one immutable block. Registration publishes a
// new block and frees the old one once no action is still reading it, so the action reads
// its snapshot without a lock.
struct HandlerList {
  size_t count;
  SignalHandler* items[1];

  static HandlerList* make(size_t count) {
    size_t slots = count == 0 ? 1 : count;
    auto* list = static_cast<HandlerList*>(malloc(sizeof(HandlerList) + (slots - 1) * sizeof(SignalHandler*)));
    if (list != nullptr) list->count = count;
    return list;
  }
};

std::atomic<HandlerList*> sHandlers{nullptr};
// Actions running right now, on any thread.
std::atomic<int> sActionsRunning{0};
bool sHandlersInstalled = false;
bool sAltStackInstalled = false;
stack_t sOldAltStack;
stack_t sOwnAltStack;
// The thread whose alternate stack was set up: only it can take the stack off again.
pthread_t sAltStackThread;
// Own blocks left with a thread that may still run a signal action on them: kept, never
// freed, and listed here so that they stay reachable. A block that does not fit is kept too.
void* sRetiredAltStacks[8];
size_t sRetiredAltStackCount = 0;
sigset_t sOldSigMask;

// Threads on which a dumper let SIGQUIT through, each with the mask it had before. One that
// finds no room is counted instead and gets sOldSigMask back. Each leaves when it ends (the
// thread-exit key below), so threads that come and go never fill the list for good.
struct UnblockedThread {
  pthread_t thread;
  sigset_t savedMask;
};
constexpr size_t kMaxUnblockedThreads = 16;
UnblockedThread sUnblockedThreads[kMaxUnblockedThreads];
size_t sUnblockedCount = 0;
size_t sUnlistedCount = 0;

// A thread SIGQUIT was let through to holds kListed or kUnlisted under this key, whose
// destructor takes it off at thread exit. Without a key (the process ran out of them) entries
// stay until their thread tears a dumper down.
pthread_once_t sThreadExitKeyOnce = PTHREAD_ONCE_INIT;
pthread_key_t sThreadExitKey;
bool sThreadExitKeyCreated = false;
void* const kListed = reinterpret_cast<void*>(1);
void* const kUnlisted = reinterpret_cast<void*>(2);

sigset_t quitOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Holds SIGQUIT off the calling thread while it holds the registry lock, so that this thread
// never runs the action while the registry is half changed.
class RegistryGuard {
 public:
  RegistryGuard() {
    sigset_t quit = quitOnly();
    pthread_sigmask(SIG_BLOCK, &quit, &saved_);
    pthread_mutex_lock(&sHandlerLock);
  }
  ~RegistryGuard() {
    pthread_mutex_unlock(&sHandlerLock);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
  // The mask the calling thread gets back when the guard goes.
  sigset_t& savedMask() { return saved_; }

 private:
  sigset_t saved_;
};

// Publishes `next` and frees the block it replaces once every action that may have read it
// has returned. Actions are short and take no lock, so the wait is brief.
void publishLocked(HandlerList* next) {
  HandlerList* previous = sHandlers.exchange(next);
  while (sActionsRunning.load() != 0) sched_yield();
  free(previous);
}

UnblockedThread* findUnblockedLocked(pthread_t thread) {
  for (size_t i = 0; i < sUnblockedCount; i++) {
    if (pthread_equal(sUnblockedThreads[i].thread, thread)) return &sUnblockedThreads[i];
  }
  return nullptr;
}

void* threadMark() { return sThreadExitKeyCreated ? pthread_getspecific(sThreadExitKey) : nullptr; }

void markThread(void* mark) {
  if (sThreadExitKeyCreated) pthread_setspecific(sThreadExitKey, mark);
}

// Takes the calling thread, which carries `mark`, off the list; true when it was on it or
// counted, with the mask it is to get back in `*savedMask`.
bool forgetThreadLocked(void* mark, sigset_t* savedMask) {
  if (UnblockedThread* entry = findUnblockedLocked(pthread_self())) {
    *savedMask = entry->savedMask;
    *entry = sUnblockedThreads[--sUnblockedCount];
    return true;
  }
  *savedMask = sOldSigMask;
  if (mark == kUnlisted) {
    sUnlistedCount--;
    return true;
  }
  // Without a key, any thread may be one of those counted.
  return !sThreadExitKeyCreated && sUnlistedCount != 0;
}

bool forgetCallingThreadLocked(sigset_t* savedMask) {
  void* mark = threadMark();
  markThread(nullptr);
  return forgetThreadLocked(mark, savedMask);
}

void threadEnded(void* mark) {
  RegistryGuard guard;
  sigset_t ignored;
  forgetThreadLocked(mark, &ignored);
}

void createThreadExitKey() { sThreadExitKeyCreated = pthread_key_create(&sThreadExitKey, threadEnded) == 0; }

// Notes that SIGQUIT is let through on the calling thread, which had `savedMask` before.
void noteCallingThreadLocked(const sigset_t& savedMask) {
  pthread_once(&sThreadExitKeyOnce, createThreadExitKey);
  if (UnblockedThread* noted = findUnblockedLocked(pthread_self())) {
    noted->savedMask = savedMask;
    return;
  }
  if (threadMark() == kUnlisted) return;
  if (sUnblockedCount == kMaxUnblockedThreads) {
    sUnlistedCount++;
    markThread(kUnlisted);
    return;
  }
  sUnblockedThreads[sUnblockedCount++] = {pthread_self(), savedMask};
  markThread(kListed);
}

// Putting back the default action (terminate) while SIGQUIT is let through on a thread the
// caller cannot re-block would let the next platform SIGQUIT end the app.
bool mustKeepActionLocked() {
  bool oldIsDefault = (sOldHandlers.sa_flags & SA_SIGINFO) == 0 && sOldHandlers.sa_handler == SIG_DFL;
  return oldIsDefault && (sUnblockedCount != 0 || sUnlistedCount != 0);
}

void installAltStackLocked() {
  memset(&sOldAltStack, 0, sizeof sOldAltStack);
  memset(&sOwnAltStack, 0, sizeof sOwnAltStack);
  if (sigaltstack(nullptr, &sOldAltStack) == 0 && sOldAltStack.ss_sp != nullptr &&
      sOldAltStack.ss_size >= kAltStackSize) {
    sAltStackInstalled = true;
    return;
  }
  void* block = calloc(1, kAltStackSize);
  if (block == nullptr) return;
  sOwnAltStack.ss_sp = block;
  sOwnAltStack.ss_flags = 0;
  sOwnAltStack.ss_size = kAltStackSize;
  if (sigaltstack(&sOwnAltStack, nullptr) == 0) {
    sAltStackInstalled = true;
    sAltStackThread = pthread_self();
  } else {
    free(block);
    memset(&sOwnAltStack, 0, sizeof sOwnAltStack);
  }
}

void forgetOwnAltStack(bool freeBlock) {
  if (freeBlock) free(sOwnAltStack.ss_sp);
  memset(&sOwnAltStack, 0, sizeof sOwnAltStack);
  sAltStackInstalled = false;
}

void restoreAltStackLocked() {
  if (!sAltStackInstalled) return;
  bool ownBlock = sOwnAltStack.ss_sp != nullptr;
  if (ownBlock && !pthread_equal(pthread_self(), sAltStackThread)) {
    // Another thread cannot take the stack off the installing thread, which may still run
    // a signal action on it: the block stays allocated for the life of the process.
    if (sRetiredAltStackCount < sizeof sRetiredAltStacks / sizeof sRetiredAltStacks[0])
      sRetiredAltStacks[sRetiredAltStackCount++] = sOwnAltStack.ss_sp;
    forgetOwnAltStack(false);
    return;
  }
  stack_t current;
  if (sigaltstack(nullptr, &current) != 0) return;
  if (!ownBlock || current.ss_sp != sOwnAltStack.ss_sp) {
    forgetOwnAltStack(ownBlock);
    return;
  }
  stack_t previous = sOldAltStack;
  if (previous.ss_sp != nullptr) {
    previous.ss_flags &= SS_DISABLE;
  } else {
    previous.ss_flags = SS_DISABLE;
    previous.ss_size = 0;
  }
  if (sigaltstack(&previous, nullptr) == 0) forgetOwnAltStack(true);
}

void logSelfSignal() { __android_log_print(ANDROID_LOG_DEBUG, kTag, "SIGQUIT from myself, skipped"); }

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

const char* pathText(const char* const& path) { return __atomic_load_n(&path, __ATOMIC_ACQUIRE); }

void storePath(const char*& path, const char* text) { __atomic_store_n(&path, text, __ATOMIC_RELEASE); }

int32_t wordAt(const siginfo_t* info, size_t offset) {
  int32_t word = 0;
  if (info != nullptr) memcpy(&word, reinterpret_cast<const char*>(info) + offset, sizeof word);
  return word;
}

// Takes one signal off a pending count; false when there is none.
bool takeOne(std::atomic<unsigned>& pending) {
  unsigned count = pending.load();
  while (count != 0) {
    if (pending.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

void selfSignalRoad(SignalCatcher::Tracker& catcher) {
  logSelfSignal();
  if (hasText(pathText(mPrintTraceFile))) hookAnrTraceWrite(true);
  catcher.forwardQuit();
}

}  // namespace

SignalHandler::SignalHandler() {
  RegistryGuard guard;
  HandlerList* current = sHandlers.load();
  size_t count = current != nullptr ? current->count : 0;
  HandlerList* next = HandlerList::make(count + 1);
  if (next == nullptr) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Out of memory: SIGQUIT is not intercepted");
    return;
  }
  for (size_t i = 0; i < count; i++) next->items[i] = current->items[i];
  next->items[count] = this;
  if (!sAltStackInstalled) installAltStackLocked();
  installHandlersLocked();
  publishLocked(next);
  registered_ = true;
}

SignalHandler::~SignalHandler() { unregister(); }

void SignalHandler::unregister() {
  RegistryGuard guard;
  if (!registered_) return;
  registered_ = false;
  HandlerList* current = sHandlers.load();
  size_t count = current != nullptr ? current->count : 0;
  HandlerList* next = HandlerList::make(count);
  if (next == nullptr) {
    // No room for a smaller copy: this entry is taken out of the current block in place,
    // after every running action has left it.
    next = current;
    sHandlers.store(nullptr);
    while (sActionsRunning.load() != 0) sched_yield();
  }
  size_t kept = 0;
  for (size_t i = 0; i < count; i++) {
    if (current->items[i] != this) next->items[kept++] = current->items[i];
  }
  next->count = kept;
  if (next == current) {
    sHandlers.store(next);
  } else {
    publishLocked(next);
  }
  if (kept != 0) return;
  restoreAltStackLocked();
  // Kept, the action hands each SIGQUIT to the runtime itself.
  if (!mustKeepActionLocked()) restoreHandlersLocked();
}

bool SignalHandler::installHandlersLocked() {
  if (sHandlersInstalled) return false;
  if (sigaction(SIGQUIT, nullptr, &sOldHandlers) != 0) return false;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = signalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  if (sigaction(SIGQUIT, &action, nullptr) != 0) return false;
  sHandlersInstalled = true;
  return true;
}

void SignalHandler::restoreHandlersLocked() {
  if (!sHandlersInstalled) return;
  if (sigaction(SIGQUIT, &sOldHandlers, nullptr) != 0) installDefaultHandler(SIGQUIT);
  sHandlersInstalled = false;
}

void SignalHandler::signalHandler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;  // the interrupted code must find errno as it left it
  sActionsRunning.fetch_add(1);
  HandlerList* list = sHandlers.load();
  size_t count = list != nullptr ? list->count : 0;
  bool taken = false;
  for (size_t i = count; i > 0; i--) taken |= list->items[i - 1]->handleSignal(sig, info, context);
  // No listener took it (none is left, the dumper's worker is starting, stopping or, in a
  // forked child, absent), yet SIGQUIT came through on some thread: the runtime gets it.
  if (!taken && sig == SIGQUIT) SignalCatcher::forwardQuit();
  sActionsRunning.fetch_sub(1);
  errno = savedErrno;
}

void SignalHandler::installDefaultHandler(int sig) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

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
    if (forgetCallingThreadLocked(&savedMask)) guard.savedMask() = savedMask;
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
  const UnblockedThread* noted = findUnblockedLocked(pthread_self());
  bool stillLetThrough = sigismember(&guard.savedMask(), SIGQUIT) == 0;
  sOldSigMask = noted != nullptr && stillLetThrough ? noted->savedMask : guard.savedMask();
  noteCallingThreadLocked(sOldSigMask);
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
  bool selfSent = word32 == self || word64 == self;
  (selfSent ? pendingFromSelf_ : pendingFromOthers_).fetch_add(1);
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

// The worker never calls Java, and its every wait ends when stopping_ is set: joining it is
// brief, at exit too.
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

namespace {

constexpr long long kNsPerMs = 1000000;
// While a Java call runs, the worker looks at the time at least this often.
constexpr long long kWaitSliceNs = 50 * kNsPerMs;

long long monotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Everything a SIGQUIT from another process gets besides Java: the interceptors (not while
// stopping, when the process may be ending) and the forwarding.
void otherSignalRoad(SignalCatcher::Tracker& catcher, bool requestInterceptors) {
  if (requestInterceptors && hasText(pathText(mAnrTraceFile))) hookAnrTraceWrite(false);
  catcher.forwardQuit();
}

}  // namespace

void AnrDumper::waitForWork(bool timed) {
  if (!timed) {
    while (sem_wait(&wake_) != 0 && errno == EINTR) {
    }
    return;
  }
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  long long ns = until.tv_nsec + kWaitSliceNs;
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  while (sem_timedwait(&wake_, &until) != 0 && errno == EINTR) {
  }
}

// Self-sent signals go on at once. A signal from another process that finds no Java call under
// way starts one and goes on when it returns or its patience runs out; one that finds a call
// running goes on at once and is reported to Java by one further call afterwards. Stopping,
// everything counted goes on without Java.
void AnrDumper::runWorker() {
  bool awaitingCall = false;  // a signal's forwarding waits for its own Java call
  long long deadlineNs = 0;
  bool owed = false;  // signals went on while a call ran: Java hears of them afterwards
  for (;;) {
    // The Java call thread posts when a call this worker started returns.
    waitForWork(awaitingCall);
    bool stop = stopping_.load();
    while (takeOne(pendingFromSelf_)) selfSignalRoad(catcher_);
    while (takeOne(pendingFromOthers_)) {
      if (!stop && !awaitingCall && JavaCallThread::start(&wake_)) {
        awaitingCall = true;
        owed = false;  // this call reports those too
        deadlineNs = monotonicNs() + kJavaCallPatienceMs * kNsPerMs;
        continue;
      }
      owed = owed || (!stop && JavaCallThread::busy());
      otherSignalRoad(catcher_, !stop);
    }
    if (awaitingCall && (stop || !JavaCallThread::busy() || monotonicNs() >= deadlineNs)) {
      awaitingCall = false;
      // A call that has returned leaves no thread behind for the runtime's report to list.
      JavaCallThread::reap();
      otherSignalRoad(catcher_, !stop);
    }
    if (owed && !awaitingCall && !JavaCallThread::busy()) {
      owed = false;
      if (!stop) JavaCallThread::start(&wake_);
    }
    if (stop) return;
  }
}

}  // namespace ApmAnr
