// The SIGSEGV guard: faults while parsing a library are contained, and faults elsewhere
// reach the action that was installed before the engine's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

}  // namespace
