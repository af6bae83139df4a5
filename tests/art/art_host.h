// Starting the real runtime (art_launcher) from a test: a process of the target architecture
// (through the emulator in cross builds) whose stdout and stderr go to files the test reads
// while it runs, so that it can wait for a line, signal the process and wait for another.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace tarvo::art_host {

class Runtime {
 public:
  // Starts `Scenarios.<scenario>(arguments)` (or `<Class>.<method>` of the same package when
  // `scenario` is written so) in a runtime with "ro.build.version.sdk" at
  // `api_level`. An argument "@/<name>" stands for path(<name>). With `destroy_vm` the
  // launcher ends with the runtime's DestroyJavaVM, else it returns from main with the
  // runtime running.
  Runtime(const std::string& scenario, const std::vector<std::string>& arguments, int api_level,
          bool destroy_vm = false);
  ~Runtime();  // kills the process if it still runs
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // what the scenario printed
  std::string log() const;  // the runtime's log (stderr)
  // Waits until the stdout holds a line starting with `prefix` (false after `timeout_s`).
  bool wait_out(const std::string& prefix, int timeout_s) const;
  // Waits until the log holds a line containing `needle` `count` times.
  bool wait_log(const std::string& needle, int timeout_s, int count = 1) const;
  // Waits for the process to end: its exit code, 128 + signal, or -1 after `timeout_s`.
  int wait_exit(int timeout_s);
  // A file in the run's own temporary folder.
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  testing::TempDir dir_;
  std::string out_path_, log_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Lines of `text` that contain `needle`.
int count_lines(const std::string& text, const std::string& needle);
// The number after "<key>=" on the first line starting with it, or -1.
long long value_of(const std::string& text, const std::string& key);
// Every number after "<key>=" on lines starting with it.
std::vector<long long> values_of(const std::string& text, const std::string& key);
// Monotonic clock in nanoseconds (the same clock the scenarios report).
long long now_ns();
// The median of timings or sizes measured over several rounds (0 for none), for the benchmarks.
double median(std::vector<long long> values);
// Paths the scenarios load.
std::string host_natives();
std::string heap_natives();
std::string anr_library();
std::string hprof_library();
std::string hook_library();

}  // namespace tarvo::art_host
