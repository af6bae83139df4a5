/*
 * Runs a Java scenario in a child process under the Android runtime and lets a test follow it from
 * outside. The constructor forks the child with stdout and stderr sent to two files; the wait
 * functions poll those files, and the free functions pick lines and numbers out of their text.
 * wait_exit() reaps the child and keeps its status, which tells the destructor whether there is
 * still a process to kill.
 */
#include "art_host.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace tarvo::art_host {

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string host_natives() { return ART_HOST_NATIVES; }
std::string heap_natives() { return ART_HEAP_NATIVES; }
std::string anr_library() { return ART_ANR_LIBRARY; }
std::string hprof_library() { return ART_HPROF_LIBRARY; }
std::string hook_library() { return ART_HOOK_LIBRARY; }

Runtime::Runtime(const std::string& scenario, const std::vector<std::string>& arguments, int api_level,
                 bool destroy_vm)
    : out_path_(dir_.file("stdout")), log_path_(dir_.file("stderr")) {
  std::string build_prop = dir_.file("build.prop");
  testing::write_file(build_prop, "ro.build.version.sdk=" + std::to_string(api_level) + "\n");
  // The stand-ins (and on arm64 the 7z.so fix) come before the Android libraries' folder.
  std::map<std::string, std::string> env = {
      {"LD_LIBRARY_PATH", std::string(ART_LIB_DIR) + ":" + ART_ANDROID_DIR},
      {"ANDROID_BUILD_PROP", build_prop},
      {"ANDROID_LOG_TAGS", "*:i"},
  };
  std::vector<std::string> argv = testing::emulator_prefix();
  // Under an emulator the variables go to the emulated program as -E options, so the emulator's
  // own environment stays as it was; without one the child sets them itself before execvp.
  for (const auto& [key, value] : env) {
    if (!argv.empty()) {
      argv.push_back("-E");
      argv.push_back(key + "=" + value);
    }
  }
  argv.push_back(ART_LAUNCHER);
  argv.push_back("--boot");
  argv.push_back(ART_BOOT);
  if (!destroy_vm) argv.push_back("--keep-vm");
  // "HeapScenarios.threeDumps" gives class HeapScenarios and method threeDumps; a name without a
  // dot is a method of Scenarios.
  size_t dot = scenario.find('.');
  argv.push_back("com/brennic/tarvo/testing/art/" + (dot == std::string::npos ? "Scenarios" : scenario.substr(0, dot)));
  argv.push_back(dot == std::string::npos ? scenario : scenario.substr(dot + 1));
  // "@/plain.hprof" becomes path("plain.hprof"); other arguments pass unchanged.
  for (const std::string& argument : arguments)
    argv.push_back(argument.rfind("@/", 0) == 0 ? path(argument.substr(2)) : argument);

  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (testing::emulator_prefix().empty())
      for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    // SIGQUIT must reach the runtime as on a device: unblocked and not ignored in the child.
    sigset_t none;
    // A signal mask and an ignored disposition both survive execvp, so whatever the test process
    // had set must be undone here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGQUIT, SIG_DFL);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only if execvp failed; wait_exit() then reports 127.
    _exit(127);
  }
}

// A status of 0 or more means the child was already reaped and its pid may belong to another
// process, so it must not be signalled.
Runtime::~Runtime() {
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Runtime::out() const { return testing::read_file(out_path_); }
std::string Runtime::log() const { return testing::read_file(log_path_); }

bool Runtime::wait_out(const std::string& prefix, int timeout_s) const {
  // The LL factor keeps the product out of int, which 3 seconds in nanoseconds would already
  // overflow.
  for (long long end = now_ns() + timeout_s * 1000000000LL; now_ns() < end; usleep(2000)) {
    for (const std::string& line : testing::split_lines(out()))
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

bool Runtime::wait_log(const std::string& needle, int timeout_s, int count) const {
  for (long long end = now_ns() + timeout_s * 1000000000LL; now_ns() < end; usleep(2000)) {
    if (count_lines(log(), needle) >= count) return true;
  }
  return false;
}

// An exit code is returned as it is, death by a signal as 128 plus its number (SIGKILL, 9, gives
// 137). The result is kept because a child can be reaped only once. On time-out, -1 leaves the
// child running, and the call may be repeated.
int Runtime::wait_exit(int timeout_s) {
  if (status_ >= 0) return status_;
  for (long long end = now_ns() + timeout_s * 1000000000LL; now_ns() < end; usleep(5000)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
  }
  return -1;
}

int count_lines(const std::string& text, const std::string& needle) {
  int count = 0;
  for (const std::string& line : testing::split_lines(text))
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

std::vector<long long> values_of(const std::string& text, const std::string& key) {
  std::vector<long long> values;
  // With "=" in the prefix, the key "trimmed" does not match a "trimmedNoWait=1" line.
  std::string prefix = key + "=";
  for (const std::string& line : testing::split_lines(text))
    if (line.compare(0, prefix.size(), prefix) == 0) values.push_back(atoll(line.c_str() + prefix.size()));
  return values;
}

long long value_of(const std::string& text, const std::string& key) {
  std::vector<long long> values = values_of(text, key);
  // The first match counts; a missing key and a printed -1 look the same.
  return values.empty() ? -1 : values.front();
}

double median(std::vector<long long> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // For 1, 2, 4, 9 this is (2 + 4) / 2.0 = 3; dividing by 2.0 keeps halves.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace tarvo::art_host
