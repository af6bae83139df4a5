// The engine's locks against what the host process does around a pass: a fork while a pass
// runs, replacements that enter the engine or the loader, and a library constructor that
// registers and refreshes while the loader's lock is held. Each case runs in a child of its
// own (the platform level is read once per process) and is a hang when the child outlives
// its time.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hook_test_support.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;
using Clock = std::chrono::steady_clock;

// Loader mode, and the memory-map walk of older platforms.
constexpr int kLevels[] = {30, 19};

// Runs `body` at platform level `level` in a child; the child's exit status, or kTimedOut.
int at_level(int level, const std::function<int()>& body, int timeout_s = 20) {
  return run_in_child([&] {
    tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(level));
    return body();
  }, timeout_s);
}

// A library loaded and closed again and again, until `stop`.
void churn(const std::atomic<bool>& stop, const char* file) {
  std::string path = fixture_path(file);
  while (!stop.load()) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle != nullptr) dlclose(handle);
  }
}

// --- fork -------------------------------------------------------------------------------------

// Children forked while another thread runs passes must be able to run passes of their own
// (and to ask the worker for one).
int fork_while_passes_run() {
  if (vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr) != 0)
    return 10;
  if (load_fixture("libvlfx_ld_gnu_now.so") == nullptr) return 11;
  std::atomic<bool> stop{false};
  std::thread passes([&] {
    while (!stop.load()) {
      vl_maps_invalidate();
      vorlap_refresh(0);
    }
  });
  int failures = 0;
  for (int i = 0; i < 20 && failures == 0; i++) {
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 137 * i));
    pid_t pid = fork();
    if (pid == 0) {
      alarm(30);  // a hang; a loaded machine (or a sanitizer) makes passes slow
      // qemu-user cannot start a thread in a child forked from a process with several: the
      // worker's pass is asked for natively only.
      bool emulated = !tarvo::testing::emulator_prefix().empty();
      int step = vorlap_refresh(0) != 0                    ? 1
                 : !emulated && vorlap_refresh(1) != 0     ? 2
                 : vorlap_block_refresh() != 0             ? 3
                 : vorlap_unblock_refresh() != 0           ? 4
                                                           : 0;
      vorlap_clear();
      _exit(step);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "child %d: %s %d\n", i, WIFEXITED(status) ? "exit" : "signal",
              WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      failures++;
    }
  }
  stop.store(true);
  passes.join();
  return failures == 0 ? 0 : 1;
}

TEST(LocksTest, AChildForkedDuringAPassRunsPassesOfItsOwn) {
  for (int level : kLevels) EXPECT_EQ(at_level(level, fork_while_passes_run, 60), 0) << "level " << level;
}

// --- replacements that enter the engine or the loader ----------------------------------------

using fopen_fn = FILE* (*)(const char*, const char*);
fopen_fn g_previous_fopen = nullptr;
std::atomic<int> g_reentry_calls{0};

FILE* fopen_that_refreshes(const char* path, const char* mode) {
  g_reentry_calls++;
  vorlap_refresh(0);
  return g_previous_fopen(path, mode);
}

FILE* fopen_that_asks_the_loader(const char* path, const char* mode) {
  g_reentry_calls++;
  Dl_info info;
  dladdr(reinterpret_cast<void*>(&fopen_that_asks_the_loader), &info);
  return g_previous_fopen(path, mode);
}

struct ReentryCase {
  const char* name;
  fopen_fn replacement;
};

// A replacement of a function every library imports, registered for every library: passes
// run (and read the memory map again) while another thread loads and closes a library.
int replacement_reenters(fopen_fn replacement) {
  if (vorlap_register(".*", "fopen", reinterpret_cast<void*>(replacement), reinterpret_cast<void**>(&g_previous_fopen)) != 0)
    return 10;
  if (vorlap_refresh(0) != 0) return 11;
  std::atomic<bool> stop{false};
  std::thread closer(churn, std::cref(stop), "libvlsym_full.so");
  auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until) {
    vl_maps_invalidate();
    vorlap_refresh(0);
  }
  stop.store(true);
  closer.join();
  // The program's own calls still reach the replacement, which may refresh from there.
  int before = g_reentry_calls.load();
  FILE* file = fopen("/proc/self/maps", "re");
  if (file == nullptr) return 12;
  fclose(file);
  return g_reentry_calls.load() > before ? 0 : 13;
}

TEST(LocksTest, AReplacementThatEntersTheEngineOrTheLoaderDoesNotHangAPass) {
  const ReentryCase cases[] = {{"refreshes", fopen_that_refreshes}, {"asks the loader", fopen_that_asks_the_loader}};
  for (const ReentryCase& c : cases)
    for (int level : kLevels)
      EXPECT_EQ(at_level(level, [&] { return replacement_reenters(c.replacement); }), 0)
          << c.name << ", level " << level;
}

// The engine's own imports never get a request: a pass runs on what it imports.
TEST(LocksTest, RequestsForEveryLibraryLeaveTheEngineAlone) {
  EXPECT_EQ(run_in_child([] {
    if (vorlap_register(".*", "fopen", reinterpret_cast<void*>(fopen_that_refreshes),
                        reinterpret_cast<void**>(&g_previous_fopen)) != 0 ||
        vorlap_refresh(0) != 0)
      return 10;
    g_reentry_calls = 0;
    vl_maps_invalidate();
    void* handle = load_fixture("libvlsym_full.so");
    if (handle == nullptr || vorlap_refresh(0) != 0) return 11;
    return g_reentry_calls.load() == 0 ? 0 : 12;
  }, 20), 0);
}

// --- a constructor that registers and refreshes ------------------------------------------------

int constructor_refreshes_while_passes_run() {
  std::atomic<bool> stop{false};
  // A pause between passes: a thread that takes the lock again at once could starve the
  // constructor's wait (under qemu it does), which is not the hang this is about.
  std::thread passes([&] {
    while (!stop.load()) {
      vorlap_refresh(0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::string path = fixture_path("libvlrefresh_ctor.so");
  int loaded = 0;
  auto until = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < until && loaded < 100) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) break;
    loaded++;
    dlclose(handle);
  }
  stop.store(true);
  passes.join();
  return loaded > 0 ? 0 : 1;
}

TEST(LocksTest, AConstructorMayRegisterAndRefreshWhilePassesRun) {
  for (int level : kLevels)
    EXPECT_EQ(at_level(level, constructor_refreshes_while_passes_run, 60), 0) << "level " << level;
}

}  // namespace
