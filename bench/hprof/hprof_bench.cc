// The pause a forked heap dump costs the app (suspend, fork, resume) for heaps of touched
// memory, next to an in-process dump that writes the same memory to a file, and the cost of
// Initialize() for API level 35 when the runtime's symbols sit in the compressed debug data
// of a library the size of a real libart.so.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "hprof_dump_impl.h"
#include "hprof_dump_v_impl.h"

namespace {

using tarvo::leak_monitor::HprofDumpImpl;
using tarvo::leak_monitor::HprofDumpVImpl;
using Clock = std::chrono::steady_clock;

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

// The app's pause: from the start of the suspension to the end of the resumption in the
// parent. The child (whose dump the stand-in makes tiny) is reaped outside the timing.
void BM_ForkedDumpPause(benchmark::State& state) {
  g_heap.Get(state.range(0));
  HprofDumpImpl* strategy = Strategy();
  std::string path = g_dir + "/forked.hprof";
  for (auto _ : state) {
    auto begin = Clock::now();
    pid_t pid = strategy->SuspendAndFork();
    if (pid == 0) {
      strategy->DumpHeap(path.c_str());
      _exit(0);
    }
    if (pid < 0 || !strategy->Resume()) {
      state.SkipWithError("fork failed");
      break;
    }
    auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    int status;
    waitpid(pid, &status, 0);
  }
  state.counters["MiB"] = static_cast<double>(state.range(0));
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

// A fresh strategy each time: Initialize() resolves only once per object.
void BM_VInitializeFromDebugData(benchmark::State& state) {
  for (auto _ : state) {
    HprofDumpVImpl fresh;
    if (!fresh.Initialize()) {
      state.SkipWithError("Initialize failed");
      break;
    }
  }
  struct stat st;
  if (stat(HPROF_LARGE_ART, &st) == 0) state.counters["library_MiB"] = st.st_size / 1048576.0;
}

void HeapSizes(benchmark::internal::Benchmark* b) {
  const char* sizes = getenv("HPROF_BENCH_MIB");  // e.g. "256,1024" under an emulator
  std::string list = sizes && *sizes ? sizes : "256,1024,4096";
  for (size_t at = 0; at < list.size();) {
    size_t comma = list.find(',', at);
    b->Arg(atol(list.substr(at, comma - at).c_str()));
    at = comma == std::string::npos ? list.size() : comma + 1;
  }
}

BENCHMARK(BM_VInitializeFromDebugData)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ForkedDumpPause)->Apply(HeapSizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_InProcessDumpWrite)->Apply(HeapSizes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string cleanup = "rm -rf " + g_dir;
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
