#include "waiting_thread.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace anr_test {
namespace {

sigset_t setOf(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

}  // namespace

WaitingThread::WaitingThread(const std::string& name, const std::vector<int>& blocked, const std::vector<int>& waited)
    : name_(name), blocked_(setOf(blocked)), waited_(setOf(waited)) {
  // The destructor wakes the thread with SIGQUIT, so it is waited for even when not asked for.
  // `blocked` must hold it too, since sigwaitinfo() needs its signals blocked.
  sigaddset(&waited_, SIGQUIT);
  pthread_create(&thread_, nullptr, run, this);
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return tid_ != 0; });
}

WaitingThread::~WaitingThread() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  // The flag has to be set first: otherwise loop() could count this signal as a received one, wait
  // again and leave the join hanging.
  syscall(SYS_tgkill, getpid(), tid_, SIGQUIT);
  pthread_join(thread_, nullptr);
}

void* WaitingThread::run(void* self) {
  static_cast<WaitingThread*>(self)->loop();
  return nullptr;
}

void WaitingThread::loop() {
  pthread_sigmask(SIG_SETMASK, &blocked_, nullptr);
  pthread_setname_np(pthread_self(), name_.c_str());
  {
    std::lock_guard<std::mutex> guard(lock_);
    tid_ = gettid();
  }
  changed_.notify_all();
  for (;;) {
    siginfo_t info;
    if (sigwaitinfo(&waited_, &info) < 0) continue;
    int report_ms;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      received_++;
      last_ = info;
      report_ms = report_ms_;
      changed_.notify_all();
    }
    if (report_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(report_ms));
  }
}

void WaitingThread::setReportTime(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  report_ms_ = ms;
}

int WaitingThread::receivedOnceQuiet(int quiet_ms, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    int seen = received_;
    bool changed = changed_.wait_for(guard, std::chrono::milliseconds(quiet_ms), [&] { return received_ != seen; });
    if (!changed || std::chrono::steady_clock::now() >= deadline) return received_;
  }
}

int WaitingThread::received() {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

siginfo_t WaitingThread::lastInfo() {
  std::lock_guard<std::mutex> guard(lock_);
  return last_;
}

bool WaitingThread::waitReceived(int count, int timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return received_ >= count; });
}

namespace {

unsigned long status_mask(pid_t tid, const std::string& field) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return strtoul(line.c_str() + field.size(), nullptr, 16);
  }
  return 0;
}

}  // namespace

unsigned long blocked_signals_of(pid_t tid) { return status_mask(tid, "SigBlk:"); }

unsigned long pending_signals_of(pid_t tid) { return status_mask(tid, "SigPnd:"); }

std::vector<pid_t> listed_threads() {
  std::vector<pid_t> tids;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = dir ? readdir(dir) : nullptr) {
    // The entries "." and ".." give 0 and are skipped.
    if (atoi(entry->d_name) > 0) tids.push_back(atoi(entry->d_name));
  }
  if (dir) closedir(dir);
  return tids;
}

bool wait_for_threads_to_end(const std::vector<pid_t>& known, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto only_known = [&] {
    for (pid_t tid : listed_threads()) {
      if (std::find(known.begin(), known.end(), tid) == known.end()) return false;
    }
    return true;
  };
  while (!only_known()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string describe_threads() {
  std::string text;
  for (pid_t tid : listed_threads()) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    text += std::to_string(tid) + ":" + name + " ";
  }
  return text;
}

void block_signals(const std::vector<int>& signals) {
  // Adds to the mask already set, and threads created later inherit it.
  sigset_t set = setOf(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::unique_ptr<WaitingThread> runtime_catcher(const std::string& name) {
  return std::make_unique<WaitingThread>(name, std::vector<int>{SIGPIPE, SIGQUIT, SIGUSR1},
                                         std::vector<int>{SIGQUIT, SIGUSR1});
}

siginfo_t sigquit_from(pid_t sender) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGQUIT;
  info.si_pid = sender;
  return info;
}

}  // namespace anr_test
