#include "signal_handler.h"

#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "arch.h"
#include "jni_invocation.h"
#include "trace_hook.h"

namespace ApmAnr {

const char* mAnrTraceFile = nullptr;
const char* mPrintTraceFile = nullptr;
struct sigaction sOldHandlers;

namespace {

constexpr size_t kAltStackSize = 16384;
// What a sigwait-ing "Signal Catcher" shows as blocked: the runtime blocks SIGPIPE, SIGQUIT
// and SIGUSR1, and the kernel lifts the waited-for two while the thread waits.
constexpr unsigned long kCatcherBlockedSignals = 0x1000;
constexpr char kCatcherName[] = "Signal Catcher";
constexpr size_t kCatcherNameLength = sizeof(kCatcherName) - 1;

// Constant-initialised, so it is usable by exit-time clean-up in any order.
pthread_mutex_t sHandlerLock = PTHREAD_MUTEX_INITIALIZER;

// A growable array of pointers, oldest first, on the C heap.
template <typename T>
struct PointerArray {
  T** items = nullptr;
  size_t size = 0;
  size_t capacity = 0;

  // False, with the array unchanged, when it cannot grow: the host app is never aborted.
  bool append(T* item) {
    if (size == capacity) {
      size_t grown = capacity == 0 ? 4 : capacity * 2;
      auto** bigger = static_cast<T**>(realloc(items, grown * sizeof(T*)));
      if (bigger == nullptr) return false;
      items = bigger;
      capacity = grown;
    }
    items[size++] = item;
    return true;
  }
  void remove(T* item) {
    size_t kept = 0;
    for (size_t i = 0; i < size; i++) {
      if (items[i] != item) items[kept++] = items[i];
    }
    size = kept;
  }
  void release() { free(items); }
};

PointerArray<SignalHandler>* sHandlers = nullptr;
bool sHandlersInstalled = false;
bool sAltStackInstalled = false;
stack_t sOldAltStack;
stack_t sOwnAltStack;
// The thread whose alternate stack was set up: only it can take the stack off again.
pthread_t sAltStackThread;
// Own blocks left with a thread that may still run a signal action on them: kept, never freed.
PointerArray<void>* sRetiredAltStacks = nullptr;
sigset_t sOldSigMask;

sigset_t quitOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  return set;
}

// Holds SIGQUIT off the calling thread while it holds the registry lock, so that the action
// never runs on a thread that already owns the lock it takes.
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

 private:
  sigset_t saved_;
};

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
    // Only bookkeeping: a block that cannot be listed is kept all the same.
    if (sRetiredAltStacks == nullptr) sRetiredAltStacks = new (std::nothrow) PointerArray<void>;
    if (sRetiredAltStacks != nullptr) sRetiredAltStacks->append(sOwnAltStack.ss_sp);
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

bool isNamedSignalCatcher(pid_t pid, int tid) {
  char path[1024];
  char name[1024];
  snprintf(path, sizeof path, "/proc/%d/task/%d/comm", pid, tid);
  if (Support::readFileAsString(path, name, sizeof name) < 0) return false;
  return Support::strncmp(name, kCatcherName, kCatcherNameLength) == 0;
}

// The thread's "SigBlk" value, or 0 when its status cannot be read or has none.
unsigned long blockedSignals(int tid) {
  char path[128];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  ScopedFileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  LineReader reader(fd.get());
  const char* line;
  size_t len;
  while (reader.getNextLine(&line, &len)) {
    unsigned long value;
    if (sscanf(line, "SigBlk: %lx", &value) == 1) return value;
    reader.popLine(len);
  }
  return 0;
}

// The runtime's signal thread: the first thread named "Signal Catcher", or the one among
// them that is waiting for SIGQUIT right now; -1 when there is none.
int findSignalCatcher(pid_t pid) {
  char taskDir[128];
  snprintf(taskDir, sizeof taskDir, "/proc/%d/task", pid);
  DIR* dir = opendir(taskDir);
  if (dir == nullptr) return -1;
  int first = -1;
  int exact = -1;
  while (dirent* entry = readdir(dir)) {
    int tid = atoi(entry->d_name);
    if (tid < 1 || !isNamedSignalCatcher(pid, tid)) continue;
    if (first == -1) first = tid;
    if (blockedSignals(tid) == kCatcherBlockedSignals) {
      exact = tid;
      break;
    }
  }
  closedir(dir);
  return exact != -1 ? exact : first;
}

void forwardQuitToCatcher() {
  pid_t pid = getpid();
  int target = findSignalCatcher(pid);
  // With no target the kernel refuses the call and nothing is sent.
  syscall(Arch::kTgkillSyscall, pid, target, SIGQUIT);
}

void* anrSignalWorker(void*) {
  anrDumpCallback();
  if (hasText(mAnrTraceFile)) hookAnrTraceWrite(false);
  forwardQuitToCatcher();
  return nullptr;
}

void* selfSignalWorker(void*) {
  logSelfSignal();
  if (hasText(mPrintTraceFile)) hookAnrTraceWrite(true);
  forwardQuitToCatcher();
  return nullptr;
}

int32_t wordAt(const siginfo_t* info, size_t offset) {
  int32_t word = 0;
  if (info != nullptr) memcpy(&word, reinterpret_cast<const char*>(info) + offset, sizeof word);
  return word;
}

}  // namespace

SignalHandler::SignalHandler() {
  RegistryGuard guard;
  if (sHandlers == nullptr) sHandlers = new (std::nothrow) PointerArray<SignalHandler>;
  if (sHandlers == nullptr || !sHandlers->append(this)) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Out of memory: SIGQUIT is not intercepted");
    return;
  }
  if (!sAltStackInstalled) installAltStackLocked();
  installHandlersLocked();
}

SignalHandler::~SignalHandler() {
  RegistryGuard guard;
  if (sHandlers == nullptr) return;
  sHandlers->remove(this);
  if (sHandlers->size != 0) return;
  sHandlers->release();
  delete sHandlers;
  sHandlers = nullptr;
  restoreAltStackLocked();
  restoreHandlersLocked();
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
  pthread_mutex_lock(&sHandlerLock);
  if (sHandlers != nullptr) {
    for (size_t i = sHandlers->size; i > 0; i--) sHandlers->items[i - 1]->handleSignal(sig, info, context);
  }
  pthread_mutex_unlock(&sHandlerLock);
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
  mAnrTraceFile = anrTraceFile;
  mPrintTraceFile = printTraceFile;
  sigset_t quit = quitOnly();
  pthread_sigmask(SIG_UNBLOCK, &quit, &sOldSigMask);
}

AnrDumper::~AnrDumper() { pthread_sigmask(SIG_SETMASK, &sOldSigMask, nullptr); }

void AnrDumper::setAnrTracePath(const char* path) { mAnrTraceFile = path; }

bool AnrDumper::handleSignal(int sig, const siginfo_t* info, void* context) {
  int32_t word32 = wordAt(info, Arch::kSenderPidOffset32);
  int32_t word64 = wordAt(info, Arch::kSenderPidOffset64);
  if (sig != SIGQUIT) return false;
  pid_t self = getpid();
  bool selfSent = word32 == self || word64 == self;
  pthread_t worker;
  if (pthread_create(&worker, nullptr, selfSent ? selfSignalWorker : anrSignalWorker, nullptr) != 0)
    return false;
  pthread_detach(worker);
  return true;
}

}  // namespace ApmAnr
