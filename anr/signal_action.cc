// The SIGQUIT action and the listener registry it reads without a lock.
#include <android/log.h>
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "jni_invocation.h"
#include "registry_lock.h"
#include "signal_catcher.h"
#include "signal_handler.h"
#include "tear_down.h"

namespace ApmAnr {

struct sigaction sOldHandlers;

namespace {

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
bool sHandlersInstalled = false;

// The actions running right now, on any thread of one process: the process id in the upper
// half of one word, their number in the lower. A child of fork() copies the word but none of
// the threads it counts: to the child, a count of another process is none.
class ActionsRunning {
 public:
  void enter() {
    uint64_t pid = static_cast<uint32_t>(getpid());
    uint64_t word = word_.load();
    uint64_t next;
    do {
      next = (word >> 32) == pid ? word + 1 : (pid << 32 | 1);
    } while (!word_.compare_exchange_weak(word, next));
  }
  void leave() {
    uint64_t pid = static_cast<uint32_t>(getpid());
    uint64_t word = word_.load();
    while ((word >> 32) == pid && (word & 0xffffffffu) != 0 && !word_.compare_exchange_weak(word, word - 1)) {
    }
  }
  bool any() const {
    uint64_t word = word_.load();
    return (word >> 32) == static_cast<uint32_t>(getpid()) && (word & 0xffffffffu) != 0;
  }

 private:
  std::atomic<uint64_t> word_{0};
};

ActionsRunning sActionsRunning;

// Publishes `next` and frees the block it replaces once every action that may have read it
// has returned. Actions are short and take no lock, so the wait is brief.
void publishLocked(HandlerList* next) {
  HandlerList* previous = sHandlers.exchange(next);
  while (sActionsRunning.any()) sched_yield();
  free(previous);
}

}  // namespace

sigset_t quitOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGQUIT);
  return set;
}

RegistryGuard::RegistryGuard() {
  sigset_t quit = quitOnly();
  pthread_sigmask(SIG_BLOCK, &quit, &saved_);
  pthread_mutex_lock(&sHandlerLock);
}

RegistryGuard::~RegistryGuard() {
  pthread_mutex_unlock(&sHandlerLock);
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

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
  TearDown::installAltStackLocked();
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
    while (sActionsRunning.any()) sched_yield();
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
  if (kept == 0) TearDown::afterLastListenerLocked();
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

// Only over our own action: one another library installed since stays in force.
void SignalHandler::restoreHandlersLocked() {
  if (!sHandlersInstalled) return;
  sHandlersInstalled = false;
  struct sigaction current;
  if (sigaction(SIGQUIT, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 || current.sa_sigaction != signalHandler) return;
  if (sigaction(SIGQUIT, &sOldHandlers, nullptr) != 0) installDefaultHandler(SIGQUIT);
}

void SignalHandler::signalHandler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;  // the interrupted code must find errno as it left it
  sActionsRunning.enter();
  HandlerList* list = sHandlers.load();
  size_t count = list != nullptr ? list->count : 0;
  bool taken = false;
  for (size_t i = count; i > 0; i--) taken |= list->items[i - 1]->handleSignal(sig, info, context);
  // No listener took it (none is left, the dumper's worker is starting, stopping or, in a
  // forked child, absent), yet SIGQUIT came through on some thread: the runtime gets it.
  if (!taken && sig == SIGQUIT) SignalCatcher::forwardQuit();
  sActionsRunning.leave();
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

}  // namespace ApmAnr
