#include "tear_down.h"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "saved_masks.h"
#include "signal_handler.h"
#include "task_status.h"

namespace ApmAnr::TearDown {
namespace {

constexpr size_t kAltStackSize = 16384;

bool sAltStackInstalled = false;
stack_t sOldAltStack;
stack_t sOwnAltStack;
// The thread whose alternate stack was set up: only it can take the stack off again.
pthread_t sAltStackThread;
// Own blocks left with a thread that may still run a signal action on them: kept, never
// freed, and listed here so that they stay reachable. A block that does not fit is kept too.
void* sRetiredAltStacks[8];
size_t sRetiredAltStackCount = 0;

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

// A thread the library never noted may let SIGQUIT through as well: one started from a noted
// thread inherits its mask. The kernel's view of each thread's mask tells (a thread that waits
// for SIGQUIT in sigwait, as the runtime's Signal Catcher does, takes it there; one that has
// ended takes nothing); the calling thread, which gets back the mask it had before, is left out.
bool letsSigquitThrough(int tid) {
  unsigned long blocked = 0;
  if (!TaskStatus::mask(tid, TaskStatus::kSigBlk, &blocked)) return false;
  return (blocked & TaskStatus::bitOf(SIGQUIT)) == 0 && !TaskStatus::waitsForSignals(getpid(), tid) &&
         !TaskStatus::hasExited(tid);
}

// A thread on its way into or out of sigwait already (or still) shows the signals it waits for
// as open while its wait channel does not say so yet: only a thread seen open at every look
// over a few milliseconds counts.
constexpr int kLooks = 5;
constexpr long kLookGapNs = 2 * 1000 * 1000;

bool visitForOpenMask(int tid, void* found) {
  if (tid == gettid()) return true;
  for (int look = 0; look < kLooks; look++) {
    if (!letsSigquitThrough(tid)) return true;
    timespec gap{0, kLookGapNs};
    if (look + 1 < kLooks) nanosleep(&gap, nullptr);
  }
  *static_cast<bool*>(found) = true;
  return false;
}

bool anotherThreadLetsSigquitThrough() {
  bool found = false;
  // Unreadable: the safe answer.
  if (!TaskStatus::forEachThread(getpid(), visitForOpenMask, &found)) return true;
  return found;
}

// Putting back the default action (terminate) while SIGQUIT is let through on a thread the
// caller cannot re-block would let the next platform SIGQUIT end the app.
bool mustKeepActionLocked() {
  bool oldIsDefault = (sOldHandlers.sa_flags & SA_SIGINFO) == 0 && sOldHandlers.sa_handler == SIG_DFL;
  return oldIsDefault && (SavedMasks::anyLocked() || anotherThreadLetsSigquitThrough());
}

}  // namespace

void installAltStackLocked() {
  if (sAltStackInstalled) return;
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

bool ownActionInForce() {
  struct sigaction current;
  if (sigaction(SIGQUIT, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &SignalHandler::signalHandler;
}

void afterLastListenerLocked() {
  restoreAltStackLocked();
  // Kept, the action hands each SIGQUIT to the runtime itself. One that is no longer in force
  // is not ours to put back: another library replaced it (and may call on it, so it stays
  // usable: the library is never unmapped).
  if (!ownActionInForce() || !mustKeepActionLocked()) SignalHandler::restoreHandlersLocked();
}

}  // namespace ApmAnr::TearDown
