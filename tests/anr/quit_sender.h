// Another process that sends this one SIGQUIT on request, as the platform does when it
// declares an ANR. Start it before the Java VM and before initSignal: the process is then never
// inside fork() (which holds the C library's allocator locks) when a SIGQUIT arrives, since the
// SIGQUIT action starts a thread.
#pragma once

#include <sys/types.h>

namespace anr_test {

class QuitSender {
 public:
  QuitSender();
  ~QuitSender();
  QuitSender(const QuitSender&) = delete;
  QuitSender& operator=(const QuitSender&) = delete;

  // Has the other process send SIGQUIT; returns the CLOCK_MONOTONIC time (ns) at which it did.
  long long send();

 private:
  int requests_[2];
  int replies_[2];
  pid_t sender_;
};

}  // namespace anr_test
