// Helpers shared by every test program: temporary files, system properties, captured
// platform log output, child programs of the target architecture and used-up thread keys.
#pragma once

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

namespace tarvo::testing {

// Takes every thread-specific key that is left, and gives them back when it goes.
class AllThreadKeysTaken {
 public:
  AllThreadKeysTaken() {
    pthread_key_t key;
    while (pthread_key_create(&key, nullptr) == 0) keys_.push_back(key);
  }
  ~AllThreadKeysTaken() {
    for (pthread_key_t key : keys_) pthread_key_delete(key);
  }
  const std::vector<pthread_key_t>& keys() const { return keys_; }

 private:
  std::vector<pthread_key_t> keys_;
};

// A fresh directory under $TMPDIR, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes __system_property_get see exactly `props` for as long as the object lives, through a
// build.prop file named by ANDROID_BUILD_PROP (read on every lookup by the host platform layer).
class ScopedBuildProp {
 public:
  explicit ScopedBuildProp(const std::map<std::string, std::string>& props);
  ~ScopedBuildProp();
  ScopedBuildProp(const ScopedBuildProp&) = delete;
  ScopedBuildProp& operator=(const ScopedBuildProp&) = delete;
  const std::string& path() const { return file_; }

 private:
  TempDir dir_;
  std::string file_;
};

// Sets "ro.build.version.sdk" for this process (and the children it starts).
inline std::map<std::string, std::string> api_level(int level) {
  return {{"ro.build.version.sdk", std::to_string(level)}};
}

// Collects what this process writes to stderr (the host platform log included) while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far, still capturing.
  std::string text() const;
  std::vector<std::string> lines() const;
  // True when some line is exactly the brief-format log line "P/tag(pid): message" of this process.
  bool has_log(char priority, const std::string& tag, const std::string& message) const;

 private:
  TempDir dir_;
  int saved_fd_ = -1;
};

// Collects what this process writes to stdout (where the JVM's own warnings go) while alive,
// and passes it on when it goes.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Everything written so far, still capturing.
  std::string text() const;

 private:
  TempDir dir_;
  int saved_fd_ = -1;
};

// Formats one line as the host platform log writes it for process `pid` (0: this process).
std::string log_line(char priority, const std::string& tag, const std::string& message, int pid = 0);

struct ProgramResult {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string output;    // stdout and stderr, interleaved
};

// Runs a program of the target architecture (through the emulator in cross builds) with
// extra environment entries, waits at most `timeout_s` seconds (then kills it: status 128+9).
ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {}, int timeout_s = 60);

// argv prefix that starts a program of the target architecture: empty for native builds.
std::vector<std::string> emulator_prefix();

// True when `text` matches `pattern`, in which '*' stands for any run of characters.
bool glob_match(const std::string& pattern, const std::string& text);
// True when some line of `text` matches `pattern` as glob_match does.
bool has_line_matching(const std::string& text, const std::string& pattern);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::vector<std::string> split_lines(const std::string& text);
bool file_exists(const std::string& path);

}  // namespace tarvo::testing
