// The threads of this process as /proc shows them: their ids and the signal sets of their
// status files. Plain system calls and fixed buffers on the stack only, so that the ANR worker
// and the SIGQUIT action can use them.
#pragma once

#include <sys/types.h>

namespace ApmAnr::TaskStatus {

inline constexpr char kSigBlk[] = "SigBlk:";
inline constexpr char kSigPnd[] = "SigPnd:";

// The bit of `sig` in a signal set as the status file shows it.
constexpr unsigned long bitOf(int sig) { return 1UL << (sig - 1); }

// The signal set named `field` of thread `tid`; false when its status cannot be read or has none.
bool mask(int tid, const char* field, unsigned long* value);

// Whether thread `tid` has ended: a joined thread may still be listed for a moment, as a
// zombie, with the mask it ended with.
bool hasExited(int tid);

// Whether thread `tid` of `pid` sleeps in sigwait (its kernel wait channel says so). The kernel
// shows the signals such a thread waits for as not blocked, yet it takes them there: no action
// runs on it.
bool waitsForSignals(pid_t pid, int tid);

// Calls `visit(tid, data)` for each thread of `pid` until it returns false; false when the
// thread list could not be read.
bool forEachThread(pid_t pid, bool (*visit)(int tid, void* data), void* data);

// snprintf is not async-signal-safe: paths are put together from fixed parts and numbers.
class PathText {
 public:
  PathText& add(const char* text);
  PathText& add(long number);
  const char* c_str() const { return text_; }

 private:
  char text_[128] = {};
  unsigned long used_ = 0;
};

}  // namespace ApmAnr::TaskStatus
