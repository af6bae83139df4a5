// Chains of previous pointers stay sound where the engine's parts meet: a library another
// thread is still loading, a library loaded again at the same address, a clear between
// layers, previous variables shared by libraries whose layers differ, the loader hooks of
// automatic refresh in several libraries, the engine's own library closed by its user,
// many numbered groups, and a fault in the middle of one library's hooking.
//
// Each case runs in a child process of its own: numbered groups and the loader's state
// outlive a case.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "hook_test_support.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

template <int Tag>
int tagged_add(int a, int b) {
  return Tag * 10000 + a + b;
}

void* fn(binary_fn f) { return reinterpret_cast<void*>(f); }
void** out(binary_fn* f) { return reinterpret_cast<void**>(f); }

// Follows a chain from a slot's value through the previous variable of each replacement met:
// the replacements' tags bottom first, "loop" when one comes twice, "?" when the walk meets
// something that is neither a known replacement nor `original`.
std::string walk_chain(binary_fn slot, binary_fn original, const std::map<binary_fn, std::pair<int, binary_fn*>>& known) {
  std::string top_down;
  for (binary_fn value = slot; value != original;) {
    auto it = known.find(value);
    if (it == known.end()) return top_down + "?";
    char tag = static_cast<char>('0' + it->second.first);
    if (top_down.find(tag) != std::string::npos) return "loop";
    top_down += tag;
    value = *it->second.second;
  }
  return std::string(top_down.rbegin(), top_down.rend());
}

// The first entry of a fixture's table of function addresses: a data slot of vlfx_add.
binary_fn table_slot(void* handle, const char* accessor) {
  return symbol<binary_fn const* (*)()>(handle, accessor)()[0];
}

class SoundnessTest : public ::testing::Test {
 protected:
  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
};

#ifdef __aarch64__
constexpr int kLoadRounds = 250;  // under emulation each round is slow; the window is as wide
#else
constexpr int kLoadRounds = 1000;
#endif

// glibc lists a library (and counts it) before relocating it. A pass on another thread must
// neither take an unrelocated slot's value as "previous" nor settle the loader's counters
// while it left that library, or the loading thread's own pass stops early.
TEST_F(SoundnessTest, APassOnAnotherThreadNeverHooksALibraryStillBeingLoaded) {
  int status = run_in_child([] {
    static binary_fn previous = nullptr;
    if (vorlap_register("libvlbulk\\.so$", "vlfx_add", fn(replacement_add), out(&previous)) != 0) return 100;
    if (vorlap_refresh(0) != 0) return 101;
    std::atomic<bool> stop{false};
    std::thread refresher([&stop] {
      while (!stop) vorlap_refresh(0);
    });
    int wrong = 0;
    const std::string path = fixture_path("libvlbulk.so");
    for (int round = 0; round < kLoadRounds; round++) {
      previous = nullptr;
      void* handle = dlopen(path.c_str(), RTLD_NOW);
      if (handle == nullptr) {
        wrong = 99;
        break;
      }
      vorlap_refresh(0);
      if (symbol<binary_fn>(handle, "vlbulk_call_add")(1, 1) != 1002 || previous != &vlfx_add) wrong++;
      dlclose(handle);
    }
    stop = true;
    refresher.join();
    return wrong > 98 ? 98 : wrong;
  }, 240);
  EXPECT_EQ(status, 0) << "rounds with an unhooked library or a bogus previous value";
}

// The witness of a reload must be a slot that holds a replacement: one given back its
// original looks the same after a fresh load at the same address.
TEST_F(SoundnessTest, AReloadAtTheSameAddressIsNoticedAfterAWithdrawal) {
  int status = run_in_child([] {
    const char* file = "libvlfx_ld_sysv_now.so";
    const char* pattern = "libvlfx_ld_sysv_now\\.so$";
    void* handle = load_fixture(file);
    if (vorlap_register(pattern, "vlfx_add", fn(replacement_add), nullptr) != 0) return 10;
    if (vorlap_register(pattern, "vlfx_mul", fn(replacement_mul), nullptr) != 0) return 11;
    if (vorlap_refresh(0) != 0) return 12;
    if (symbol<binary_fn>(handle, "vlfx_call_mul")(2, 2) != 2004) return 13;
    if (vorlap_unregister(pattern, "vlfx_add", fn(replacement_add)) != 0) return 14;
    if (vorlap_refresh(0) != 0) return 15;
    if (symbol<binary_fn>(handle, "vlfx_call_add")(1, 1) != 2) return 16;
    uintptr_t bias = find_image(file).bias;
    dlclose(handle);
    if (find_image(file).found) return 17;
    handle = load_fixture(file);
    if (find_image(file).bias != bias) return 77;  // not at the same address: nothing to show
    if (vorlap_refresh(0) != 0) return 18;
    return symbol<binary_fn>(handle, "vlfx_call_mul")(2, 2) == 2004 ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "the loader put the library elsewhere";
  EXPECT_EQ(status, 0) << "1: the reloaded library's other symbol was never hooked";
}

// A numbered-group request under a default one; a clear releases the default one. The next
// pass must not put the numbered one on top of the released one (previous of each would be
// the other).
TEST_F(SoundnessTest, ClearThenRefreshLeavesNoLoop) {
  int status = run_in_child([] {
    static binary_fn previous_g = nullptr, previous_d = nullptr;
    void* handle = load_fixture("libvlfx_ld_gnu_now.so");
    const char* pattern = "libvlfx_ld_gnu_now\\.so$";
    if (vorlap_grouped_register(1, pattern, "vlfx_add", fn(tagged_add<1>), out(&previous_g)) != 0) return 10;
    if (vorlap_refresh(0) != 0) return 11;
    if (vorlap_register(pattern, "vlfx_add", fn(tagged_add<2>), out(&previous_d)) != 0) return 12;
    if (vorlap_refresh(0) != 0) return 13;
    vorlap_clear();
    if (vorlap_refresh(0) != 0) return 14;
    std::map<binary_fn, std::pair<int, binary_fn*>> known = {{tagged_add<1>, {1, &previous_g}},
                                                             {tagged_add<2>, {2, &previous_d}}};
    std::string chain = walk_chain(table_slot(handle, "vlfx_table_address"), &vlfx_add, known);
    if (chain == "loop") return 1;
    if (chain != "1") return 2;  // the released request is taken out, the numbered one stays
    return symbol<binary_fn>(handle, "vlfx_call_add")(1, 1) == 10002 ? 0 : 3;
  });
  EXPECT_EQ(status, 0) << "1: a loop; 2: another chain than the numbered request alone; 3: wrong top";
}

// Two requests whose replacements each have one previous variable, layered in opposite
// orders in two libraries, would make each variable name the other replacement.
TEST_F(SoundnessTest, SharedPreviousVariablesNeverCloseALoopAcrossLibraries) {
  int status = run_in_child([] {
    static binary_fn previous_g = nullptr, previous_d = nullptr;
    void* x = load_fixture("libvlfx_ld_gnu_now.so");
    void* y = load_fixture("libvlfx_lld_gnu_now.so");
    const char* px = "libvlfx_ld_gnu_now\\.so$";
    const char* py = "libvlfx_lld_gnu_now\\.so$";
    if (vorlap_grouped_register(1, px, "vlfx_add", fn(tagged_add<1>), out(&previous_g)) != 0) return 10;
    if (vorlap_register(py, "vlfx_add", fn(tagged_add<2>), out(&previous_d)) != 0) return 11;
    if (vorlap_refresh(0) != 0) return 12;
    if (vorlap_grouped_register(1, py, "vlfx_add", fn(tagged_add<1>), out(&previous_g)) != 0) return 13;
    if (vorlap_register(px, "vlfx_add", fn(tagged_add<2>), out(&previous_d)) != 0) return 14;
    if (vorlap_refresh(0) != 0) return 15;
    std::map<binary_fn, std::pair<int, binary_fn*>> known = {{tagged_add<1>, {1, &previous_g}},
                                                             {tagged_add<2>, {2, &previous_d}}};
    std::string in_x = walk_chain(table_slot(x, "vlfx_table_address"), &vlfx_add, known);
    std::string in_y = walk_chain(table_slot(y, "vlfx_table_address"), &vlfx_add, known);
    if (in_x == "loop" || in_y == "loop") return 1;
    if (in_x.size() != 2 || in_y.size() != 2) return 2;  // both requests in both libraries
    return in_x == in_y ? 0 : 3;                        // one order in every library
  });
  EXPECT_EQ(status, 0) << "1: a loop; 2: a request missing; 3: the libraries disagree on the order";
}

// One variable for two replacements of one symbol (a swap: the new one registered before the
// old one is withdrawn) never holds both in one library; for two symbols it is refused.
TEST_F(SoundnessTest, AVariableSharedByTwoReplacementsIsNeverInOneChainTwice) {
  int status = run_in_child([] {
    static binary_fn shared = nullptr;
    void* handle = load_fixture("libvlfx_lld_sysv_lazy.so");
    const char* pattern = "libvlfx_lld_sysv_lazy\\.so$";
    auto call_add = symbol<binary_fn>(handle, "vlfx_call_add");
    if (vorlap_register(pattern, "vlfx_mul", fn(tagged_add<3>), out(&shared)) != VL_RESULT_OK) return 10;
    if (vorlap_register(pattern, "vlfx_add", fn(tagged_add<1>), out(&shared)) != VL_RESULT_CHAIN_LOOP) return 1;
    if (vorlap_unregister(pattern, "vlfx_mul", fn(tagged_add<3>)) != 0) return 11;
    if (vorlap_register(pattern, "vlfx_add", fn(tagged_add<1>), out(&shared)) != 0) return 12;
    if (vorlap_refresh(0) != 0) return 13;
    if (vorlap_register(pattern, "vlfx_add", fn(tagged_add<2>), out(&shared)) != 0) return 14;
    if (vorlap_refresh(0) != VL_RESULT_CHAIN_LOOP) return 2;  // left out while the first is there
    if (call_add(1, 1) != 10002 || shared != &vlfx_add) return 3;
    if (vorlap_unregister(pattern, "vlfx_add", fn(tagged_add<1>)) != 0) return 15;
    if (vorlap_refresh(0) != 0) return 4;
    return call_add(1, 1) == 20002 && shared == &vlfx_add ? 0 : 5;
  });
  EXPECT_EQ(status, 0) << "1: a variable of two symbols accepted; 2: no refusal reported; 3: the first "
                          "one's chain broken; 4, 5: the swap not completed";
}

// The loader hooks of automatic refresh are in every library; a client's own hook of dlopen
// in one of them must be passed through by that library's loads only.
struct LoaderHookOrder {
  const char* name;
  bool client_first;
};

std::atomic<int> g_client_opens{0};
void* g_client_previous = nullptr;
void* client_dlopen(const char* path, int flags) {
  g_client_opens++;
  return reinterpret_cast<void* (*)(const char*, int)>(g_client_previous)(path, flags);
}

TEST_F(SoundnessTest, TheLoaderHooksFindThePreviousValueOfTheCallingLibrary) {
  using open_fn = void* (*)(const char*);
  for (const LoaderHookOrder& order : {LoaderHookOrder{"client hook first", true}, LoaderHookOrder{"auto refresh first", false}}) {
    SCOPED_TRACE(order.name);
    int status = run_in_child([&order] {
      void* a = load_fixture("libvlld.so");
      void* b = load_fixture("libvlld_ctor.so");  // its constructor loads nothing without VLLD_PARTNER
      auto open_a = symbol<open_fn>(a, "vlld_open");
      auto open_b = symbol<open_fn>(b, "vlld_open");
      if (vorlap_register("libvlfx_.*\\.so$", "vlfx_add", fn(replacement_add), nullptr) != 0) return 10;
      auto client = [] {
        return vorlap_register("libvlld\\.so$", "dlopen", reinterpret_cast<void*>(&client_dlopen), &g_client_previous);
      };
      if (order.client_first && client() != 0) return 11;
      if (vorlap_set_auto_refresh(1) != 0) return 12;
      if (!order.client_first && (client() != 0 || vorlap_refresh(0) != 0)) return 13;
      void* from_a = open_a(fixture_path("libvlfx_ld_gnu_now.so").c_str());
      if (g_client_opens != 1) return 1;  // library a's load must pass through the client's hook
      void* from_b = open_b(fixture_path("libvlfx_lld_gnu_now.so").c_str());
      if (g_client_opens != 1) return 2;  // library b's must not
      for (void* loaded : {from_a, from_b})
        if (loaded == nullptr || symbol<binary_fn>(loaded, "vlfx_call_add")(1, 1) != 1002) return 3;
      return 0;
    });
    EXPECT_EQ(status, 0) << "1: a's load bypassed the client's hook; 2: b's went through it; 3: not hooked";
  }
}

// A user that loaded the engine with dlopen and closes it after hooking: the slots and the
// signal actions point into the engine, so it must stay loaded. A copy of the engine in a
// namespace of its own (its exports would otherwise bind to the engine this program links),
// hooking a library of that namespace.
#ifdef __GLIBC__
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

TEST_F(SoundnessTest, TheEngineStaysLoadedOnceItHasWrittenASlot) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's runtime cannot start again in a namespace of its own";
#endif
  tarvo::testing::TempDir dir;
  std::string copy = dir.file("libvorlap-copy.so");
  {
    std::ifstream from(HOOK_LIB, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
  }
  int status = run_in_child([&copy] {
    void* engine = dlmopen(LM_ID_NEWLM, copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (engine == nullptr) return 77;
    Lmid_t space = 0;
    if (dlinfo(engine, RTLD_DI_LMID, &space) != 0) return 10;
    void* fixture = dlmopen(space, fixture_path("libvlpid.so").c_str(), RTLD_NOW);
    if (fixture == nullptr) return 11;
    static auto fake_getpid = []() -> int { return 4242; };
    auto do_register = symbol<int (*)(const char*, const char*, void*, void**)>(engine, "vorlap_register");
    auto do_refresh = symbol<int (*)(int)>(engine, "vorlap_refresh");
    if (do_register("libvlpid\\.so$", "getpid", reinterpret_cast<void*>(+fake_getpid), nullptr) != 0) return 12;
    if (do_refresh(0) != 0) return 13;
    if (symbol<int (*)()>(fixture, "vlpid_call")() != 4242) return 14;
    dlclose(engine);
    return mapped(copy) ? 0 : 1;
  });
  if (status == 77) GTEST_SKIP() << "no new namespace here";
  EXPECT_EQ(status, 0) << "1: the engine was unloaded";
}
#endif

// A thread that holds a block registers (ordinary use: block, register several, unblock)
// while another thread clears and a third runs a pass that waits at the block: the clear
// must not hold the registry lock while it waits for that pass.
TEST_F(SoundnessTest, RegisteringUnderABlockWhileAnotherThreadClearsNeverHangs) {
  int status = run_in_child([] {
    load_fixture("libvlfx_ld_gnu_now.so");
    if (vorlap_refresh(0) != 0) return 10;
    for (int round = 0; round < 50; round++) {
      std::atomic<int> stage{0};
      std::thread blocker([&stage] {
        vorlap_block_refresh();
        stage = 1;
        while (stage < 3) std::this_thread::yield();
        vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_mul", fn(replacement_mul), nullptr);
        vorlap_unblock_refresh();
      });
      while (stage < 1) std::this_thread::yield();
      std::thread passer([&stage] {
        stage = 2;
        vorlap_refresh(0);  // waits at the block
      });
      while (stage < 2) std::this_thread::yield();
      std::thread clearer([&stage] {
        stage = 3;
        vorlap_clear();
      });
      blocker.join();
      passer.join();
      clearer.join();
    }
    return 0;
  }, 60);
  EXPECT_EQ(status, 0) << (status == kTimedOut ? "hung" : "failed");
}

// Numbered groups are created one at a time; memory must grow with their number, not with its
// square (each creation must not leave a copy of every group behind).
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(SoundnessTest, ManyNumberedGroupsTakeLinearMemory) {
  int status = run_in_child([] {
    long before = resident_kb();
    // A registration without a pattern fails, but creates its group first.
    for (int group = 0; group < 6000; group++)
      if (vorlap_grouped_register(group * 7 % 6000, nullptr, "x", nullptr, nullptr) != VL_RESULT_INVALID_ARGUMENT)
        return 10;
    long grown = resident_kb() - before;
    return grown < 32 * 1024 ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "1: 6,000 groups took 32 MB or more";
}

// A fault in the middle of one library's hooking through a handle: the slot pages opened
// before it must get their protection back.
struct DynamicTables {
  uintptr_t rela = 0;
  size_t rela_size = 0;
};

DynamicTables dynamic_tables(const LoadedImage& image) {
  DynamicTables tables;
  for (int i = 0; i < image.phnum; i++) {
    if (image.phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(image.bias + image.phdr[i].p_vaddr); dyn->d_tag != DT_NULL;
         dyn++) {
      if (dyn->d_tag == DT_RELA) tables.rela = dyn->d_un.d_ptr;
      if (dyn->d_tag == DT_RELASZ) tables.rela_size = dyn->d_un.d_val;
    }
  }
  // glibc rewrites the pointer in place to an absolute address; bionic leaves it relative.
  if (tables.rela != 0 && tables.rela < image.start) tables.rela += image.bias;
  return tables;
}

bool page_is_writable(uintptr_t addr) {
  vl_maps_invalidate();
  const char* perms = nullptr;
  if (vl_maps_query(addr, nullptr, nullptr, &perms, nullptr, nullptr) != 1) return true;
  return perms[1] == 'w';
}

TEST_F(SoundnessTest, AFaultWhileHookingThroughAHandleRestoresTheOpenedPages) {
  int status = run_in_child([] {
    void* handle = load_fixture("libvlbulk.so");
    LoadedImage image = find_image("libvlbulk.so");
    DynamicTables tables = dynamic_tables(image);
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (tables.rela == 0 || tables.rela_size < 4 * page) return 10;
    uintptr_t table_slot_addr = reinterpret_cast<uintptr_t>(symbol<binary_fn const* (*)()>(handle, "vlbulk_table_address")());
    if (page_is_writable(table_slot_addr)) return 11;  // read-only after relocation
    // The data table's middle becomes unreadable: slots before it are written, then a fault.
    uintptr_t hidden = (tables.rela + tables.rela_size / 2) & ~(page - 1);
    if (mprotect(reinterpret_cast<void*>(hidden), page, PROT_NONE) != 0) return 12;
    void* engine_handle = vorlap_elf_open("libvlbulk.so");
    if (engine_handle == nullptr) return 13;
    int result = vorlap_got_hook_symbol(engine_handle, "vlfx_add", fn(replacement_add), nullptr);
    vorlap_elf_close(engine_handle);
    if (result != VL_RESULT_FAULT) return 14;
    if (symbol<binary_fn const* (*)()>(handle, "vlbulk_table_address")()[0] != &replacement_add) return 15;
    for (uintptr_t at = table_slot_addr; at < table_slot_addr + 4000 * sizeof(void*); at += page)
      if (page_is_writable(at)) return 1;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: a slot page was left writable";
}

}  // namespace
