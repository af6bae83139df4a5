// Trimmed and compressed heap dumps on the real runtime (Debian's ART 11 in art_launcher),
// against today's plain dump of the same heap in the same run: for heaps of about 10, 60 and
// 250 MiB, the file size of the trimmed dump and of the untrimmed compressed one over the
// plain dump's, and the child's time for each over the plain dump's.
//
//   hprof_art_bench [--rounds N] [--mib 10,60,250] [--random]
//
// The heap is made like the one measured on a device: byte[] about 91 %, int[] about 7 % of
// it, and about 440 small objects per MiB (the records a leak analysis reads: instances with
// int fields, references, a String each). The byte[] contents are text-like (words of a small
// vocabulary), or random bytes with --random, which no compressor shrinks. A time is that of
// forkDump/forkDumpCompressed waiting for the child: suspension, fork and resumption (the
// app's pause, the same for all three) and the child's dump, to its exit. The kinds take turns
// in each round; each ratio is of medians.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "art_host.h"

using namespace tarvo::art_host;

namespace {


std::vector<int> sizes_from(const char* list) {
  std::vector<int> sizes;
  for (const char* at = list; *at != '\0';) {
    sizes.push_back(atoi(at));
    const char* comma = strchr(at, ',');
    if (comma == nullptr) break;
    at = comma + 1;
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  bool emulated = !tarvo::testing::emulator_prefix().empty();
  int rounds = emulated ? 3 : 5;
  std::vector<int> mibs = {10, 60, 250};
  bool random = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--mib") == 0 && i + 1 < argc) mibs = sizes_from(argv[++i]);
    else if (strcmp(argv[i], "--random") == 0) random = true;
  }
  printf("hprof_art_bench (%s): %d rounds, ART 11 imageless, interpreter only, %s byte[] contents\n", TARVO_ABI,
         rounds, random ? "random" : "text-like");
  printf("%8s %12s %14s %14s %12s %14s %14s\n", "heap", "plain size", "trimmed/plain", "gz/plain", "plain time",
         "trimmed/plain", "gz/plain");
  printf("%8s %12s %14s %14s %12s %14s %14s\n", "MiB", "MB", "size", "size", "ms", "time", "time");
  int failures = 0;
  for (int mib : mibs) {
    constexpr int kNodeBytes = 952 * 1024;  // 91 % of a MiB
    constexpr int kNodeInts = 18 * 1024;    // 7 %
    int smalls = 440 * mib;
    Runtime runtime("HeapScenarios.bench",
                    {host_natives(), heap_natives(), hprof_library(), "@/plain.hprof", "@/trimmed.hprof.gz",
                     "@/compressed.hprof.gz", std::to_string(mib), std::to_string(kNodeBytes),
                     std::to_string(kNodeInts), std::to_string(rounds), std::to_string(smalls), random ? "0" : "1"},
                    30);
    int exit = runtime.wait_exit(1800);
    std::string out = runtime.out();
    std::vector<long long> plain_ns = values_of(out, "plainNs"), trimmed_ns = values_of(out, "trimmedNs"),
                           gz_ns = values_of(out, "compressedNs");
    std::vector<long long> plain_size = values_of(out, "plainSize"), trimmed_size = values_of(out, "trimmedSize"),
                           gz_size = values_of(out, "compressedSize");
    bool complete = exit == 0 && plain_ns.size() == static_cast<size_t>(rounds) &&
                    trimmed_ns.size() == plain_ns.size() && gz_ns.size() == plain_ns.size() &&
                    std::count(plain_ns.begin(), plain_ns.end(), -1) + std::count(trimmed_ns.begin(), trimmed_ns.end(), -1) +
                            std::count(gz_ns.begin(), gz_ns.end(), -1) == 0;
    if (!complete) {
      ++failures;
      printf("%8d  incomplete run (exit %d):\n%s\n%s\n", mib, exit, out.c_str(), runtime.log().c_str());
      continue;
    }
    double plain = median(plain_size);
    printf("%8d %12.1f %13.2f%% %13.1f%% %12.1f %14.3f %14.3f\n", mib, plain / 1e6, 100 * median(trimmed_size) / plain,
           100 * median(gz_size) / plain, median(plain_ns) / 1e6, median(trimmed_ns) / median(plain_ns),
           median(gz_ns) / median(plain_ns));
    fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
