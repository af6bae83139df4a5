/*
 * Gives tests temporary directories, redirected output streams, a fake property file and a way to
 * run child programs. The scoped types change process-wide state (the environment, descriptors 1
 * and 2) in the constructor and undo it in the destructor, keeping their files in a TempDir member
 * that outlives the destructor body. Captured output goes through a file, which read_file loads
 * and split_lines cuts up for exact or wildcard matching.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace tarvo::testing {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in place, so it needs a writable
  // buffer, and templ then holds the real name.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/tarvo-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = templ;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stdout, "could not remove %s\n", path_.c_str());
}

ScopedBuildProp::ScopedBuildProp(const std::map<std::string, std::string>& props)
    : file_(dir_.file("build.prop")) {
  std::string text = "# written by the test\n";
  for (const auto& [key, value] : props) text += key + "=" + value + "\n";
  write_file(file_, text);
  setenv("ANDROID_BUILD_PROP", file_.c_str(), 1);
}

// Runs before dir_ is removed, so the variable never names a deleted file. It is unset, not put
// back to an earlier value.
ScopedBuildProp::~ScopedBuildProp() { unsetenv("ANDROID_BUILD_PROP"); }

StderrCapture::StderrCapture() {
  // Text still buffered belongs to the old destination and must leave before the descriptor is
  // switched.
  fflush(stderr);
  saved_fd_ = dup(STDERR_FILENO);
  int fd = open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  // The real stderr must be back before the captured text is printed, or that text would land in
  // the capture file again.
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  // Keep what was captured visible in the test's own output.
  std::string captured = text();
  if (!captured.empty()) fprintf(stderr, "%s", captured.c_str());
}

std::string StderrCapture::text() const {
  fflush(stderr);
  return read_file(dir_.file("stderr"));
}

StdoutCapture::StdoutCapture() {
  fflush(stdout);
  saved_fd_ = dup(STDOUT_FILENO);
  int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  dup2(fd, STDOUT_FILENO);
  close(fd);
}

StdoutCapture::~StdoutCapture() {
  fflush(stdout);
  dup2(saved_fd_, STDOUT_FILENO);
  close(saved_fd_);
  std::string captured = text();
  if (!captured.empty()) printf("%s", captured.c_str());
}

std::string StdoutCapture::text() const {
  fflush(stdout);
  return read_file(dir_.file("stdout"));
}

std::vector<std::string> StderrCapture::lines() const { return split_lines(text()); }

// The wanted line carries this process's pid, so a child's log line does not match, nor does a
// message containing a newline.
bool StderrCapture::has_log(char priority, const std::string& tag, const std::string& message) const {
  std::string wanted = log_line(priority, tag, message);
  for (const std::string& line : lines())
    if (line == wanted) return true;
  return false;
}

std::string log_line(char priority, const std::string& tag, const std::string& message, int pid) {
  return std::string(1, priority) + "/" + tag + "(" + std::to_string(pid ? pid : getpid()) + "): " + message;
}

std::vector<std::string> emulator_prefix() {
  std::vector<std::string> words;
  // Splits on whitespace, so one word of the prefix cannot itself contain a space.
  std::istringstream in(TARVO_TEST_EMULATOR);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

ProgramResult run_program(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, int timeout_s) {
  ProgramResult result;
  TempDir dir;
  std::string out_path = dir.file("output");
  std::vector<std::string> full = emulator_prefix();
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // These pointers refer to the strings in full, which must stay unchanged until execvp has used
  // them.
  for (std::string& arg : full) args.push_back(arg.data());
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    execvp(args[0], args.data());
    // Reached only if execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  int status = 0;
  // Polls about every 10 ms, counting only the sleeps. A timeout of 0 still checks once before
  // killing.
  for (int waited_ms = 0;; waited_ms += 10) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (waited_ms >= timeout_s * 1000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << argv[0] << " did not finish in " << timeout_s << " s";
      break;
    }
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
  }
  // Exit code 3 gives 3, while SIGKILL gives 128 + 9 = 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = read_file(out_path);
  return result;
}

// Greedy matching that backtracks only to the latest '*'. With "a*bc" and "abbc", the star first
// takes nothing, 'c' then fails against the second 'b', so the star takes one 'b' and "bc" matches
// the rest.
bool glob_match(const std::string& pattern, const std::string& text) {
  size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    // Tested before plain equality, so a '*' in the text cannot use up the wildcard as a literal.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      p++, t++;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

bool has_line_matching(const std::string& text, const std::string& pattern) {
  for (const std::string& line : split_lines(text))
    if (glob_match(pattern, line)) return true;
  return false;
}

// A file that cannot be opened yields an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
  // and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace tarvo::testing
