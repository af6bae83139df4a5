// The SIGQUITs the action counted and the one rule by which the ANR worker hands them to the
// runtime's Signal Catcher.
//
// The rule. The kernel keeps one SIGQUIT pending per thread and merges the rest into it, so the
// runtime alone writes at most one report per SIGQUIT that finds none pending. The worker does
// no more: it sends the catcher SIGQUIT only when the catcher has none pending, and otherwise
// merges the signal into the pending one. While the catcher writes a report, at most one more
// is thus waiting, however many come, and nothing is left over once a flood has ended.
// Signals from other processes are taken before self-sent ones. A signal held back for its own
// Java call (the ANR that started it) waits for the catcher to have taken what is pending
// rather than be merged into a later one, but never past its deadline.
#pragma once

#include <atomic>

#include "signal_catcher.h"

namespace ApmAnr {

class ForwardingQueue {
 public:
  // From the action (async-signal-safe): one more SIGQUIT to hand on.
  void count(bool selfSent) { (selfSent ? fromSelf_ : fromOthers_).fetch_add(1); }

  // The worker's own from here on. Takes every signal counted so far from other processes
  // (resp. from this one); their number.
  unsigned takeFromOthers() { return fromOthers_.exchange(0); }
  unsigned takeFromSelf() { return fromSelf_.exchange(0); }

  // Hands one SIGQUIT on, or merges it into the one the catcher has pending; true when sent.
  // `beforeSend`, when given, runs just before the signal goes (the runtime may report at once).
  bool forwardOrMerge(void (*beforeSend)() = nullptr) { return catcher_.forwardUnlessPending(beforeSend); }

  // A held signal is released: from now on it goes once the catcher has nothing pending, or at
  // `deadlineNs` (CLOCK_MONOTONIC) whatever is pending.
  void release(long long deadlineNs) {
    released_ = true;
    releaseDeadlineNs_ = deadlineNs;
  }
  // Sends the released signal if its time has come; true while it still waits.
  bool forwardReleased(long long nowNs);
  bool releaseWaiting() const { return released_; }

 private:
  std::atomic<unsigned> fromOthers_{0};
  std::atomic<unsigned> fromSelf_{0};
  bool released_ = false;
  long long releaseDeadlineNs_ = 0;
  SignalCatcher::Tracker catcher_;
};

}  // namespace ApmAnr
