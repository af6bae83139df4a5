// Finding the runtime's "Signal Catcher" thread and handing it SIGQUIT. Only system calls and
// fixed buffers on the stack: this runs on the ANR worker and inside the SIGQUIT action.
#pragma once

#include <sys/types.h>

#include "support.h"

namespace ApmAnr::SignalCatcher {

// The runtime's signal thread of this process: the one found last time while its name still
// says "Signal Catcher", else a scan of every thread (the namesake whose blocked set is the
// runtime's waiting set, or the first namesake listed); -1 when there is none.
int find();

// Sends SIGQUIT to the runtime's signal thread; with none, nothing is sent.
void forwardQuit();

// Forgets the thread found last time, so that the next find() scans again.
void forget();

// The signal thread as one caller (the ANR worker) found it last. Its comm file stays open,
// so one read tells whether that very thread still runs under the name: a thread that ended
// reads as an error even when a new thread got its id. Not for use by two threads at once.
class Tracker {
 public:
  int find(pid_t pid);
  // Whether the thread found last has a SIGQUIT pending that it has not taken yet (qemu-user
  // shows none: it keeps the guest's pending signals itself, and merges them as the kernel does).
  bool hasPending() const;
  // Sends the thread SIGQUIT unless it has one pending, which the kernel would merge this one
  // into; true when sent. `beforeSend`, when given, runs just before the signal goes.
  bool forwardUnlessPending(void (*beforeSend)() = nullptr);

 private:
  bool stillNamed() const;
  int tid_ = 0;
  ScopedFileDescriptor comm_;
};

}  // namespace ApmAnr::SignalCatcher
