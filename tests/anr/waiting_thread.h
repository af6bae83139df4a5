// Threads that stand for the runtime's signal thread in native tests: named as asked, with a
// chosen blocked set, waiting for SIGQUIT and counting what arrives.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace anr_test {

class WaitingThread {
 public:
  // Blocks exactly `blocked` and waits for `waited` (SIGQUIT is always among them).
  WaitingThread(const std::string& name, const std::vector<int>& blocked, const std::vector<int>& waited);
  ~WaitingThread();
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;

  pid_t tid() const { return tid_; }
  // From now on each SIGQUIT taken is followed by `ms` of work, as the runtime's report takes
  // time: SIGQUITs sent meanwhile wait in the kernel, which keeps one.
  void setReportTime(int ms);
  int received();
  // Waits until nothing has been taken for `quiet_ms` (at most `timeout_ms`); the count then.
  int receivedOnceQuiet(int quiet_ms, int timeout_ms);
  bool waitReceived(int count, int timeout_ms);
  siginfo_t lastInfo();

 private:
  static void* run(void* self);
  void loop();

  std::string name_;
  sigset_t blocked_;
  sigset_t waited_;
  pthread_t thread_;
  pid_t tid_ = 0;
  bool stopping_ = false;
  int received_ = 0;
  int report_ms_ = 0;
  siginfo_t last_{};
  std::mutex lock_;
  std::condition_variable changed_;
};

// A stand-in for the runtime's Signal Catcher with the runtime's own set while it waits:
// SIGPIPE, SIGQUIT and SIGUSR1 blocked, the last two waited for.
std::unique_ptr<WaitingThread> runtime_catcher(const std::string& name = "Signal Catcher");
// What the kernel hands the action for a SIGQUIT that `sender` sent.
siginfo_t sigquit_from(pid_t sender);

// The "SigBlk" value the kernel shows for a thread of this process (0 when unreadable).
unsigned long blocked_signals_of(pid_t tid);
// The signals pending for that thread alone ("SigPnd"; qemu-user shows none).
unsigned long pending_signals_of(pid_t tid);
// Thread ids of this process in the order /proc lists them.
std::vector<pid_t> listed_threads();
// Waits until every thread of this process is one of `known`; false on time-out.
bool wait_for_threads_to_end(const std::vector<pid_t>& known, int timeout_ms);
// "tid:name" of each thread, for failure messages.
std::string describe_threads();
// Blocks `signals` in the calling thread.
void block_signals(const std::vector<int>& signals);

}  // namespace anr_test
