// The abstract runtime strategy and the fork protocol every dump passes through.
#pragma once

#include <sys/types.h>

namespace tarvo::leak_monitor {

class HprofDumpImpl {
 public:
  virtual ~HprofDumpImpl() {}

  // Resolves the runtime functions; idempotent once it succeeded.
  virtual bool Initialize() = 0;
  // Stops the runtime's Java threads; false when nothing was suspended.
  virtual bool Suspend() = 0;
  // fork(); a strategy may hold a runtime lock around it.
  virtual pid_t Fork();
  // Lets the runtime's threads run again.
  virtual bool Resume() = 0;
  // Writes the hprof dump; runs in a child only. With `fd` -1 the runtime creates the file
  // `path`; otherwise it writes into `fd` (a copy of it), and `path` only names the dump in
  // its messages.
  virtual void DumpHeap(const char* path, int fd) = 0;

  // The strategy singleton for an API level: 29 and below (and -1), 30 to 34, 35 and up.
  static HprofDumpImpl* GetInstance(int api_level);

  // -1 when nothing was forked, 0 in the child, the child's pid in the parent (whose
  // runtime is then still suspended).
  pid_t SuspendAndFork();
  // Resumes the runtime, then waits for `pid`; true when the child ended by exiting, false
  // when a signal ended it. When the app has set SIGCHLD to SIG_IGN (or SA_NOCLDWAIT) the
  // kernel reaps the child itself and keeps no status: the wait still lasts until the child
  // has ended, and the result is false, since how it ended cannot be known.
  // With `exit_code`, also stores the child's exit code there (-1 when it is not known).
  bool ResumeAndWait(pid_t pid, int* exit_code = nullptr);
};

}  // namespace tarvo::leak_monitor
