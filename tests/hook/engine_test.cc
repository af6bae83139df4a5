// The refresh engine on real fixture libraries: groups and ignores, ordering, duplicates,
// clearing, one hooking per load address, the worker, blocking and one-library hooking.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hook_test_support.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

constexpr char kFixture[] = "libvlfx_ld_gnu_now.so";
constexpr char kPattern[] = "libvlfx_ld_gnu_now\\.so$";
constexpr char kOther[] = "libvlfx_lld_gnu_now.so";

template <int Tag>
int tagged_add(int a, int b) {
  return Tag * 10000 + a + b;
}

void* fn(binary_fn f) { return reinterpret_cast<void*>(f); }
void** out(binary_fn* f) { return reinterpret_cast<void**>(f); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = load_fixture(kFixture);
    ASSERT_NE(handle_, nullptr);
    call_add_ = symbol<binary_fn>(handle_, "vlfx_call_add");
    call_mul_ = symbol<binary_fn>(handle_, "vlfx_call_mul");
  }

  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
  void* handle_ = nullptr;
  binary_fn call_add_ = nullptr;
  binary_fn call_mul_ = nullptr;
};

struct IgnoreCase {
  const char* name;
  const char* ignore_pattern;
  const char* ignore_symbol;
  bool add_hooked;
  bool mul_hooked;
};

TEST_F(EngineTest, IgnoreRequestsWithdrawLibrariesOrSymbols) {
  const IgnoreCase cases[] = {
      {"every symbol", kPattern, nullptr, false, false},
      {"one symbol", kPattern, "vlfx_add", false, true},
      {"other library", "libnothing\\.so$", nullptr, true, true},
      {"other symbol", kPattern, "vlfx_sub", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
    ASSERT_EQ(vorlap_register(kPattern, "vlfx_mul", fn(replacement_mul), nullptr), 0);
    ASSERT_EQ(vorlap_ignore(c.ignore_pattern, c.ignore_symbol), 0);
    ASSERT_EQ(vorlap_refresh(0), 0);
    EXPECT_EQ(call_add_(1, 1), c.add_hooked ? 1002 : 2);
    EXPECT_EQ(call_mul_(2, 2), c.mul_hooked ? 2004 : 4);
    // Undo for the next case: put the originals back through a numbered group, then clear.
    vorlap_clear();
    void* h = vorlap_elf_open(kFixture);
    vorlap_got_hook_symbol(h, "vlfx_add", fn(vlfx_add), nullptr);
    vorlap_got_hook_symbol(h, "vlfx_mul", fn(vlfx_mul), nullptr);
    vorlap_elf_close(h);
  }
}

TEST_F(EngineTest, DefaultIgnoresDoNotReachNumberedGroups) {
  ASSERT_EQ(vorlap_ignore(kPattern, nullptr), 0);
  ASSERT_EQ(vorlap_grouped_register(18, kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_grouped_ignore(4, kPattern, "vlfx_add"), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

TEST_F(EngineTest, GroupsApplyInOrderDefaultThenAscendingNumbers) {
  binary_fn previous[4] = {};
  ASSERT_EQ(vorlap_grouped_register(18, kPattern, "vlfx_add", fn(tagged_add<4>), out(&previous[3])), 0);
  ASSERT_EQ(vorlap_grouped_register(5, kPattern, "vlfx_add", fn(tagged_add<3>), out(&previous[2])), 0);
  ASSERT_EQ(vorlap_grouped_register(-3, kPattern, "vlfx_add", fn(tagged_add<2>), out(&previous[1])), 0);
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(tagged_add<1>), out(&previous[0])), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(previous[0], &vlfx_add);
  EXPECT_EQ(previous[1], &tagged_add<1>);
  EXPECT_EQ(previous[2], &tagged_add<2>);
  EXPECT_EQ(previous[3], &tagged_add<3>);
  EXPECT_EQ(call_add_(1, 1), 40002);
}

TEST_F(EngineTest, DuplicateRequestsAreAppliedInTurn) {
  binary_fn first = nullptr, second = nullptr, third = nullptr;
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), out(&first)), 0);
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), out(&second)), 0);
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(other_replacement_add), out(&third)), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(first, &vlfx_add);
  EXPECT_EQ(second, nullptr);  // the slot already held this replacement
  EXPECT_EQ(third, &replacement_add);
  EXPECT_EQ(call_add_(1, 1), 5002);
}

TEST_F(EngineTest, RequestsRegisteredAfterTheLibraryWasHookedReachItAtTheNextRefresh) {
  binary_fn previous_mul = nullptr;
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_mul", fn(replacement_mul), out(&previous_mul)), 0);
  EXPECT_EQ(call_mul_(2, 2), 4);  // not before the refresh
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
  EXPECT_EQ(call_mul_(2, 2), 2004);
  EXPECT_EQ(previous_mul, &vlfx_mul);
}

TEST_F(EngineTest, ClearReleasesDefaultRequestsAndKeepsNumberedGroups) {
  ASSERT_EQ(vorlap_grouped_register(7, "libvlfx_.*\\.so$", "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_register("libvlfx_.*\\.so$", "vlfx_mul", fn(replacement_mul), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
  EXPECT_EQ(call_mul_(2, 2), 2004);

  vorlap_clear();
  void* other = load_fixture(kOther);
  vl_maps_invalidate();
  EngineLog log;
  ASSERT_EQ(vorlap_refresh(0), 0);
  auto other_add = symbol<binary_fn>(other, "vlfx_call_add");
  auto other_mul = symbol<binary_fn>(other, "vlfx_call_mul");
  EXPECT_EQ(other_add(1, 1), 1002);
  EXPECT_EQ(other_mul(2, 2), 4);
  // The first library is admitted and hooked again; its slot already holds the replacement.
  EXPECT_TRUE(log.has('I', "vorlap", "'" + find_image(kFixture).path + "' matches hook request, do further checks."));
  EXPECT_TRUE(log.has('I', "vorlap", std::string(vl_version_str_full())));
}

// Unloads the fixture and loads it again elsewhere: its old range is reserved meanwhile.
class ReloadTest : public EngineTest {
 protected:
  void reload() {
    LoadedImage before = find_image(kFixture);
    ASSERT_TRUE(before.found);
    ASSERT_EQ(dlclose(handle_), 0);
    ASSERT_FALSE(find_image(kFixture).found);
    reserved_ = mmap(reinterpret_cast<void*>(before.start), before.end - before.start, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(reserved_, reinterpret_cast<void*>(before.start));
    handle_ = load_fixture(kFixture);
    ASSERT_NE(find_image(kFixture).bias, before.bias);
    call_add_ = symbol<binary_fn>(handle_, "vlfx_call_add");
  }
  void* reserved_ = nullptr;
};

TEST_F(ReloadTest, LibraryLoadedAgainElsewhereIsHookedAgain) {
  ASSERT_EQ(vorlap_grouped_register(3, kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(call_add_(1, 1), 1002);
  reload();
  EXPECT_EQ(call_add_(1, 1), 2);
  vl_maps_invalidate();
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

// The maps cache predates the library's new place; the pass reads the map again.
TEST_F(ReloadTest, ReloadedLibraryIsHookedWithoutInvalidatingTheMapsCache) {
  ASSERT_EQ(vorlap_grouped_register(3, kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  reload();
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

// Unloaded and loaded again at the same address, the library's slots are fresh.
TEST_F(EngineTest, LibraryLoadedAgainAtTheSameAddressIsHookedAgain) {
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(call_add_(1, 1), 1002);
  uintptr_t bias = find_image(kFixture).bias;
  ASSERT_EQ(dlclose(handle_), 0);
  handle_ = load_fixture(kFixture);
  if (find_image(kFixture).bias != bias) GTEST_SKIP() << "the loader chose another address (qemu-user does)";
  call_add_ = symbol<binary_fn>(handle_, "vlfx_call_add");
  ASSERT_EQ(call_add_(1, 1), 2);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

// What a reload at the same address leaves behind, made by hand where the loader would not
// reuse the address (qemu-user): the loader's counters moved, and the slots hold the
// library's own targets again.
TEST_F(EngineTest, FreshSlotsAtAKnownAddressAreHookedAgain) {
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(call_add_(1, 1), 1002);
  void* h = vorlap_elf_open(kFixture);
  ASSERT_EQ(vorlap_got_hook_symbol(h, "vlfx_add", fn(vlfx_add), nullptr), 0);
  vorlap_elf_close(h);
  ASSERT_EQ(call_add_(1, 1), 2);
  ASSERT_EQ(dlclose(load_fixture(kOther)), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

// A library loaded after the maps cache was read, or whose file was replaced on disk while
// it stays loaded, is hooked by the next refresh; nobody invalidates the cache.
struct LateCase {
  const char* name;
  bool replace_file;
};

TEST(LateLibraryTest, HookedByTheNextRefresh) {
  const LateCase cases[] = {{"loaded after the cache was read", false}, {"file replaced on disk", true}};
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  ASSERT_EQ(vorlap_register("/late_.*\\.so$", "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);  // reads the maps cache
  tarvo::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string("late_") + (c.replace_file ? "replaced" : "loaded") + ".so");
    std::string bytes = tarvo::testing::read_file(fixture_path(kFixture));
    tarvo::testing::write_file(path, bytes);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    if (c.replace_file) {
      tarvo::testing::write_file(path + ".new", bytes);
      ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    }
    ASSERT_EQ(vorlap_refresh(0), 0);
    EXPECT_EQ(symbol<binary_fn>(handle, "vlfx_call_add")(1, 1), 1002);
  }
}

// The page that holds some of the library's slots is briefly not the library's mapping (no
// protection can be known for it): those slots fail, and the next refresh tries again.
TEST(LateLibraryTest, LibraryWithFailedSlotsIsTriedAgain) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  void* handle = load_fixture("libvlgot_ld_noplt.so");
  ASSERT_NE(handle, nullptr);
  auto table = symbol<binary_fn const* (*)()>(handle, "vlgot_table_address")();
  AnonymousPage page(reinterpret_cast<uintptr_t>(table));
  ASSERT_EQ(vorlap_register("/libvlgot_ld_noplt\\.so$", "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(table[0], &vlfx_add);

  page.put_back();
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(table[0], &replacement_add);
  EXPECT_EQ(symbol<binary_fn>(handle, "vlgot_call_add")(1, 1), 1002);
}

// One path loaded twice (a second linker namespace): both copies are hooked. glibc's
// dl_iterate_phdr shows only the caller's namespace, the memory map shows both (bionic's
// enumeration shows every namespace), so the enumeration here is the memory map's.
pid_t fake_getpid() { return 4242; }

TEST(LateLibraryTest, EveryCopyOfOnePathIsHooked) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(19));
  std::string path = fixture_path("libvlpid.so");
  void* first = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(first, nullptr) << dlerror();
  void* second = dlmopen(LM_ID_NEWLM, path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (second == nullptr) GTEST_SKIP() << "no second namespace here: " << dlerror();
  auto call_first = symbol<int (*)()>(first, "vlpid_call");
  auto call_second = symbol<int (*)()>(second, "vlpid_call");
  ASSERT_NE(call_first, call_second);
  ASSERT_EQ(vorlap_register("/libvlpid\\.so$", "getpid", reinterpret_cast<void*>(fake_getpid), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_first(), 4242);
  EXPECT_EQ(call_second(), 4242);
}

bool worker_thread_exists() {
  DIR* tasks = opendir("/proc/self/task");
  bool found = false;
  while (dirent* task = readdir(tasks)) {
    std::string comm = tarvo::testing::read_file(std::string("/proc/self/task/") + task->d_name + "/comm");
    if (comm == "vl_refresh_loop\n") found = true;
  }
  closedir(tasks);
  return found;
}

TEST_F(EngineTest, AsyncRefreshRunsOnTheWorker) {
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(1), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (call_add_(1, 1) != 1002 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(call_add_(1, 1), 1002);
  EXPECT_TRUE(worker_thread_exists());
  vorlap_clear();
  // The joined thread's task entry may outlive the join briefly (qemu-user).
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (worker_thread_exists() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(worker_thread_exists());
}

TEST_F(EngineTest, VersionIsLoggedAtEachStartUp) {
  EngineLog log;
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  vorlap_clear();
  ASSERT_EQ(vorlap_refresh(0), 0);
  int count = 0;
  for (const auto& line : tarvo::testing::split_lines(log.text()))
    if (line == tarvo::testing::log_line('I', "vorlap", vl_version_str_full())) count++;
  EXPECT_EQ(count, 2);
}

TEST_F(EngineTest, BlockingNestsPerThreadAndHoldsPassesOff) {
  EXPECT_EQ(vorlap_block_refresh(), -1);  // before start-up nothing is taken
  EXPECT_EQ(vorlap_unblock_refresh(), -1);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(vorlap_unblock_refresh(), -1);  // no block held
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  EXPECT_EQ(vorlap_block_refresh(), 0);
  EXPECT_EQ(vorlap_block_refresh(), 0);
  std::atomic<bool> pass_done{false};
  std::thread refresher([&] {
    vorlap_refresh(0);
    pass_done = true;
  });
  EXPECT_EQ(vorlap_unblock_refresh(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(pass_done);
  EXPECT_EQ(call_add_(1, 1), 2);
  EXPECT_EQ(vorlap_unblock_refresh(), 0);
  refresher.join();
  EXPECT_TRUE(pass_done);
  EXPECT_EQ(call_add_(1, 1), 1002);
}

TEST_F(EngineTest, ElfOpenMatchesThePathEnd) {
  EngineLog log;
  EXPECT_EQ(vorlap_elf_open(nullptr), nullptr);
  EXPECT_TRUE(log.has('E', "vorlap", "path_suffix is null."));
  EXPECT_EQ(vorlap_elf_open("libnothing.so"), nullptr);
  EXPECT_TRUE(log.has('E', "vorlap", "Fail to open libnothing.so"));
  EXPECT_EQ(vorlap_got_hook_symbol(nullptr, "vlfx_add", fn(replacement_add), nullptr), VL_RESULT_INVALID_ARGUMENT);

  // No "/" is put in front: "vlfx_ld_gnu_now.so" also ends "libmyvlfx_ld_gnu_now.so".
  ASSERT_EQ(dlclose(handle_), 0);
  void* my = load_fixture("libmyvlfx_ld_gnu_now.so");
  void* handle = vorlap_elf_open("vlfx_ld_gnu_now.so");
  ASSERT_NE(handle, nullptr);
  binary_fn previous = nullptr;
  EXPECT_EQ(vorlap_got_hook_symbol(handle, "vlfx_add", fn(replacement_add), out(&previous)), 0);
  EXPECT_EQ(vorlap_got_hook_symbol(handle, nullptr, fn(replacement_add), nullptr), VL_RESULT_INVALID_ARGUMENT);
  vorlap_elf_close(handle);
  vorlap_elf_close(nullptr);
  EXPECT_EQ(previous, &vlfx_add);
  EXPECT_EQ(symbol<binary_fn>(my, "vlfx_call_add")(1, 1), 1002);
  EXPECT_TRUE(log.has('I', "vorlap", "Open so with path suffix vlfx_ld_gnu_now.so successfully, realpath: " +
                                         find_image("libmyvlfx_ld_gnu_now.so").path + "."));
}

TEST_F(EngineTest, ProtectionOffBeforeStartUpInstallsNoHandler) {
  struct sigaction before, after;
  sigaction(SIGSEGV, nullptr, &before);
  vorlap_enable_sigsegv_protection(0);
  ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(call_add_(1, 1), 1002);

  vorlap_clear();
  vorlap_enable_sigsegv_protection(1);
  ASSERT_EQ(vorlap_refresh(0), 0);
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_NE(after.sa_handler, before.sa_handler);
  vorlap_clear();
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// --- blocks against synchronous refreshes and clearing (in child processes: a mistake hangs) --

bool wait_until_hooked(binary_fn call_add) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (call_add(1, 1) != 1002 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return call_add(1, 1) == 1002;
}

struct BlockedRefreshCase {
  const char* name;
  bool worker_pass_waiting;  // an asynchronous pass already waits at the block
};

TEST_F(EngineTest, SynchronousRefreshOnABlockedThreadFailsAtOnce) {
  const BlockedRefreshCase cases[] = {
      {"no other pass", false},
      {"the worker's pass waiting at the block", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    binary_fn call_add = call_add_;
    int status = run_in_child(
        [&c, call_add] {
          if (vorlap_refresh(0) != 0 || vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr) != 0)
            return 2;
          if (vorlap_block_refresh() != 0) return 10;
          if (c.worker_pass_waiting && vorlap_refresh(1) != 0) return 11;
          if (vorlap_refresh(0) != EDEADLK) return 12;
          if (call_add(1, 1) != 2) return 13;  // no pass ran
          if (vorlap_unblock_refresh() != 0) return 14;
          if (!c.worker_pass_waiting && vorlap_refresh(0) != 0) return 15;
          return wait_until_hooked(call_add) ? 0 : 16;
        },
        30);
    EXPECT_EQ(status, 0);
  }
}

struct ClearWhileBlockedCase {
  const char* name;
  int (*run)(binary_fn call_add);  // 0 when clear, unblock and later passes behaved
};

const ClearWhileBlockedCase kClearWhileBlockedCases[] = {
    // The clearing thread holds a nested block and the worker's pass waits for it: clear
    // ends that block instead of joining a worker that waits for it.
    {"this thread holds the block",
     [](binary_fn call_add) {
       if (vorlap_refresh(0) != 0 || vorlap_refresh(1) != 0) return 2;
       if (vorlap_block_refresh() != 0 || vorlap_block_refresh() != 0) return 10;
       if (vorlap_grouped_register(3, kPattern, "vlfx_add", fn(replacement_add), nullptr) != 0) return 2;
       if (vorlap_refresh(1) != 0) return 11;
       // Lets the worker reach the block; clear must not hang either way.
       std::this_thread::sleep_for(std::chrono::milliseconds(100));
       vorlap_clear();
       if (vorlap_unblock_refresh() != -1) return 12;  // the block ended at clear
       if (vorlap_refresh(0) != 0 || call_add(1, 1) != 1002) return 13;
       if (vorlap_block_refresh() != 0 || vorlap_unblock_refresh() != 0) return 14;
       return 0;
     }},
    // Another thread's block outlives the clear: its unblock releases the gate, and the
    // pass requested meanwhile runs.
    {"another thread holds the block",
     [](binary_fn call_add) {
       if (vorlap_refresh(0) != 0) return 2;
       if (vorlap_grouped_register(3, kPattern, "vlfx_add", fn(replacement_add), nullptr) != 0) return 2;
       std::atomic<int> stage{0};
       std::atomic<int> unblock_result{-100};
       std::thread other([&] {
         if (vorlap_block_refresh() != 0) return;
         stage = 1;
         while (stage != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         unblock_result = vorlap_unblock_refresh();
       });
       while (stage != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       vorlap_clear();
       if (vorlap_refresh(1) != 0) return 10;
       stage = 2;
       other.join();
       if (unblock_result != 0) return 11;
       return wait_until_hooked(call_add) ? 0 : 12;
     }},
};

TEST_F(EngineTest, BlocksHeldAcrossClearNeverHang) {
  for (const auto& c : kClearWhileBlockedCases) {
    SCOPED_TRACE(c.name);
    binary_fn call_add = call_add_;
    EXPECT_EQ(run_in_child([&c, call_add] { return c.run(call_add); }, 30), 0);
  }
}

}  // namespace
