// Shared pieces of the hook engine tests: fixture libraries, the functions they import from
// this program, replacements that count their calls, and facts about loaded images.
#pragma once

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <functional>
#include <string>

#include "test_support.h"

extern "C" {
// Imported by the fixture libraries and resolved against this program.
int vlfx_add(int a, int b);
int vlfx_mul(int a, int b);
int vlsym_imported(int v);
int vlexp_imported(void);
}

namespace hook_testing {

using binary_fn = int (*)(int, int);

std::string fixture_path(const std::string& file);

// dlopen of a fixture (RTLD_NOW); fails the test when it cannot be loaded.
void* load_fixture(const std::string& file);

template <typename Fn>
Fn symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

// Replacements: each counts its calls and marks its result with 1000 (add) or 2000 (mul).
extern std::atomic<int> replacement_add_calls;
extern std::atomic<int> replacement_mul_calls;
int replacement_add(int a, int b);
int replacement_mul(int a, int b);
int other_replacement_add(int a, int b);  // +5000, for duplicates and ordering

// What the loader reports for the image whose path ends with `suffix`.
struct LoadedImage {
  bool found = false;
  std::string path;
  uintptr_t bias = 0;
  const ElfW(Phdr)* phdr = nullptr;
  uint16_t phnum = 0;
  uintptr_t start = 0;  // lowest loaded address
  uintptr_t end = 0;    // end of the highest loadable segment
};
LoadedImage find_image(const std::string& suffix);

// Puts anonymous memory with the same bytes and protection in place of the page that holds
// `addr` (of a file-backed library mapping), so that the memory map shows no file there and
// no slot in it can be written; put_back() maps the file there again, keeping the bytes.
class AnonymousPage {
 public:
  explicit AnonymousPage(uintptr_t addr);
  void put_back();

 private:
  void replace(int fd, off_t offset, int flags);
  char* page_ = nullptr;
  size_t size_ = 0;
  int prot_ = 0;
  std::string path_;
  off_t offset_ = 0;
};

// Turns the engine's logging on (every priority) while alive, and captures it.
class EngineLog {
 public:
  EngineLog();
  ~EngineLog();
  bool has(char priority, const std::string& tag, const std::string& message) const {
    return capture_.has_log(priority, tag, message);
  }
  std::string text() const { return capture_.text(); }

 private:
  tarvo::testing::StderrCapture capture_;
};

// Runs `body` in a forked child and returns how the child ended: body's result as its exit
// code, 128 + the signal that ended it, or kTimedOut when it had to be killed after
// `timeout_s` seconds (a hang). The child never returns into the test.
constexpr int kTimedOut = -1;
int run_in_child(const std::function<int()>& body, int timeout_s = 60);

}  // namespace hook_testing
