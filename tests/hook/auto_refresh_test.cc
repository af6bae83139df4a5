// Automatic refresh on real fixture libraries: libraries loaded through the loader imports of
// a library are hooked before the load returns, with no refresh call; loads from a
// constructor, from a new namespace and from a thread that holds a block.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

using open_fn = void* (*)(const char*);

constexpr char kPattern[] = "libvlfx_.*\\.so$";

void* fn(binary_fn f) { return reinterpret_cast<void*>(f); }

binary_fn call_add_of(void* handle) { return symbol<binary_fn>(handle, "vlfx_call_add"); }

bool hooked(void* handle) { return handle != nullptr && call_add_of(handle)(1, 1) == 1002; }

class AutoRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader_ = load_fixture("libvlld.so");
    ASSERT_NE(loader_, nullptr);
    open_ = symbol<open_fn>(loader_, "vlld_open");
    ASSERT_EQ(vorlap_register(kPattern, "vlfx_add", fn(replacement_add), nullptr), 0);
  }
  void TearDown() override { vorlap_set_auto_refresh(0); }

  void* open_through_loader(const char* file) { return open_(fixture_path(file).c_str()); }

  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
  void* loader_ = nullptr;
  open_fn open_ = nullptr;
};

TEST_F(AutoRefreshTest, LibrariesAreHookedAsTheyLoadWhileItIsOn) {
  void* before = load_fixture("libvlfx_ld_gnu_now.so");
  ASSERT_FALSE(hooked(before));
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  EXPECT_TRUE(hooked(before)) << "loaded before it was turned on: hooked by its pass";

  void* later = open_through_loader("libvlfx_lld_gnu_now.so");
  ASSERT_NE(later, nullptr) << dlerror();
  EXPECT_TRUE(hooked(later)) << "loaded through a hooked library";

  // libvlld_ctor.so loads its partner from its constructor, inside the outer load.
  ASSERT_EQ(setenv("VLLD_PARTNER", fixture_path("libvlfx_ld_sysv_now.so").c_str(), 1), 0);
  void* outer = open_through_loader("libvlld_ctor.so");
  ASSERT_NE(outer, nullptr) << dlerror();
  void* partner = dlopen(fixture_path("libvlfx_ld_sysv_now.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_TRUE(hooked(partner)) << "loaded by a constructor";

  // A library loaded by a library that was itself loaded automatically.
  auto nested_open = symbol<open_fn>(outer, "vlld_open");
  void* nested = nested_open(fixture_path("libvlfx_lld_sysv_lazy.so").c_str());
  EXPECT_TRUE(hooked(nested)) << "loaded through a library hooked automatically";

  ASSERT_EQ(vorlap_set_auto_refresh(0), 0);
  void* after = open_through_loader("libvlfx_ld_both_now.so");
  ASSERT_NE(after, nullptr) << dlerror();
  EXPECT_FALSE(hooked(after)) << "loaded after it was turned off";
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_TRUE(hooked(after));
}

TEST_F(AutoRefreshTest, LoaderHooksAreLayersLikeAnyOther) {
  // A client's own hook of dlopen in the same library stays on top of the engine's.
  static std::atomic<int> client_opens{0};
  static void* client_previous = nullptr;
  auto client_dlopen = [](const char* path, int flags) -> void* {
    client_opens++;
    return reinterpret_cast<void* (*)(const char*, int)>(client_previous)(path, flags);
  };
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  ASSERT_EQ(vorlap_register("libvlld\\.so$", "dlopen", reinterpret_cast<void*>(+client_dlopen), &client_previous), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  void* later = open_through_loader("libvlfx_lld_gnu_now.so");
  EXPECT_EQ(client_opens.load(), 1);
  EXPECT_TRUE(hooked(later));
  ASSERT_EQ(vorlap_unregister("libvlld\\.so$", "dlopen", reinterpret_cast<void*>(+client_dlopen)), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  void* next = open_through_loader("libvlfx_ld_gnu_now.so");
  EXPECT_EQ(client_opens.load(), 1);
  EXPECT_TRUE(hooked(next)) << "the engine's layer is left when the client's is withdrawn";
}

#ifdef __GLIBC__
// glibc's own enumeration reports the caller's namespace only; the memory-map walk of older
// platform levels sees every copy.
TEST(AutoRefreshNamespaceTest, LibrariesLoadedIntoANewNamespaceAreHooked) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(19));
  static int fake_pid = 0;
  auto fake_getpid = []() -> int { return ++fake_pid + 1000000; };
  void* loader = load_fixture("libvlld.so");
  ASSERT_NE(loader, nullptr);
  ASSERT_EQ(vorlap_register("libvlpid\\.so$", "getpid", reinterpret_cast<void*>(+fake_getpid), nullptr), 0);
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  auto open_in_new_namespace = symbol<open_fn>(loader, "vlld_open_in_new_namespace");
  void* copy = open_in_new_namespace(fixture_path("libvlpid.so").c_str());
  if (copy == nullptr) GTEST_SKIP() << "no new namespace here: " << dlerror();
  EXPECT_GT(symbol<int (*)()>(copy, "vlpid_call")(), 1000000);
  vorlap_set_auto_refresh(0);
}
#endif

// A thread that holds a block cannot run the pass itself: its load returns, and the worker
// hooks the library once the block ends.
TEST_F(AutoRefreshTest, LoadOnABlockedThreadIsHookedAfterTheBlock) {
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  auto body = [this] {
    if (vorlap_block_refresh() != 0) return 1;
    void* later = open_through_loader("libvlfx_lld_both_lazy.so");
    if (later == nullptr) return 2;
    if (hooked(later)) return 3;  // no pass may run while the block holds
    if (vorlap_unblock_refresh() != 0) return 4;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!hooked(later) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return hooked(later) ? 0 : 5;
  };
  EXPECT_EQ(run_in_child(body, 40), 0);
}

}  // namespace
