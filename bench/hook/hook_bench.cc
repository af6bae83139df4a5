// Refresh passes over 100 to 2,000 loaded libraries against the bare enumeration, and symbol
// lookup through a library's own hash table against dlsym.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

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

// Mean microseconds of a timed loop, kept under `name` for the ratios printed at the end.
std::map<std::string, double> g_in_process_us;

struct MeanOf {
  benchmark::State& state;
  const char* name;
  std::chrono::steady_clock::duration total{};
  ~MeanOf() {
    if (state.iterations() > 0)
      g_in_process_us[name] = std::chrono::duration<double, std::micro>(total).count() / static_cast<double>(state.iterations());
  }
};

void BM_DlIteratePhdrAfterLoad(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  int libraries = 0;
  MeanOf mean{state, "iterate after a load"};
  for (auto _ : state) {
    state.PauseTiming();
    if (!load_and_unload_other()) return state.SkipWithError("cannot load the stub library");
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    libraries = 0;
    dl_iterate_phdr(count_cb, &libraries);
    benchmark::DoNotOptimize(libraries);
    mean.total += std::chrono::steady_clock::now() - start;
  }
}
BENCHMARK(BM_DlIteratePhdrAfterLoad)->Unit(benchmark::kMicrosecond);

void BM_WholeSteadyPass(benchmark::State& state) {
  if (!load_libraries()) return state.SkipWithError("cannot load the benchmark libraries");
  vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(add_a), nullptr);
  vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(mul_a), nullptr);
  vorlap_refresh(0);
  {
    MeanOf mean{state, "whole pass after a load"};
    for (auto _ : state) {
      state.PauseTiming();
      if (!load_and_unload_other()) return state.SkipWithError("cannot load the stub library");
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      vorlap_refresh(0);
      mean.total += std::chrono::steady_clock::now() - start;
    }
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

// Passes over a given number of libraries, each in a child forked before anything else (the
// engine reads the platform level once per process, and loaded libraries stay): it loads
// them, then times one operation per request. The memory-map walk (level 19) and the loader's
// enumeration (level 30), each with its own dl_iterate_phdr baseline in the same process.
enum Op : char { kFirstPass = 'f', kIdlePass = 's', kIterate = 'i' };

struct Server {
  int level;
  int count;
  pid_t pid = -1;
  int ask = -1;
  int answer = -1;
};

Server g_servers[] = {{19, 100}, {30, 100}, {30, 300}, {30, 2000}};

bool load_first(int count) {
  for (int i = 1; i <= count; i++) {
    std::string path = std::string(BENCH_LIBS) + "/libvlbench_" + std::to_string(i) + ".so";
    if (dlopen(path.c_str(), RTLD_NOW) == nullptr) return false;
  }
  return true;
}

void register_both(bool flip) {
  vorlap_register(kPattern, "vlfx_add", reinterpret_cast<void*>(flip ? add_a : add_b), nullptr);
  vorlap_register(kPattern, "vlfx_mul", reinterpret_cast<void*>(flip ? mul_a : mul_b), nullptr);
}

[[noreturn]] void serve(const Server& server, int ask, int answer) {
  set_api_level(server.level);
  bool ready = load_first(server.count);
  bool flip = false;
  if (ready) {
    register_both(flip);
    vorlap_refresh(0);
  }
  char request;
  while (read(ask, &request, 1) == 1) {
    int64_t nanoseconds = -1;
    if (ready) {
      if (request == kFirstPass) {  // from a cleared engine, each slot really rewritten
        vorlap_clear();
        flip = !flip;
        register_both(flip);
      }
      auto start = std::chrono::steady_clock::now();
      if (request == kIterate) {
        int libraries = 0;
        dl_iterate_phdr(count_cb, &libraries);
        benchmark::DoNotOptimize(libraries);
      } else {
        vorlap_refresh(0);
      }
      nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
    if (write(answer, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) break;
  }
  unlink(getenv("ANDROID_BUILD_PROP"));
  _exit(0);
}

void start_servers() {
  for (Server& server : g_servers) {
    int ask[2], answer[2];
    if (pipe(ask) != 0 || pipe(answer) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(ask[1]);
      close(answer[0]);
      // The earlier children's pipes: each child must see its own end of requests.
      for (Server& earlier : g_servers)
        if (earlier.pid > 0) {
          close(earlier.ask);
          close(earlier.answer);
        }
      serve(server, ask[0], answer[1]);
    }
    close(ask[0]);
    close(answer[1]);
    server.pid = pid;
    server.ask = ask[1];
    server.answer = answer[0];
  }
}

void stop_servers() {
  for (Server& server : g_servers) {
    if (server.pid <= 0) continue;
    close(server.ask);
    close(server.answer);
    waitpid(server.pid, nullptr, 0);
  }
}

// Mean time of each (level, count, op) measured, for the ratios printed at the end.
std::map<std::string, double> g_means_us;

std::string key(int level, int count, Op op) {
  return std::to_string(level) + "/" + std::to_string(count) + "/" + static_cast<char>(op);
}

void timed_by_server(benchmark::State& state, int level, Op op) {
  int count = static_cast<int>(state.range(0));
  Server* server = nullptr;
  for (Server& s : g_servers)
    if (s.level == level && s.count == count) server = &s;
  if (server == nullptr || server->pid <= 0) return state.SkipWithError("no child for that count");
  double total = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    int64_t nanoseconds = -1;
    if (write(server->ask, &op, 1) != 1 ||
        read(server->answer, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds || nanoseconds < 0)
      return state.SkipWithError("the child cannot run it");
    state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
    total += static_cast<double>(nanoseconds) / 1e3;
    iterations++;
  }
  if (iterations > 0) g_means_us[key(level, count, op)] = total / static_cast<double>(iterations);
  state.counters["libraries"] = count;
}

void BM_IdlePassMemoryMapWalk(benchmark::State& state) { timed_by_server(state, 19, kIdlePass); }
void BM_DlIteratePhdrMemoryMapWalk(benchmark::State& state) { timed_by_server(state, 19, kIterate); }
void BM_FirstPassAt(benchmark::State& state) { timed_by_server(state, 30, kFirstPass); }
void BM_DlIteratePhdrAt(benchmark::State& state) { timed_by_server(state, 30, kIterate); }
// Fixed counts: each request is a round trip to the child, which dwarfs a bare enumeration.
BENCHMARK(BM_IdlePassMemoryMapWalk)->Arg(100)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlIteratePhdrMemoryMapWalk)->Arg(100)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstPassAt)->Arg(100)->Arg(300)->Arg(2000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DlIteratePhdrAt)->Arg(100)->Arg(300)->Arg(2000)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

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

void print_ratio(const char* what, double value, double baseline) {
  if (value > 0 && baseline > 0) printf("  %-52s %10.1f us  %6.2fx dl_iterate_phdr\n", what, value, value / baseline);
}

// Each cost against dl_iterate_phdr over the same libraries in the same process and run.
void print_ratios() {
  printf("\nRatios against dl_iterate_phdr measured in the same run:\n");
  print_ratio("idle pass, memory-map walk, 100 libraries", g_means_us[key(19, 100, kIdlePass)],
              g_means_us[key(19, 100, kIterate)]);
  for (int count : {100, 300, 2000}) {
    std::string what = "first pass, " + std::to_string(count) + " libraries";
    double first = g_means_us[key(30, count, kFirstPass)];
    print_ratio(what.c_str(), first, g_means_us[key(30, count, kIterate)]);
    if (first > 0) printf("  %-52s %10.2f us per library\n", "", first / count);
  }
  print_ratio("whole pass after a load, 300 libraries", g_in_process_us["whole pass after a load"],
              g_in_process_us["iterate after a load"]);
}

int main(int argc, char** argv) {
  start_servers();
  set_api_level(30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_servers();
  print_ratios();
  unlink(getenv("ANDROID_BUILD_PROP"));
  return 0;
}
