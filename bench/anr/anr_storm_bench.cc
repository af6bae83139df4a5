// What a flood of SIGQUITs costs, with and without the ANR library, against a stand-in Signal
// Catcher that takes a set time per report. Both sides in one run:
//  - reports the catcher writes (the kernel alone merges what comes while one is pending; the
//    library must never give more);
//  - the process's CPU time per SIGQUIT (sending, the action, the worker), and the log lines
//    the library writes for the flood.
// Self-sent SIGQUITs go through the kernel (kill of this process, taken by the thread that lets
// them through); those from another process are handed to the action as the kernel would.
//
//   anr_storm_bench [--signals N] [--report-ms N]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "signal_handler.h"
#include "test_support.h"
#include "waiting_thread.h"

namespace {

using ApmAnr::AnrDumper;
using ApmAnr::SignalHandler;
using anr_test::WaitingThread;

long long cpuNs() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Result {
  int reports = 0;
  double cpu_ns_per_signal = 0;
  int log_lines = 0;
};

// `send` is called `signals` times, 1 ms apart; the catcher takes `report_ms` per report.
template <typename Send>
Result flood(int signals, int report_ms, bool with_library, Send send) {
  WaitingThread catcher("Signal Catcher", {SIGPIPE, SIGQUIT, SIGUSR1}, {SIGQUIT, SIGUSR1});
  catcher.setReportTime(report_ms);
  Result result;
  tarvo::testing::StderrCapture log;
  {
    AnrDumper* dumper = with_library ? new AnrDumper("", "/print") : nullptr;
    long long start = cpuNs();
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < signals; i++) {
      send();
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    result.reports = catcher.receivedOnceQuiet(20 * report_ms + 200, 600000);
    result.cpu_ns_per_signal = static_cast<double>(cpuNs() - start) / signals;
    delete dumper;  // lets SIGQUIT through no more
  }
  for (const std::string& line : log.lines()) result.log_lines += line.find("SIGQUIT from myself") != std::string::npos;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int signals = 2000, report_ms = 10;
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--signals") == 0) signals = atoi(argv[++i]);
    if (strcmp(argv[i], "--report-ms") == 0) report_ms = atoi(argv[++i]);
  }
  // As in the runtime's threads: SIGQUIT blocked here, except where the dumper lets it through.
  anr_test::block_signals({SIGQUIT});
  siginfo_t outside;
  memset(&outside, 0, sizeof outside);
  outside.si_signo = SIGQUIT;
  outside.si_pid = getpid() == 1 ? 2 : 1;
  printf("anr_storm_bench (%s): %d SIGQUITs 1 ms apart, the catcher takes %d ms per report\n", TARVO_ABI, signals,
         report_ms);
  printf("%-44s %8s %14s %10s\n", "", "reports", "CPU us/SIGQUIT", "log lines");
  auto row = [](const char* what, const Result& r) {
    printf("%-44s %8d %14.2f %10d\n", what, r.reports, r.cpu_ns_per_signal / 1000, r.log_lines);
  };
  Result selfAlone = flood(signals, report_ms, false, [] { kill(getpid(), SIGQUIT); });
  Result selfWith = flood(signals, report_ms, true, [] { kill(getpid(), SIGQUIT); });
  Result othersAlone = flood(signals, report_ms, false, [] { kill(getpid(), SIGQUIT); });
  Result othersWith =
      flood(signals, report_ms, true, [&] { SignalHandler::signalHandler(SIGQUIT, &outside, nullptr); });
  row("self-sent, runtime alone", selfAlone);
  row("self-sent, with the library", selfWith);
  row("from another process, runtime alone", othersAlone);
  row("from another process, with the library", othersWith);
  printf("%-44s %8.2fx %13.2fx\n", "ratio self-sent with / alone", static_cast<double>(selfWith.reports) / selfAlone.reports,
         selfWith.cpu_ns_per_signal / selfAlone.cpu_ns_per_signal);
  printf("%-44s %8.2fx %13.2fx\n", "ratio from another process with / alone",
         static_cast<double>(othersWith.reports) / othersAlone.reports,
         othersWith.cpu_ns_per_signal / othersAlone.cpu_ns_per_signal);
  return 0;
}
