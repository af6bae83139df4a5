// The one lock of SIGQUIT interception. It guards the listener registry, the installed action,
// the alternate stack, the saved masks and the dumper's threads; the action never takes it.
// Lock order: this lock, then the Java call thread's (java_call_thread.cc); nothing else is
// held with it.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace ApmAnr {

sigset_t quitOnly();

// Holds SIGQUIT off the calling thread while it holds the lock, so that this thread never runs
// the action while the registry is half changed.
class RegistryGuard {
 public:
  RegistryGuard();
  ~RegistryGuard();
  RegistryGuard(const RegistryGuard&) = delete;
  RegistryGuard& operator=(const RegistryGuard&) = delete;
  // The mask the calling thread gets back when the guard goes.
  sigset_t& savedMask() { return saved_; }

 private:
  sigset_t saved_;
};

}  // namespace ApmAnr
