// The pause a forked heap dump costs the app (suspend, fork, resume) for heaps of touched
// memory, next to a bare fork() of the same process and an in-process dump that writes the same
// memory to a file; and the cost of Initialize() for API level 35 when the runtime's symbols
// sit in the compressed debug data of a library the size of a real libart.so, next to one
// decompression of that data. Each measured row reports its ratio to the baseline row just
// before it, measured in the same run ("x_bare_fork", "x_one_decompression"), as a ratio of
// medians: wall time for the pause, thread CPU time for decoding and resolving.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "hprof_dump_impl.h"
#include "hprof_dump_v_impl.h"
#include "tarvo_linker/byte_buffer.h"
#include "tarvo_linker/elf_wrapper.h"
#include "tarvo_linker/xz_decoder.h"

namespace {

using tarvo::leak_monitor::HprofDumpImpl;
using tarvo::leak_monitor::HprofDumpVImpl;
using tarvo::linker::ByteBuffer;
using tarvo::linker::FileElfWrapper;
using Clock = std::chrono::steady_clock;

// Median seconds per iteration of each baseline row, by name, for the rows measured against it.
std::map<std::string, double> g_baselines;

// The row's own record of its iterations, so that its median can serve as another row's
// baseline. Medians, because the other work on a shared machine makes single iterations slow.
class Samples {
 public:
  void Add(double seconds) { seconds_.push_back(seconds); }
  double Median() {
    if (seconds_.empty()) return 0;
    std::sort(seconds_.begin(), seconds_.end());
    size_t n = seconds_.size();
    return n % 2 ? seconds_[n / 2] : (seconds_[n / 2 - 1] + seconds_[n / 2]) / 2;
  }

 private:
  std::vector<double> seconds_;
};

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// CPU time of the calling thread: decoding and parsing are CPU work, which other processes on
// the machine slow down in wall time but not in CPU time.
double ThreadCpuSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

void ReportRatio(benchmark::State& state, const char* counter, const std::string& baseline, double median) {
  state.counters["median_ms"] = median * 1e3;
  auto it = g_baselines.find(baseline);
  if (it != g_baselines.end() && it->second > 0) state.counters[counter] = median / it->second;
}

std::string g_dir;

// A heap of `mib` MiB whose every page has been written, kept until the size changes.
class TouchedMemory {
 public:
  char* Get(size_t mib) {
    if (mib != mib_) {
      if (data_ != nullptr) munmap(data_, mib_ << 20);
      data_ = static_cast<char*>(mmap(nullptr, mib << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      if (data_ == MAP_FAILED) abort();
      for (size_t i = 0; i < (mib << 20); i += 4096) data_[i] = static_cast<char>(i >> 12);
      mib_ = mib;
    }
    return data_;
  }

 private:
  char* data_ = nullptr;
  size_t mib_ = 0;
};

TouchedMemory g_heap;

void SetApiLevel(int level) {
  std::string path = g_dir + "/build.prop";
  FILE* file = fopen(path.c_str(), "w");
  fprintf(file, "ro.build.version.sdk=%d\n", level);
  fclose(file);
  setenv("ANDROID_BUILD_PROP", path.c_str(), 1);
}

HprofDumpImpl* Strategy() {
  static HprofDumpImpl* strategy = [] {
    HprofDumpImpl* impl = HprofDumpImpl::GetInstance(35);
    if (!impl->Initialize()) abort();
    return impl;
  }();
  return strategy;
}

// The floor of any forked dump: fork() of this same process, whose child exits at once.
void BM_BareFork(benchmark::State& state) {
  g_heap.Get(state.range(0));
  Samples samples;
  for (auto _ : state) {
    auto begin = Clock::now();
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    auto end = Clock::now();
    if (pid < 0) {
      state.SkipWithError("fork failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    samples.Add(Seconds(end - begin));
    int status;
    waitpid(pid, &status, 0);
  }
  g_baselines["bare_fork/" + std::to_string(state.range(0))] = samples.Median();
  state.counters["median_ms"] = g_baselines["bare_fork/" + std::to_string(state.range(0))] * 1e3;
  state.counters["MiB"] = static_cast<double>(state.range(0));
}

// The app's pause: from the start of the suspension to the end of the resumption in the
// parent. The child (whose dump the stand-in makes tiny) is reaped outside the timing.
void BM_ForkedDumpPause(benchmark::State& state) {
  g_heap.Get(state.range(0));
  HprofDumpImpl* strategy = Strategy();
  std::string path = g_dir + "/forked.hprof";
  Samples samples;
  for (auto _ : state) {
    auto begin = Clock::now();
    pid_t pid = strategy->SuspendAndFork();
    if (pid == 0) {
      strategy->DumpHeap(path.c_str(), -1);
      _exit(0);
    }
    if (pid < 0 || !strategy->Resume()) {
      state.SkipWithError("fork failed");
      break;
    }
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    samples.Add(Seconds(end - begin));
    int status;
    waitpid(pid, &status, 0);
  }
  state.counters["MiB"] = static_cast<double>(state.range(0));
  ReportRatio(state, "x_bare_fork", "bare_fork/" + std::to_string(state.range(0)), samples.Median());
}

// An in-process dump blocks the app at least for writing the heap out.
void BM_InProcessDumpWrite(benchmark::State& state) {
  size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const char* heap = g_heap.Get(state.range(0));
  std::string path = g_dir + "/in-process.hprof";
  for (auto _ : state) {
    auto begin = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (size_t done = 0; done < bytes;) {
      ssize_t n = write(fd, heap + done, bytes - done < (8u << 20) ? bytes - done : (8u << 20));
      if (n <= 0) abort();
      done += static_cast<size_t>(n);
    }
    close(fd);
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    unlink(path.c_str());
  }
  state.counters["MiB"] = static_cast<double>(state.range(0));
}

// The library's compressed debug data, found through its section headers.
struct DebugData {
  std::shared_ptr<FileElfWrapper> file;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

DebugData FindDebugData() {
  DebugData found;
  found.file = std::make_shared<FileElfWrapper>(HPROF_LARGE_ART);
  if (!found.file->IsValid()) return found;
  const uint8_t* image = found.file->data();
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image);
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image + header->e_shoff);
  const char* names = reinterpret_cast<const char*>(image + sections[header->e_shstrndx].sh_offset);
  for (int i = 0; i < header->e_shnum; i++) {
    if (strcmp(names + sections[i].sh_name, ".gnu_debugdata") != 0) continue;
    found.data = image + sections[i].sh_offset;
    found.size = sections[i].sh_size;
  }
  return found;
}

// The floor of resolving from debug data: decompressing it once.
void BM_DecompressDebugData(benchmark::State& state) {
  DebugData debug_data = FindDebugData();
  if (debug_data.data == nullptr) {
    state.SkipWithError("no .gnu_debugdata");
    return;
  }
  Samples samples;
  size_t decoded_size = 0;
  for (auto _ : state) {
    double begin = ThreadCpuSeconds();
    ByteBuffer decoded;
    if (!tarvo::linker::DecompressXz(debug_data.data, debug_data.size, decoded)) {
      state.SkipWithError("decompression failed");
      break;
    }
    decoded_size = decoded.size();
    samples.Add(ThreadCpuSeconds() - begin);
  }
  g_baselines["one_decompression"] = samples.Median();
  state.counters["median_ms"] = g_baselines["one_decompression"] * 1e3;
  state.counters["compressed_KiB"] = debug_data.size / 1024.0;
  state.counters["decoded_KiB"] = decoded_size / 1024.0;
}

// A fresh strategy each time: Initialize() resolves only once per object. Its 8 lookups all
// reach the debug data.
void BM_VInitializeFromDebugData(benchmark::State& state) {
  Samples samples;
  for (auto _ : state) {
    double begin = ThreadCpuSeconds();
    HprofDumpVImpl fresh;
    if (!fresh.Initialize()) {
      state.SkipWithError("Initialize failed");
      break;
    }
    samples.Add(ThreadCpuSeconds() - begin);
  }
  struct stat st;
  if (stat(HPROF_LARGE_ART, &st) == 0) state.counters["library_MiB"] = st.st_size / 1048576.0;
  ReportRatio(state, "x_one_decompression", "one_decompression", samples.Median());
}

std::vector<long> HeapSizes() {
  const char* sizes = getenv("HPROF_BENCH_MIB");  // e.g. "256,1024" under an emulator
  std::string list = sizes && *sizes ? sizes : "256,1024,4096";
  std::vector<long> result;
  for (size_t at = 0; at < list.size();) {
    size_t comma = list.find(',', at);
    result.push_back(atol(list.substr(at, comma - at).c_str()));
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
  return result;
}

// Each measured row right after its baseline, so that both see the same load on the machine.
void RegisterBenchmarks() {
  benchmark::RegisterBenchmark("BM_DecompressDebugData", BM_DecompressDebugData)
      ->Unit(benchmark::kMillisecond)->Iterations(15);
  benchmark::RegisterBenchmark("BM_VInitializeFromDebugData", BM_VInitializeFromDebugData)
      ->Unit(benchmark::kMillisecond)->Iterations(15);
  for (long mib : HeapSizes()) {
    benchmark::RegisterBenchmark("BM_BareFork", BM_BareFork)
        ->Arg(mib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
    benchmark::RegisterBenchmark("BM_ForkedDumpPause", BM_ForkedDumpPause)
        ->Arg(mib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);
  }
  for (long mib : HeapSizes())
    benchmark::RegisterBenchmark("BM_InProcessDumpWrite", BM_InProcessDumpWrite)
        ->Arg(mib)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace
int main(int argc, char** argv) {
  char dir[] = "/tmp/hprof-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  g_dir = dir;
  SetApiLevel(35);
  if (dlopen(HPROF_LARGE_ART, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    fprintf(stderr, "cannot load %s: %s\n", HPROF_LARGE_ART, dlerror());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RegisterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cleanup = "rm -rf " + g_dir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
