// Synchronous and asynchronous refreshes while other threads load and unload fixture
// libraries, register requests into existing and new groups, and hook through handles:
// no data race, no deadlock, no crash, and the libraries that stay loaded end up hooked.
//
// The libraries that come and go match no request: glibc's dl_iterate_phdr lists a library
// while dlopen is still relocating it (bionic's holds the loader's mutex), so on this host a
// pass must not hook a library that another thread is loading at that moment.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

extern "C" {
__attribute__((visibility("default"), noinline)) int vlfx_add(int a, int b) { return a + b; }
__attribute__((visibility("default"), noinline)) int vlfx_mul(int a, int b) { return a * b; }
}

namespace {

using binary_fn = int (*)(int, int);

int replacement_add(int a, int b) { return 1000 + a + b; }
int replacement_mul(int a, int b) { return 2000 + a * b; }

std::string fixture(const char* file) { return std::string(HOOK_FIXTURES) + "/" + file; }

class ConcurrencyTest : public ::testing::TestWithParam<int> {};

// Loader mode (level 30) and legacy mode (level 19, the memory map read while libraries
// are unmapped by other threads).
TEST_P(ConcurrencyTest, RefreshesWhileLibrariesComeAndGoAndRequestsArrive) {
  std::string prop = "/tmp/vorlap-tsan-" + std::to_string(getpid()) + ".prop";
  std::ofstream(prop) << "ro.build.version.sdk=" << GetParam() << "\n";
  setenv("ANDROID_BUILD_PROP", prop.c_str(), 1);

  for (int group = 1; group <= 4; group++)
    ASSERT_EQ(vorlap_grouped_ignore(group, "libnothing\\.so$", nullptr), 0);
  void* steady = dlopen(fixture("libvlfx_ld_gnu_now.so").c_str(), RTLD_NOW);
  ASSERT_NE(steady, nullptr) << dlerror();
  void* steady_too = dlopen(fixture("libmyvlfx_ld_gnu_now.so").c_str(), RTLD_NOW);
  ASSERT_NE(steady_too, nullptr) << dlerror();
  ASSERT_EQ(vorlap_grouped_register(1, "vlfx_ld_gnu_now\\.so$", "vlfx_add",
                                    reinterpret_cast<void*>(replacement_add), nullptr),
            0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const char* churn[] = {"libvlfx_lld_gnu_now.so", "libvlfx_ld_sysv_now.so", "libvlfx_lld_both_lazy.so",
                         "libvlsym_full.so"};
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        void* handle = dlopen(fixture(churn[(i + t) % 4]).c_str(), RTLD_NOW);
        vl_maps_invalidate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (handle != nullptr) dlclose(handle);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 400; i++) {
      int group = 1 + i % 4;
      vorlap_grouped_register(group, "vlfx_ld_gnu_now\\.so$", "vlfx_mul", reinterpret_cast<void*>(replacement_mul),
                              nullptr);
      vorlap_grouped_ignore(group, "libvlsym_.*\\.so$", "vlfx_add");
      // A group created while passes walk the groups.
      vorlap_grouped_ignore(100 + i, "libnothing\\.so$", nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Guarded sections on another thread while passes run theirs, in a library no pass hooks
  // (two writers of one slot would race on its page protection).
  void* by_handle = dlopen(fixture("libvlfx_ld_both_now.so").c_str(), RTLD_NOW);
  ASSERT_NE(by_handle, nullptr) << dlerror();
  threads.emplace_back([&] {
    while (!stop) {
      void* handle = vorlap_elf_open("libvlfx_ld_both_now.so");
      EXPECT_NE(handle, nullptr);
      EXPECT_EQ(vorlap_got_hook_symbol(handle, "vlfx_mul", reinterpret_cast<void*>(replacement_mul), nullptr), 0);
      vorlap_elf_close(handle);
    }
  });
  std::atomic<int> sync_passes{0}, async_requests{0};
  threads.emplace_back([&] {
    while (!stop) {
      EXPECT_EQ(vorlap_refresh(0), 0);
      sync_passes++;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      EXPECT_EQ(vorlap_refresh(1), 0);
      async_requests++;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& thread : threads) thread.join();
  vorlap_clear();

  EXPECT_GT(sync_passes.load(), 0);
  EXPECT_GT(async_requests.load(), 0);
  for (void* library : {steady, steady_too}) {
    auto call_add = reinterpret_cast<binary_fn>(dlsym(library, "vlfx_call_add"));
    EXPECT_EQ(call_add(1, 1), 1002);
  }
  EXPECT_EQ(reinterpret_cast<binary_fn>(dlsym(by_handle, "vlfx_call_mul"))(2, 2), 2004);
  unlink(prop.c_str());
}

// Automatic refresh: loads through a library's hooked dlopen run passes on the loading
// threads while requests are registered and withdrawn and other passes run. The libraries
// that come and go import no loader entry point, so no pass writes into one being loaded.
TEST_P(ConcurrencyTest, AutoRefreshLoadsWhileRequestsAreRegisteredAndWithdrawn) {
  std::string prop = "/tmp/vorlap-tsan-auto-" + std::to_string(getpid()) + ".prop";
  std::ofstream(prop) << "ro.build.version.sdk=" << GetParam() << "\n";
  setenv("ANDROID_BUILD_PROP", prop.c_str(), 1);

  using open_fn = void* (*)(const char*);
  void* loader = dlopen(fixture("libvlld.so").c_str(), RTLD_NOW);
  ASSERT_NE(loader, nullptr) << dlerror();
  auto open_through_loader = reinterpret_cast<open_fn>(dlsym(loader, "vlld_open"));
  void* steady = dlopen(fixture("libvlfx_ld_gnu_lazy.so").c_str(), RTLD_NOW);
  ASSERT_NE(steady, nullptr) << dlerror();
  const char* pattern = "libvlfx_ld_.*_lazy\\.so$";  // not the other test's libraries
  ASSERT_EQ(vorlap_grouped_register(2, pattern, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr), 0);
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const char* churn[] = {"libvlfx_lld_gnu_now.so", "libvlfx_ld_sysv_now.so", "libvlfx_lld_both_lazy.so",
                         "libvlfx_lld_sysv_lazy.so"};
  for (int t = 0; t < 2; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; i++) {
        void* handle = open_through_loader(fixture(churn[(i + t) % 4]).c_str());
        EXPECT_NE(handle, nullptr) << churn[(i + t) % 4] << ": " << dlerror();
        if (handle != nullptr) dlclose(handle);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop; i++) {
      void* mul = reinterpret_cast<void*>(replacement_mul);
      EXPECT_EQ(vorlap_register(pattern, "vlfx_mul", mul, nullptr), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(vorlap_unregister(pattern, "vlfx_mul", mul), 0);
    }
  });
  threads.emplace_back([&] {
    while (!stop) EXPECT_EQ(vorlap_refresh(0), 0);
  });
  threads.emplace_back([&] {
    while (!stop) {
      EXPECT_EQ(vorlap_refresh(1), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stop = true;
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(reinterpret_cast<binary_fn>(dlsym(steady, "vlfx_call_add"))(1, 1), 1002);
  EXPECT_EQ(reinterpret_cast<binary_fn>(dlsym(steady, "vlfx_call_mul"))(2, 2), 4);  // withdrawn last
  void* late = open_through_loader(fixture("libvlfx_ld_sysv_lazy.so").c_str());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(reinterpret_cast<binary_fn>(dlsym(late, "vlfx_call_add"))(1, 1), 1002);
  EXPECT_EQ(vorlap_set_auto_refresh(0), 0);
  vorlap_clear();
  unlink(prop.c_str());
}

// The loader hooks' previous values: every load of a library that imports the loader gives
// it a layer of the engine's dlopen (written by the pass on the loading thread) while other
// threads load through another library's hooked dlopen (which reads its previous value).
TEST_P(ConcurrencyTest, LoaderHookPreviousValuesAreReadWhilePassesWriteThem) {
  std::string prop = "/tmp/vorlap-tsan-loader-" + std::to_string(getpid()) + ".prop";
  std::ofstream(prop) << "ro.build.version.sdk=" << GetParam() << "\n";
  setenv("ANDROID_BUILD_PROP", prop.c_str(), 1);
  unsetenv("VLLD_PARTNER");

  using open_fn = void* (*)(const char*);
  void* loader = dlopen(fixture("libvlld.so").c_str(), RTLD_NOW);
  ASSERT_NE(loader, nullptr) << dlerror();
  auto open_through_loader = reinterpret_cast<open_fn>(dlsym(loader, "vlld_open"));
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Libraries that import dlopen themselves: each load gives them the engine's layer.
  threads.emplace_back([&] {
    while (!stop) {
      void* handle = open_through_loader(fixture("libvlld_ctor.so").c_str());
      EXPECT_NE(handle, nullptr) << dlerror();
      if (handle != nullptr) dlclose(handle);
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      void* handle = open_through_loader(fixture("libvlfx_ld_sysv_now.so").c_str());
      EXPECT_NE(handle, nullptr) << dlerror();
      if (handle != nullptr) dlclose(handle);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(vorlap_set_auto_refresh(0), 0);
  vorlap_clear();
  unlink(prop.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrencyTest, ::testing::Values(30, 19));

}  // namespace
