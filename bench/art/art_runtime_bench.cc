// Benchmarks on the real runtime (Debian's ART 11 in art_launcher), ratios against baselines
// measured in the same run:
//  - ANR: from SIGQUIT to the runtime's report complete (its "----- end <pid> -----" line),
//    the runtime alone against the same scenario with the ANR capture set up, against the
//    runtime with one idle native thread more, and both again with the 24 idle Java threads an
//    app has started (the shape of a real app). The processes run side by side and are
//    signalled in turn, the first one changing by round.
//  - Heap dump: the pause around forkDump (suspend, fork, resume; not waiting for the child)
//    against a bare fork() of the same runtime process; and the dump's time and file size.
//
//   art_runtime_bench [--rounds N]   (default 30 natively, 10 under emulation)
//
// Under qemu-user the runtime's report takes about 5 s whatever else happens: the report
// unwinds every thread of the process by sending it a signal, qemu's own host thread shows up
// among the guest's threads and never answers, and the unwinder waits out its time-out ("the
// thread has not responded to signal in time"). The arm64 ANR ratio is then a ratio of two
// such time-outs; the x86_64 one is the meaningful one.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "art_host.h"

using namespace tarvo::art_host;

namespace {


// The time of the last "event onAnrSignal" the scenario printed (the same clock), or -1.
long long last_callback_ns(const Runtime& runtime) {
  long long ns = -1;
  for (const std::string& line : tarvo::testing::split_lines(runtime.out())) {
    size_t at = line.rfind(" ns=");
    if (line.rfind("event onAnrSignal ", 0) == 0 && at != std::string::npos) ns = atoll(line.c_str() + at + 4);
  }
  return ns;
}

// Sends SIGQUIT and waits for the `count`-th end of report; nanoseconds, or -1. `*start` is
// when the signal was sent.
long long report_time(const Runtime& runtime, int count, long long* start_out = nullptr) {
  std::string end = "----- end " + std::to_string(runtime.pid()) + " -----";
  long long start = now_ns();
  if (start_out != nullptr) *start_out = start;
  if (kill(runtime.pid(), SIGQUIT) != 0) return -1;
  // A short poll, the same for both processes.
  for (long long limit = start + 120000000000LL; now_ns() < limit; usleep(200)) {
    if (count_lines(runtime.log(), end) >= count) return now_ns() - start;
  }
  return -1;
}

// The threads the last report lists ("name" each, "*" for one not attached to the runtime):
// the report dumps every one, an unattached one with its native stack.
std::string listed_threads(const Runtime& runtime) {
  std::string end = "----- end " + std::to_string(runtime.pid()) + " -----", last, current;
  for (const std::string& line : tarvo::testing::split_lines(runtime.log())) {
    if (line.find("----- pid ") != std::string::npos) current.clear();
    if (line.find(end) != std::string::npos) last = current;
    size_t text = line.find("] \"");
    size_t name_end = text == std::string::npos ? text : line.find('"', text + 3);
    if (name_end == std::string::npos || line.find(" prio=", name_end) == std::string::npos) continue;
    current += (current.empty() ? "" : ", ") + line.substr(text + 2, name_end - text - 1);
    if (line.find("(not attached)") != std::string::npos) current += "*";
  }
  return last;
}

void row(const char* name, double value_ms, const char* note = "") {
  printf("%-44s %10.3f ms %s\n", name, value_ms, note);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = tarvo::testing::emulator_prefix().empty() ? 30 : 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
  printf("art_runtime_bench (%s): %d rounds, ART 11 imageless, interpreter only\n", TARVO_ABI, rounds);

  // --- ANR ---
  // The same scenario in every process, the same Java steps and threads; the capture process
  // alone loads the ANR library and sets capture up. A third process has, instead of the
  // capture, one idle native thread: what any permanent thread costs the report, since the
  // report lists every thread, each unattached one with its native stack.
  std::vector<std::string> anr_args = {host_natives(), anr_library(), "@/anr.txt", "@/print.txt", "@/ready", "@/done"};
  struct Side {
    const char* name;
    Runtime runtime;
    bool capture;
    std::vector<long long> samples;
    int reports = 0;
  };
  // Two more pairs with the 24 idle Java threads an app has started by then: the report's cost
  // grows with the threads it lists, and the capture's share of it shrinks.
  Side sides[] = {{"runtime alone", Runtime("anrAlone", anr_args, 30), false, {}},
                  {"with capture", Runtime("anr", anr_args, 30), true, {}},
                  {"alone, one idle native thread more", Runtime("anrAloneIdleThread", anr_args, 30), false, {}},
                  {"alone, 24 idle app threads", Runtime("anrAloneAppThreads", anr_args, 30), false, {}},
                  {"with capture, 24 idle app threads", Runtime("anrAppThreads", anr_args, 30), true, {}}};
  constexpr int kSides = sizeof sides / sizeof sides[0];
  Side& alone = sides[0];
  for (const Side& side : sides) {
    if (!side.runtime.wait_out("event ready", 120)) {
      fprintf(stderr, "a process did not start:\n%s\n", side.runtime.log().c_str());
      return 1;
    }
  }
  std::vector<long long> callback_ns;
  int bypassed = 0;
  for (int r = 0; r < rounds; ++r) {
    // Each process in turn, the first one changing by round.
    for (int turn = 0; turn < kSides; ++turn) {
      Side& side = sides[(r + turn) % kSides];
      long long t = -1;
      // A signal the kernel hands straight to the runtime's Signal Catcher (the main thread
      // could not take it at that moment) bypasses the capture: it is not a sample of it.
      for (int attempt = 0; attempt < 5 && t < 0; ++attempt) {
        int callbacks = count_lines(side.runtime.out(), "event onAnrSignal");
        long long sent = 0;
        t = report_time(side.runtime, ++side.reports, &sent);
        if (t < 0) break;
        if (side.capture && count_lines(side.runtime.out(), "event onAnrSignal") == callbacks) {
          ++bypassed;
          t = -1;
        } else if (side.capture && &side == &sides[1]) {
          callback_ns.push_back(last_callback_ns(side.runtime) - sent);
        }
      }
      if (t < 0) {
        fprintf(stderr, "no report from the process \"%s\" in round %d\n%s\n", side.name, r,
                side.runtime.log().c_str());
        return 1;
      }
      side.samples.push_back(t);
      usleep(20000);
    }
  }
  printf("\nANR: SIGQUIT to the runtime's report complete (median of %d)\n", rounds);
  for (Side& side : sides) {
    int lines = count_lines(side.runtime.log(), "palette_fake.cc") / side.reports;
    row(side.name, median(side.samples) / 1e6, ("(" + std::to_string(lines) + " report lines)").c_str());
  }
  double a = median(alone.samples);
  printf("%-44s %10.3fx\n", "ratio with capture / alone", median(sides[1].samples) / a);
  printf("%-44s %10.3fx\n", "ratio one idle native thread more / alone", median(sides[2].samples) / a);
  printf("%-44s %10.3fx\n", "ratio with capture / alone, 24 app threads", median(sides[4].samples) / median(sides[3].samples));
  // What the capture costs beyond one idle native thread (<= 1.0: no more than such a thread).
  printf("%-44s %10.3fx\n", "ratio with capture / one idle native thread", median(sides[1].samples) / median(sides[2].samples));
  // The Java call comes before the signal goes on to the runtime: part of the difference.
  row("with capture: SIGQUIT to onANRSignal() running", median(callback_ns) / 1e6);
  printf("threads in the last reports (* not attached to the runtime):\n");
  for (const Side& side : sides) printf("  %-36s %s\n", side.name, listed_threads(side.runtime).c_str());
  if (bypassed > 0) printf("(%d signals went straight to the runtime's Signal Catcher and were sent again)\n", bypassed);
  for (Side& side : sides) {
    tarvo::testing::write_file(side.runtime.path("done"), "");
    side.runtime.wait_exit(60);
  }

  // --- Heap dump ---
  std::vector<std::string> args = {host_natives(), hprof_library(), "@/nowait.hprof", "@/wait.hprof"};
  for (int r = 0; r < rounds; ++r) args.push_back("r");
  Runtime dumper("heapDumpBench", args, 30, /*destroy_vm=*/true);
  if (dumper.wait_exit(600) != 0 || value_of(dumper.out(), "nativeInit") != 1) {
    fprintf(stderr, "the heap-dump process failed:\n%s\n%s\n", dumper.out().c_str(), dumper.log().c_str());
    return 1;
  }
  std::string out = dumper.out();
  double fork_ms = median(values_of(out, "bareFork")) / 1e6, pause_ms = median(values_of(out, "dumpPause")) / 1e6;
  printf("\nHeap dump (median of %d)\n", rounds);
  row("bare fork() of the runtime process", fork_ms);
  row("forkDump pause (suspend, fork, resume)", pause_ms);
  printf("%-44s %10.3fx\n", "ratio pause / bare fork", pause_ms / fork_ms);
  // forkDump starts a thread to reap its child before it returns (after the runtime runs again).
  row("of which could be: a thread start", median(values_of(out, "threadStart")) / 1e6);
  row("forkDump waited for (the dump's time)", median(values_of(out, "dumpTotal")) / 1e6);
  printf("%-44s %10.0f bytes\n", "dump file size", median(values_of(out, "dumpSize")));
  return 0;
}
