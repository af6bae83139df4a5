// Loads, registrations and passes at once, with automatic refresh on, in a program started
// as ./prog (the loader then names it by a relative path, which puts the engine in its
// memory-map walk mode): three threads load and close libraries, two register and withdraw
// requests, one runs a pass every half millisecond. Nothing may crash or hang, no call through
// a slot may reach anything but the original or a replacement, and every library must be
// hooked by the request that stays: when dlopen returns or, where passes left its slots for
// later because other threads kept the loader changing (the memory-map walk holds no loader
// lock between judging a slot and writing it), by a later pass. How many passes that took at
// most is printed; on a busy machine it is often more than ten. Runs for the seconds given as
// its first argument (two by default).
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vorlap/vorlap.h"

extern "C" {
// Imported by the fixture libraries and resolved against this program.
__attribute__((visibility("default"))) int vlfx_add(int a, int b) { return a + b; }
__attribute__((visibility("default"))) int vlfx_mul(int a, int b) { return a * b; }
}

namespace {

using binary_fn = int (*)(int, int);
using Clock = std::chrono::steady_clock;

// Passes after the load within which a library must be hooked: far more than churn needs,
// so that only a library the engine has given up on fails.
constexpr int kLaterPasses = 200;

int add_replacement(int a, int b) { return 1000 + a + b; }
int mul_replacement(int a, int b) { return 2000 + a * b; }
int other_mul_replacement(int a, int b) { return 3000 + a * b; }

std::string fixture(const char* file) { return std::string(HOOK_FIXTURES) + "/" + file; }

std::atomic<bool> g_stop{false};
std::atomic<long> g_unhooked{0};
std::atomic<long> g_late{0};  // hooked only by a later pass
std::atomic<long> g_wrong_calls{0};  // a call through a slot that reached neither the original nor a replacement
std::atomic<long> g_loads{0};
std::atomic<int> g_most{0};  // the most passes after its load that a library took to be hooked
std::atomic<long> g_failed_loads{0};

void load_and_close(const char* file) {
  std::string path = fixture(file);
  while (!g_stop.load()) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) {
      g_failed_loads++;
      continue;
    }
    g_loads++;
    auto call_add = reinterpret_cast<binary_fn>(dlsym(handle, "vlfx_call_add"));
    auto call_mul = reinterpret_cast<binary_fn>(dlsym(handle, "vlfx_call_mul"));
    bool hooked = call_add != nullptr && call_add(1, 1) == 1002;
    int pass = 0;
    for (; !hooked && call_add != nullptr && pass < kLaterPasses; pass++) {
      vorlap_refresh(0);
      hooked = call_add(1, 1) == 1002;
    }
    if (hooked && pass > 0) g_late++;
    for (int most = g_most.load(); pass > most && !g_most.compare_exchange_weak(most, pass);) {}
    if (!hooked) g_unhooked++;
    // Registered or not at this moment: either answer, but a working call.
    int mul = call_mul != nullptr ? call_mul(2, 3) : -1;
    if (mul != 6 && mul != 2006 && mul != 3006) g_wrong_calls++;
    dlclose(handle);
  }
}

void register_and_withdraw(binary_fn replacement, const char* pattern) {
  while (!g_stop.load()) {
    vorlap_register(pattern, "vlfx_mul", reinterpret_cast<void*>(replacement), nullptr);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    vorlap_unregister(pattern, "vlfx_mul", reinterpret_cast<void*>(replacement));
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 2;
  if (vorlap_register("libvlfx_.*\\.so$", "vlfx_add", reinterpret_cast<void*>(add_replacement), nullptr) != 0 ||
      vorlap_set_auto_refresh(1) != 0) {
    fprintf(stderr, "set-up failed\n");
    return 2;
  }
  std::vector<std::thread> threads;
  for (const char* file : {"libvlfx_ld_gnu_now.so", "libvlfx_lld_gnu_now.so", "libvlfx_ld_sysv_now.so"})
    threads.emplace_back(load_and_close, file);
  threads.emplace_back(register_and_withdraw, mul_replacement, "libvlfx_ld_.*\\.so$");
  threads.emplace_back(register_and_withdraw, other_mul_replacement, "libvlfx_lld_.*\\.so$");
  threads.emplace_back([] {
    while (!g_stop.load()) {
      vorlap_refresh(0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  g_stop.store(true);
  for (std::thread& thread : threads) thread.join();
  vorlap_set_auto_refresh(0);
  printf("%ld loads, %ld hooked by a later pass (at most %d passes later), %ld not hooked, %ld wrong calls, %ld failed\n",
         g_loads.load(), g_late.load(), g_most.load(), g_unhooked.load(), g_wrong_calls.load(), g_failed_loads.load());
  return g_loads.load() > 0 && g_unhooked.load() == 0 && g_wrong_calls.load() == 0 && g_failed_loads.load() == 0 ? 0 : 1;
}
