// Refresh passes over about 300 loaded libraries against the bare enumeration, and symbol
// lookup through a library's own hash table against dlsym.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <string>
#include <vector>

#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vorlap.h"

extern "C" {
__attribute__((visibility("default"), noinline)) int vlfx_add(int a, int b) { return a + b; }
__attribute__((visibility("default"), noinline)) int vlfx_mul(int a, int b) { return a * b; }
}

namespace {

constexpr char kPattern[] = "/libvlbench_[0-9]*\\.so$";

int add_a(int a, int b) { return a + b + 1; }
int mul_a(int a, int b) { return a * b + 1; }
int add_b(int a, int b) { return a + b + 2; }
int mul_b(int a, int b) { return a * b + 2; }

// The API level the engine reads (through the host's build.prop file): 23 and above
// enumerate through the loader, 20 and below through /proc/self/maps.
void set_api_level(int level) {
  static const std::string path = "/tmp/vorlap-bench-" + std::to_string(getpid()) + ".prop";
  std::ofstream(path) << "ro.build.version.sdk=" << level << "\n";
  setenv("ANDROID_BUILD_PROP", path.c_str(), 1);
}

// Loads the benchmark libraries once per process.
bool load_libraries() {
  static bool loaded = [] {
    for (int i = 1; i <= BENCH_COUNT; i++) {
      std::string path = std::string(BENCH_LIBS) + "/libvlbench_" + std::to_string(i) + ".so";
      if (dlopen(path.c_str(), RTLD_NOW) == nullptr) return false;
    }
    return true;
  }();
  return loaded;
}

int count_cb(dl_phdr_info*, size_t, void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

void BM_DlIteratePhdr(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  int libraries = 0;
  for (auto _ : state) {
    libraries = 0;
    dl_iterate_phdr(count_cb, &libraries);
    benchmark::DoNotOptimize(libraries);
  }
  state.counters["libraries"] = libraries;
}
BENCHMARK(BM_DlIteratePhdr)->Unit(benchmark::kMicrosecond);

// The engine's own enumeration: the API level and dladdr asked, the linker record added.
void BM_SemiDlIteratePhdr(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  int libraries = 0;
  for (auto _ : state) {
    libraries = 0;
    semi_dl_iterate_phdr(count_cb, &libraries);
    benchmark::DoNotOptimize(libraries);
  }
  state.counters["libraries"] = libraries;
}
BENCHMARK(BM_SemiDlIteratePhdr)->Unit(benchmark::kMicrosecond);

// Every iteration starts from a cleared engine and hooks two symbols in every library
// again, alternating replacements so that each slot is really rewritten.
void BM_FirstPass(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    vorlap_clear();
    flip = !flip;
    vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(flip ? add_a : add_b), nullptr);
    vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(flip ? mul_a : mul_b), nullptr);
    state.ResumeTiming();
    vorlap_refresh(0);
  }
  vorlap_clear();
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMicrosecond);

// Nothing new: every library was hooked at its address before (loader mode, level 30).
void BM_SteadyPass(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(add_a), nullptr);
  vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(mul_a), nullptr);
  vorlap_refresh(0);
  for (auto _ : state) vorlap_refresh(0);
  vorlap_clear();
}
BENCHMARK(BM_SteadyPass)->Unit(benchmark::kMicrosecond);

// Nothing new either, but a library was loaded and unloaded before each pass (outside the
// timing), so the loader's counters moved and the pass walks every library: what each pass
// costs where the loader has no counters (bionic before API level 30). Its baseline is
// dl_iterate_phdr after the same load and unload, since both meet caches the loader cooled.
bool load_and_unload_other() {
  void* other = dlopen(BENCH_LIBART_STUBS, RTLD_NOW | RTLD_LOCAL);
  return other != nullptr && dlclose(other) == 0;
}

void BM_DlIteratePhdrAfterLoad(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  int libraries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!load_and_unload_other()) return state.SkipWithError("cannot load the stub library");
    state.ResumeTiming();
    libraries = 0;
    dl_iterate_phdr(count_cb, &libraries);
    benchmark::DoNotOptimize(libraries);
  }
}
BENCHMARK(BM_DlIteratePhdrAfterLoad)->Unit(benchmark::kMicrosecond);

void BM_WholeSteadyPass(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(add_a), nullptr);
  vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(mul_a), nullptr);
  vorlap_refresh(0);
  for (auto _ : state) {
    state.PauseTiming();
    if (!load_and_unload_other()) return state.SkipWithError("cannot load the stub library");
    state.ResumeTiming();
    vorlap_refresh(0);
  }
  vorlap_clear();
}
BENCHMARK(BM_WholeSteadyPass)->Unit(benchmark::kMicrosecond);

// dlopen of a small library through another library's dlopen import, with automatic refresh
// off (the baseline) and on: the pass on the loading thread is the difference. Unloading
// is outside the timing.
void dlopen_small(benchmark::State& state, bool auto_refresh) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  void* loader = dlopen(BENCH_LOADER, RTLD_NOW);
  auto open = loader != nullptr ? reinterpret_cast<void* (*)(const char*)>(dlsym(loader, "vlld_open")) : nullptr;
  if (open == nullptr) return state.SkipWithError("cannot load the loader library");
  vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(add_a), nullptr);
  vorlap_refresh(0);
  if (vorlap_set_auto_refresh(auto_refresh ? 1 : 0) != 0) return state.SkipWithError("cannot turn it on");
  for (auto _ : state) {
    void* small = open(BENCH_SMALL);
    state.PauseTiming();
    if (small == nullptr || dlclose(small) != 0) return state.SkipWithError("cannot load the small library");
    state.ResumeTiming();
  }
  vorlap_set_auto_refresh(0);
  vorlap_clear();
}
void BM_DlopenAutoRefreshOff(benchmark::State& state) { dlopen_small(state, false); }
void BM_DlopenAutoRefreshOn(benchmark::State& state) { dlopen_small(state, true); }
BENCHMARK(BM_DlopenAutoRefreshOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlopenAutoRefreshOn)->Unit(benchmark::kMicrosecond);

// The engine reads the platform level once per process, so steady passes in legacy mode
// (level 19: the memory map is walked) run in a child forked before anything else, which
// times one pass per request.
struct LegacyServer {
  pid_t pid = -1;
  int ask = -1;
  int answer = -1;
};
LegacyServer g_legacy;

[[noreturn]] void serve_legacy_passes(int ask, int answer) {
  set_api_level(19);
  bool ready = load_libraries();
  if (ready) {
    vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(add_a), nullptr);
    vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(mul_a), nullptr);
    vorlap_refresh(0);
  }
  char request;
  while (read(ask, &request, 1) == 1) {
    int64_t nanoseconds = -1;
    if (ready) {
      auto start = std::chrono::steady_clock::now();
      vorlap_refresh(0);
      nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
    if (write(answer, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) break;
  }
  unlink(getenv("ANDROID_BUILD_PROP"));
  _exit(0);
}

void start_legacy_server() {
  int ask[2], answer[2];
  if (pipe(ask) != 0 || pipe(answer) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    close(ask[1]);
    close(answer[0]);
    serve_legacy_passes(ask[0], answer[1]);
  }
  close(ask[0]);
  close(answer[1]);
  g_legacy = {pid, ask[1], answer[0]};
}

void stop_legacy_server() {
  if (g_legacy.pid <= 0) return;
  close(g_legacy.ask);
  close(g_legacy.answer);
  waitpid(g_legacy.pid, nullptr, 0);
}

void BM_SteadyPassLegacy(benchmark::State& state) {
  if (g_legacy.pid <= 0) return state.SkipWithError("no legacy-mode child");
  for (auto _ : state) {
    char request = 1;
    int64_t nanoseconds = -1;
    if (write(g_legacy.ask, &request, 1) != 1 ||
        read(g_legacy.answer, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds || nanoseconds < 0)
      return state.SkipWithError("the legacy-mode child cannot run passes");
    state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  }
}
BENCHMARK(BM_SteadyPassLegacy)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- lookup on libart.so -----------------------------------------------------------------------

struct Libart {
  void* handle = nullptr;
  vl_elf_image image = {};
  bool ready = false;
};

int find_libart(dl_phdr_info* info, size_t, void* data) {
  auto* libart = static_cast<Libart*>(data);
  std::string name = info->dlpi_name;
  if (name != BENCH_LIBART) return 0;
  libart->ready = vl_elf_init(&libart->image, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum,
                              BENCH_LIBART) == 0;
  return 1;
}

Libart& libart() {
  static Libart* instance = [] {
    auto* l = new Libart();
    // Placeholders for the symbols whose libraries Debian does not install with libart.so.
    if (dlopen(BENCH_LIBART_STUBS, RTLD_NOW | RTLD_GLOBAL) == nullptr) return l;
    l->handle = dlopen(BENCH_LIBART, RTLD_NOW);
    if (l->handle != nullptr) dl_iterate_phdr(find_libart, l);
    return l;
  }();
  return *instance;
}

// Defined symbols reach the GNU hash chains; imported ones the scan below sym_offset.
const char* const kDefined[] = {"JNI_CreateJavaVM", "JNI_GetDefaultJavaVMInitArgs", "JNI_GetCreatedJavaVMs"};
const char* const kImported[] = {"pthread_mutex_lock", "strlen", "malloc"};

template <size_t N>
void lookup_symidx(benchmark::State& state, const char* const (&names)[N]) {
  Libart& l = libart();
  if (!l.ready) return state.SkipWithError("libart.so cannot be loaded here");
  uint32_t index = 0;
  for (auto _ : state) {
    for (const char* name : names) {
      if (vl_elf_find_symidx_by_name(&l.image, name, &index) != 0) return state.SkipWithError(name);
      benchmark::DoNotOptimize(index);
    }
  }
  state.SetItemsProcessed(state.iterations() * N);
  state.counters["symbols"] = l.image.uses_gnu_hash ? l.image.sym_offset : 0;
}

template <size_t N>
void lookup_dlsym(benchmark::State& state, const char* const (&names)[N]) {
  Libart& l = libart();
  if (!l.ready) return state.SkipWithError("libart.so cannot be loaded here");
  for (auto _ : state) {
    for (const char* name : names) benchmark::DoNotOptimize(dlsym(l.handle, name));
  }
  state.SetItemsProcessed(state.iterations() * N);
}

void BM_FindSymidx_Defined(benchmark::State& state) { lookup_symidx(state, kDefined); }
void BM_Dlsym_Defined(benchmark::State& state) { lookup_dlsym(state, kDefined); }
void BM_FindSymidx_Imported(benchmark::State& state) { lookup_symidx(state, kImported); }
void BM_Dlsym_Imported(benchmark::State& state) { lookup_dlsym(state, kImported); }
BENCHMARK(BM_FindSymidx_Defined);
BENCHMARK(BM_Dlsym_Defined);
BENCHMARK(BM_FindSymidx_Imported);
BENCHMARK(BM_Dlsym_Imported);

}  // namespace

int main(int argc, char** argv) {
  start_legacy_server();
  set_api_level(30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_legacy_server();
  unlink(getenv("ANDROID_BUILD_PROP"));
  return 0;
}
