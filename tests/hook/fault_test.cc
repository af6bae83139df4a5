// The fault guard: faults while parsing a library are contained, per thread, before and
// after start-up; faults elsewhere reach the action that was installed before the engine's,
// however often the engine starts and stops and whoever installs actions after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "hook_test_support.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

constexpr char kBroken[] = "libvlfx_ld_gnu_now.so";
constexpr char kHealthy[] = "libvlfx_lld_gnu_now.so";

size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Takes away access to the page that holds a library's dynamic section, as if its dynamic
// data pointed into unmapped memory; gives it back on destruction so the loader can unload.
class HiddenDynamic {
 public:
  explicit HiddenDynamic(const std::string& file) {
    LoadedImage image = find_image(file);
    EXPECT_TRUE(image.found);
    path_ = image.path;
    for (int i = 0; i < image.phnum; i++)
      if (image.phdr[i].p_type == PT_DYNAMIC) page_ = (image.bias + image.phdr[i].p_vaddr) & ~(page() - 1);
    const char* perms = nullptr;
    EXPECT_EQ(vl_maps_query(page_, nullptr, nullptr, &perms, nullptr, nullptr), 1);
    prot_ = (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0);
    EXPECT_NE(page_, image.start) << "the header must stay readable";
    EXPECT_EQ(mprotect(reinterpret_cast<void*>(page_), page(), PROT_NONE), 0);
  }
  ~HiddenDynamic() { mprotect(reinterpret_cast<void*>(page_), page(), prot_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  uintptr_t page_ = 0;
  int prot_ = PROT_READ;
};

TEST(FaultGuardTest, LibraryWithUnreadableDynamicDataIsSkipped) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  load_fixture(kBroken);
  void* healthy = load_fixture(kHealthy);
  ASSERT_EQ(vorlap_register("libvlfx_l.*_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr),
            0);
  HiddenDynamic hidden(kBroken);
  EngineLog log;
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_TRUE(log.has('W', "vorlap", "catch SIGSEGV when init or hook: " + hidden.path())) << log.text();
  EXPECT_TRUE(log.has('I', "vorlap", "map refreshed"));
  EXPECT_EQ(symbol<binary_fn>(healthy, "vlfx_call_add")(1, 1), 1002);

  void* handle = vorlap_elf_open(kBroken);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(vorlap_got_hook_symbol(handle, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr),
            VL_RESULT_FAULT);
  vorlap_elf_close(handle);
}

// --- faults outside guarded sections ---------------------------------------------------------

std::atomic<int> g_previous_calls{0};
std::atomic<uintptr_t> g_fault_addr{0};

// The handler an app (or a crash reporter) installed before the engine: it records the
// fault and repairs the page so the faulting store can complete.
void previous_handler(int, siginfo_t* info, void*) {
  g_previous_calls++;
  uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
  g_fault_addr = addr;
  mprotect(reinterpret_cast<void*>(addr & ~(page() - 1)), page(), PROT_READ | PROT_WRITE);
}

void install_previous_handler() {
  struct sigaction action = {};
  action.sa_sigaction = previous_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &action, nullptr), 0);
}

volatile char* inaccessible_page() {
  return static_cast<volatile char*>(mmap(nullptr, page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

TEST(FaultGuardTest, FaultOutsideAGuardedSectionReachesThePreviousHandler) {
  install_previous_handler();
  ASSERT_EQ(vorlap_refresh(0), 0);
  struct sigaction current;
  sigaction(SIGSEGV, nullptr, &current);
  ASSERT_NE(current.sa_sigaction, previous_handler);  // the engine's handler is in force

  volatile char* target = inaccessible_page();
  target[5] = 42;
  EXPECT_EQ(target[5], 42);
  EXPECT_EQ(g_previous_calls.load(), 1);
  EXPECT_EQ(g_fault_addr.load(), reinterpret_cast<uintptr_t>(target) + 5);
  sigaction(SIGSEGV, nullptr, &current);
  EXPECT_EQ(current.sa_sigaction, previous_handler);
}

// While a pass runs a guarded section (held in a log write to a full pipe), a fault on
// another thread must not be resumed inside that section.
TEST(FaultGuardTest, FaultOnAnotherThreadIsNotRedirectedIntoTheSection) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  install_previous_handler();
  ASSERT_EQ(vorlap_refresh(0), 0);  // start-up: the engine's handler is in force
  // A page of data slots without its file: their protection query fails, and the first
  // error message is written inside the guarded section.
  void* broken = load_fixture(kBroken);
  AnonymousPage page(reinterpret_cast<uintptr_t>(symbol<binary_fn const* (*)()>(broken, "vlfx_table_address")()));
  ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_mul", reinterpret_cast<void*>(replacement_mul), nullptr),
            0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
  std::string filler(4096, 'x');
  while (write(pipe_fds[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(pipe_fds[1], F_SETFL, 0);
  int saved_stderr = dup(STDERR_FILENO);
  dup2(pipe_fds[1], STDERR_FILENO);
  enable_log = 1;
  vl_log_priority = 6;

  std::thread pass([] { vorlap_refresh(0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pass is blocked writing
  volatile char* target = inaccessible_page();
  target[1] = 7;  // must reach previous_handler on this thread
  int calls = g_previous_calls.load();

  std::string drained;
  std::thread drain([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) drained.append(buffer, static_cast<size_t>(n));
  });
  pass.join();
  enable_log = 0;
  dup2(saved_stderr, STDERR_FILENO);
  close(pipe_fds[1]);
  drain.join();
  close(pipe_fds[0]);

  EXPECT_EQ(calls, 1);
  EXPECT_EQ(target[1], 7);
  // The section went on after the blocked message instead of being resumed in its fault branch.
  EXPECT_NE(drained.find("get addr prot failed. ret: 1009"), std::string::npos);
  EXPECT_NE(drained.find("replace function failed: vlfx_mul at "), std::string::npos);
  EXPECT_EQ(drained.find("catch SIGSEGV"), std::string::npos);
}

// --- the app's crash handler stays reachable (child processes) ----------------------------

constexpr int kReachedApp = 42;

// Bumped by a child for each thing that went wrong before its crash; the app's handler
// reports it in the exit code.
std::atomic<int> g_mishaps{0};

// The app's crash handler, installed before the engine's, on the alternate stack when the
// thread has one: it ends the child.
void app_crash_handler(int, siginfo_t*, void*) { _exit(kReachedApp + g_mishaps.load()); }

bool install_app_crash_handler(int signo) {
  struct sigaction action = {};
  action.sa_sigaction = app_crash_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(signo, &action, nullptr) == 0;
}

bool current_action_is(int signo, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction current;
  return sigaction(signo, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == handler;
}

void fault_outside_any_section() {
  volatile char* target = inaccessible_page();
  target[3] = 1;
}

TEST(StartUpTest, ThousandsOfClearRefreshCyclesLeaveTheAppCrashHandlerReachable) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  int status = run_in_child([] {
    if (!install_app_crash_handler(SIGSEGV)) return 2;
    for (int i = 0; i < 2000; i++) {
      if (vorlap_refresh(0) != 0) g_mishaps++;
      vorlap_clear();
    }
    if (vorlap_refresh(0) != 0) g_mishaps++;
    fault_outside_any_section();
    return 3;
  }, 40);
  EXPECT_EQ(status, kReachedApp);
}

// Start-up that cannot complete (no thread key left in the process) leaves nothing of
// itself behind, and succeeds after a clear once keys are free again.
TEST(StartUpTest, FailedStartUpLeavesTheSignalActionsAsTheyWere) {
  int status = run_in_child([] {
    if (!install_app_crash_handler(SIGSEGV) || !install_app_crash_handler(SIGBUS)) return 2;
    {
      tarvo::testing::AllThreadKeysTaken taken;
      if (vorlap_refresh(0) != VL_RESULT_FAILED) return 10;
      if (!current_action_is(SIGSEGV, app_crash_handler) || !current_action_is(SIGBUS, app_crash_handler)) return 11;
    }
    vorlap_clear();
    if (vorlap_refresh(0) != 0) return 12;
    if (current_action_is(SIGSEGV, app_crash_handler)) return 13;
    fault_outside_any_section();
    return 14;
  });
  EXPECT_EQ(status, kReachedApp);
}

// A crash reporter initialised after the engine, that keeps the engine's action and hands
// on what it does not handle.
struct sigaction g_below_chainer;
void chaining_handler(int signo, siginfo_t* info, void* context) {
  g_mishaps--;
  if ((g_below_chainer.sa_flags & SA_SIGINFO) != 0)
    g_below_chainer.sa_sigaction(signo, info, context);
  else if (g_below_chainer.sa_handler != SIG_DFL && g_below_chainer.sa_handler != SIG_IGN)
    g_below_chainer.sa_handler(signo);
  else
    signal(signo, SIG_DFL);
}

bool install_chaining_handler() {
  struct sigaction action = {};
  action.sa_sigaction = chaining_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(SIGSEGV, &action, &g_below_chainer) == 0;
}

TEST(SignalChainTest, ClearLeavesAnActionInstalledAfterTheEngines) {
  ASSERT_EQ(vorlap_refresh(0), 0);
  install_previous_handler();
  vorlap_clear();
  struct sigaction current;
  sigaction(SIGSEGV, nullptr, &current);
  EXPECT_EQ(current.sa_sigaction, previous_handler);
}

// The app's handler, then the engine's, then a chaining reporter: after a clear and a new
// start-up a fault in a guarded section still ends in the section (through the reporter),
// and a crash still passes through the reporter to the app's handler, once.
TEST(SignalChainTest, CrashPassesThroughALaterChainingHandlerAfterClearAndStartUp) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  int status = run_in_child([] {
    load_fixture(kBroken);
    if (!install_app_crash_handler(SIGSEGV)) return 2;
    if (vorlap_refresh(0) != 0) return 10;
    if (!install_chaining_handler()) return 2;
    vorlap_clear();
    if (vorlap_refresh(0) != 0) return 11;
    if (!current_action_is(SIGSEGV, chaining_handler)) return 12;

    HiddenDynamic hidden(kBroken);
    void* handle = vorlap_elf_open(kBroken);
    g_mishaps = 1;  // until the reporter has seen the fault
    if (vorlap_got_hook_symbol(handle, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr) !=
        VL_RESULT_FAULT)
      return 13;
    if (g_mishaps != 0) return 14;

    g_mishaps = 1;
    fault_outside_any_section();
    return 15;
  });
  EXPECT_EQ(status, kReachedApp);
}

// Faults of either guarded signal outside any section: the engine's action hands them back.
struct OutsideFaultCase {
  const char* name;
  int signo;
  void (*raise_fault)(const tarvo::testing::TempDir& dir);
};

// Reads a page of a file that was truncated after it was mapped.
void read_truncated_mapping(const tarvo::testing::TempDir& dir) {
  std::string file = dir.file("bus");
  tarvo::testing::write_file(file, std::string(page(), 'b'));
  int fd = open(file.c_str(), O_RDONLY);
  auto* mapped = static_cast<volatile char*>(mmap(nullptr, page(), PROT_READ, MAP_PRIVATE, fd, 0));
  close(fd);
  if (mapped == MAP_FAILED || truncate(file.c_str(), 0) != 0) return;
  (void)mapped[1];
}

const OutsideFaultCase kOutsideFaultCases[] = {
    {"SIGSEGV", SIGSEGV, [](const tarvo::testing::TempDir&) { fault_outside_any_section(); }},
    {"SIGBUS", SIGBUS, read_truncated_mapping},
};

TEST(SignalChainTest, FaultsOutsideAnySectionReachTheAppHandler) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  for (const auto& c : kOutsideFaultCases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir dir;
    int status = run_in_child([&c, &dir] {
      if (!install_app_crash_handler(c.signo)) return 2;
      if (vorlap_refresh(0) != 0) return 10;
      if (current_action_is(c.signo, app_crash_handler)) return 11;  // the engine's is in force
      c.raise_fault(dir);
      return 12;
    });
    EXPECT_EQ(status, kReachedApp);
  }
}

__attribute__((noinline)) int overflow_stack(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth == -1) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

TEST(SignalChainTest, StackOverflowReachesTheAppHandlerOnItsAlternateStack) {
  int status = run_in_child([] {
    static char alternate[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    if (sigaltstack(&stack, nullptr) != 0 || !install_app_crash_handler(SIGSEGV)) return 2;
    if (vorlap_refresh(0) != 0) return 10;
    return overflow_stack(0);
  });
  EXPECT_EQ(status, kReachedApp);
}

// --- SIGBUS: a library file truncated on disk while mapped ---------------------------------

constexpr char kTruncated[] = "libvltrunc_gnu_now.so";

// Loads a copy of a fixture and truncates the copy's file: its pages that were never
// written raise SIGBUS when read.
void* load_truncated_copy(const tarvo::testing::TempDir& dir) {
  std::string copy = dir.file(kTruncated);
  tarvo::testing::write_file(copy, tarvo::testing::read_file(fixture_path(kBroken)));
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr || truncate(copy.c_str(), 0) != 0) return nullptr;
  return handle;
}

struct TruncatedCase {
  const char* name;
  int (*run)();  // 0 when the engine reported the library and went on
};

const TruncatedCase kTruncatedCases[] = {
    {"a pass skips it and hooks the others",
     [] {
       void* healthy = dlopen(fixture_path(kHealthy).c_str(), RTLD_NOW | RTLD_NOLOAD);
       if (vorlap_register("_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr) != 0)
         return 2;
       if (vorlap_refresh(0) != 0) return 10;
       return symbol<binary_fn>(healthy, "vlfx_call_add")(1, 1) == 1002 ? 0 : 11;
     }},
    {"elf_open finds no usable library",
     [] { return vorlap_elf_open(kTruncated) == nullptr ? 0 : 10; }},
};

TEST(FaultGuardTest, TruncatedLibraryFileIsReportedNotFatal) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  for (const auto& c : kTruncatedCases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir dir;
    int status = run_in_child([&c, &dir] {
      // Loaded first: the loader reads the names of loaded libraries when it loads another.
      load_fixture(kHealthy);
      if (load_truncated_copy(dir) == nullptr) return 3;
      int result = c.run();
      _exit(result);  // the truncated library must not be unloaded or finalised
    });
    EXPECT_EQ(status, 0);
  }
}

// --- guarded sections are per thread, and guard before the first refresh -----------------

TEST(FaultGuardTest, HandleHookIsGuardedBeforeTheFirstRefresh) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  int status = run_in_child([] {
    load_fixture(kBroken);
    HiddenDynamic hidden(kBroken);
    void* handle = vorlap_elf_open(kBroken);
    if (handle == nullptr) return 10;
    return vorlap_got_hook_symbol(handle, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr) ==
                   VL_RESULT_FAULT
               ? 0
               : 11;
  });
  EXPECT_EQ(status, 0);
}

// Points stderr at a full pipe: the next log line blocks its writer until release().
class BlockingStderr {
 public:
  BlockingStderr() {
    if (pipe(fds_) != 0) return;
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'x');
    while (write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    fcntl(fds_[1], F_SETFL, 0);
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
  }
  // Gives stderr back and drains the pipe until every writer is done.
  void release() {
    dup2(saved_, STDERR_FILENO);
    close(fds_[1]);
    char buffer[65536];
    while (read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    close(fds_[0]);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

bool thread_is_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'S';
}

// Thread A enters a guarded section and is held inside it (in a log write) before it faults;
// meanwhile this thread runs a whole guarded section of its own. A's fault must still end
// in A's own fault branch.
TEST(FaultGuardTest, SectionsOnTwoThreadsEachKeepTheirOwnGuard) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  int status = run_in_child([] {
    load_fixture(kBroken);
    load_fixture(kHealthy);
    HiddenDynamic hidden(kBroken);
    void* broken = vorlap_elf_open(kBroken);
    void* healthy = vorlap_elf_open(kHealthy);
    if (broken == nullptr || healthy == nullptr) return 2;

    BlockingStderr blocker;
    enable_log = 1;
    vl_log_priority = 3;
    std::atomic<pid_t> a_tid{0};
    std::atomic<int> broken_result{-1};
    std::thread a([&] {
      a_tid = static_cast<pid_t>(syscall(SYS_gettid));
      broken_result = vorlap_got_hook_symbol(broken, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((a_tid == 0 || !thread_is_sleeping(a_tid)) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    enable_log = 0;
    int healthy_result = vorlap_got_hook_symbol(healthy, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr);
    blocker.release();
    a.join();
    if (healthy_result != 0) return 10;
    return broken_result == VL_RESULT_FAULT ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
