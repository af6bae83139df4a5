// The fault guard: SIGSEGV and SIGBUS raised by the code of a guarded section on some thread
// resume that thread's section in its fault branch; any other fault goes to the action that
// was in force before the engine's. A section's own faults are the ones the kernel raises
// while the section's code runs: asynchronous signals are held off while it is entered (so no
// handler of the program's runs on top of it), a signal sent by someone is never taken, and
// a loader callback the section calls runs with no section (a jump out of it would leave the
// loader's lock held).
//
// Each thread finds its innermost section through a thread key, so sections on several
// threads at once never share a jump target. The engine's actions run on the alternate
// signal stack when the faulting thread has one (a stack overflow must still reach the
// app's crash handler).
#pragma once

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>

#include <atomic>

namespace vorlap::guard {

// Installs the engine's SIGSEGV and SIGBUS actions where they are not in place yet, and the
// thread key the sections need (created once per process). All or nothing: false leaves
// the actions as they were.
bool install();

// Puts back the action each signal had before install(), but only where the engine's action
// is still the one in force. Where another action was installed over it, that one stays
// and the engine's keeps handing on to the action it replaced.
void uninstall();

// A guarded section of the calling thread, made known to the signal handler for as long as
// it is entered. The jump target is set by the caller with sigsetjmp(jump, 1).
class Section {
 public:
  Section();
  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  // False when sections cannot be guarded (install() never succeeded).
  bool enter();
  // First thing on both ways out, so that a fault in the fault branch is not sent back here.
  void leave();
  // The memory the section reads: a fault at any other address is not its own.
  void guard_range(uintptr_t start, uintptr_t end) {
    start_ = start;
    end_ = end;
  }
  bool guards(uintptr_t address) const { return address >= start_ && address < end_; }
  sigjmp_buf jump;

 private:
  void* outer_;
  uintptr_t start_ = 0;
  uintptr_t end_ = UINTPTR_MAX;
  sigset_t unmasked_;              // the thread's signal mask before enter()
  volatile bool entered_ = false;  // changed between sigsetjmp and a possible siglongjmp
};

// While alive, no section of the calling thread takes faults: around a call into the loader
// whose callback may fault (the loader holds its lock across the callback).
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;

 private:
  void* paused_;
};

// The protection switch (vorlap_enable_sigsegv_protection), on by default.
std::atomic<int>& protection();

// Runs `body` (returning a result code) guarded when protection is on; a SIGSEGV or SIGBUS
// its code raises on this thread at an address in [start, end) yields `on_fault` after
// `fault_branch` ran. Without the engine's handler in place (protection was off at start-up)
// the body runs unguarded.
template <typename Body, typename FaultBranch>
int run_guarded(Body&& body, FaultBranch&& fault_branch, int on_fault, uintptr_t start = 0,
                uintptr_t end = UINTPTR_MAX) {
  if (protection().load(std::memory_order_relaxed) == 0) return body();
  Section section;
  section.guard_range(start, end);
  if (sigsetjmp(section.jump, 1) != 0) {
    section.leave();
    fault_branch();
    return on_fault;
  }
  section.enter();  // fails only when no handler was ever installed: then unguarded
  return body();
}

// The fork rule of the install lock (see locks.h): held across a fork.
void fork_prepare();
void fork_after();

}  // namespace vorlap::guard
