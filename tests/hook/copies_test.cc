// Two copies of the engine in one process, as two SDKs that each ship one bring: both opened
// with RTLD_LOCAL, both hooking getpid in one library. Each finds the other's replacement in
// the slot it wrote; neither may take that for a reload of the library and chain on top of
// it (the previous values would form a loop and calls would never reach getpid). This
// program links no engine of its own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using register_fn = int (*)(const char*, const char*, void*, void**);
using refresh_fn = int (*)(int);
using pid_fn = pid_t (*)();

std::string fixture(const char* file) { return std::string(HOOK_FIXTURES) + "/" + file; }

struct Engine {
  void* handle = nullptr;
  register_fn add = nullptr;
  refresh_fn refresh = nullptr;
  register_fn unregister = nullptr;

  bool open(const char* file) {
    handle = dlopen(fixture(file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    add = reinterpret_cast<register_fn>(dlsym(handle, "vorlap_register"));
    refresh = reinterpret_cast<refresh_fn>(dlsym(handle, "vorlap_refresh"));
    return add != nullptr && refresh != nullptr;
  }
};

pid_fn g_previous_a = nullptr;
pid_fn g_previous_b = nullptr;
std::atomic<int> g_calls_a{0};
std::atomic<int> g_calls_b{0};
pid_t getpid_a() {
  g_calls_a++;
  return g_previous_a();
}
pid_t getpid_b() {
  g_calls_b++;
  return g_previous_b();
}

// What happens between the two engines' passes.
enum class Between { kNothing, kOtherLibraryComesAndGoes, kLibraryLoadedAgain };

struct CopiesCase {
  const char* name;
  Between between;
  int calls_a;  // per call from the library (a library loaded again in place)
  int calls_b;
};

void* g_library = nullptr;
bool g_reloaded_in_place = false;  // loaded again at the address it had (qemu never does)

uintptr_t base_of(void* handle) {
  Dl_info info = {};
  void* call = dlsym(handle, "vlpid_call");
  return call != nullptr && dladdr(call, &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
}

void between_passes(Between what) {
  if (what == Between::kOtherLibraryComesAndGoes) {
    void* other = dlopen(fixture("libvlsym_full.so").c_str(), RTLD_NOW);
    if (other != nullptr) dlclose(other);
  } else if (what == Between::kLibraryLoadedAgain) {
    uintptr_t before = base_of(g_library);
    dlclose(g_library);
    g_library = dlopen(fixture("libvlpid.so").c_str(), RTLD_NOW);
    g_reloaded_in_place = g_library != nullptr && base_of(g_library) == before;
  }
}

// 0 when a call from the library reaches getpid through the replacements as expected.
int copies_chain_without_a_loop(const CopiesCase& c) {
  Between what = c.between;
  Engine a, b;
  if (!a.open("libvorlap_copy_a.so") || !b.open("libvorlap_copy_b.so") || a.handle == b.handle) return 10;
  g_library = dlopen(fixture("libvlpid.so").c_str(), RTLD_NOW);
  if (g_library == nullptr) return 11;
  if (a.add("libvlpid\\.so$", "getpid", reinterpret_cast<void*>(getpid_a), reinterpret_cast<void**>(&g_previous_a)) != 0 ||
      b.add("libvlpid\\.so$", "getpid", reinterpret_cast<void*>(getpid_b), reinterpret_cast<void**>(&g_previous_b)) != 0)
    return 12;
  for (int round = 0; round < 3; round++) {
    if (a.refresh(0) != 0 || b.refresh(0) != 0) return 13;
    between_passes(what);
  }
  // After a reload the other engine gets there first.
  Engine* first = what == Between::kLibraryLoadedAgain ? &b : &a;
  Engine* second = first == &a ? &b : &a;
  for (int round = 0; round < 2; round++)
    if (first->refresh(0) != 0 || second->refresh(0) != 0) return 13;
  auto call = reinterpret_cast<int (*)()>(dlsym(g_library, "vlpid_call"));
  g_calls_a = 0;
  g_calls_b = 0;
  alarm(10);
  int got = call();
  if (got != static_cast<int>(getpid())) return 14;
  // Loaded elsewhere, the library is a new one to both engines: a chains on top of b.
  int calls_a = what == Between::kLibraryLoadedAgain && !g_reloaded_in_place ? 1 : c.calls_a;
  if (g_calls_a != calls_a) return 20 + std::min(g_calls_a.load(), 9);
  if (g_calls_b != c.calls_b) return 30 + std::min(g_calls_b.load(), 9);
  return 0;
}

// Runs in a child: a loop of previous values ends in a stack overflow (or the alarm).
int in_child(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EngineCopiesTest, TwoCopiesHookingOneSymbolChainOnEachOtherWithoutALoop) {
  const CopiesCase cases[] = {
      {"passes in turn", Between::kNothing, 1, 1},
      {"another library loaded and closed between passes", Between::kOtherLibraryComesAndGoes, 1, 1},
      // Engine a finds b's replacement over a fresh slot, which no slot value tells from b's
      // layer over a's own: a leaves it alone (its layer is missed, no loop is made).
      {"the library closed and loaded again, the other engine first", Between::kLibraryLoadedAgain, 0, 1},
  };
  for (const CopiesCase& c : cases) EXPECT_EQ(in_child([&] { return copies_chain_without_a_loop(c); }), 0) << c.name;
}

}  // namespace
