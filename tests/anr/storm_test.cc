// Floods of SIGQUIT against a stand-in Signal Catcher that takes a set time per report. The
// kernel keeps one SIGQUIT pending per thread and merges the rest: with the library the runtime
// must never get more reports than that, and an ANR from another process must never wait
// behind self-sent signals. Counts are compared within one run, never times.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fake_jni.h"
#include "signal_handler.h"
#include "waiting_thread.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

using namespace ApmAnr;
using anr_test::FakeJni;
using anr_test::WaitingThread;

constexpr int kSlowMs = 60000;

std::unique_ptr<WaitingThread> slowCatcher(int report_ms) {
  auto catcher = anr_test::runtime_catcher();
  catcher->setReportTime(report_ms);
  return catcher;
}

pid_t otherProcess() { return getpid() == 1 ? 2 : 1; }

void bindToVm() {
  FakeJni::attachCallingThread();
  ASSERT_EQ(JNI_OnLoad(FakeJni::instance().vm(), nullptr), JNI_VERSION_1_6);
}

// Calls `send` every `interval_us` for `flood_ms` on a thread of its own.
void flood(int interval_us, int flood_ms, const std::function<void()>& send) {
  std::thread sender([&] {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(flood_ms);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      send();
      next += std::chrono::microseconds(interval_us);
      std::this_thread::sleep_until(next);
    }
  });
  sender.join();
}

struct StormCase {
  const char* what;
  bool from_others;
  int report_ms;
  int interval_us;
  int flood_ms;
};

// The same flood twice: straight to the catcher, as the kernel hands it on without the library,
// then through the library's action. The runtime alone gets one report per report time, plus
// the one pending at the end; with the library at most the ANR that waited for its Java call
// may come once more, after the flood.
TEST(AnrStorm, TheRuntimeNeverGetsMoreReportsThanTheKernelAloneWouldGiveIt) {
  bindToVm();
  anr_test::block_signals({SIGQUIT});  // as in the runtime's threads: only the catcher takes it
  const StormCase cases[] = {
      {"1,000/s from another process, 10 ms reports", true, 10, 1000, 1000},
      {"1,000/s self-sent, 10 ms reports", false, 10, 1000, 1000},
      {"20/s from another process, 100 ms reports", true, 100, 50000, 2000},
  };
  for (const StormCase& c : cases) {
    SCOPED_TRACE(c.what);
    int alone = 0;
    {
      auto catcher = slowCatcher(c.report_ms);
      pid_t tid = catcher->tid();
      flood(c.interval_us, c.flood_ms, [&] { syscall(SYS_tgkill, getpid(), tid, SIGQUIT); });
      alone = catcher->receivedOnceQuiet(20 * c.report_ms + 200, kSlowMs);
    }
    int with_library = 0;
    {
      auto catcher = slowCatcher(c.report_ms);
      AnrDumper dumper("", "");
      siginfo_t info = anr_test::sigquit_from(c.from_others ? otherProcess() : getpid());
      flood(c.interval_us, c.flood_ms, [&] { SignalHandler::signalHandler(SIGQUIT, &info, nullptr); });
      with_library = catcher->receivedOnceQuiet(20 * c.report_ms + 200, kSlowMs);
    }
    EXPECT_GT(alone, 1);
    EXPECT_GE(with_library, 1) << "the flood reached the runtime";
    // The two floods meet the scheduler (and, on arm64 here, the emulator) at different moments:
    // a tenth of the count and two reports are that noise; the backlog this guards against
    // gave ten times the count.
    EXPECT_LE(with_library, alone + alone / 10 + 2) << "runtime alone: " << alone << " reports";
  }
}

// A burst of self-sent signals, then an ANR from another process: the ANR's Java call comes
// while the runtime is still on the first report or two, not once the self-sent ones are done.
TEST(AnrStorm, AnAnrFromAnotherProcessGoesBeforeSelfSentSignals) {
  bindToVm();
  auto catcher = slowCatcher(100);
  std::atomic<int> reports_when_called{-1};
  FakeJni::instance().on_call = [&](jmethodID method) {
    int none = -1;
    if (method == FakeJni::signalMethodId()) reports_when_called.compare_exchange_strong(none, catcher->received());
  };
  AnrDumper dumper("", "");
  siginfo_t self = anr_test::sigquit_from(getpid());
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  for (int i = 0; i < 30; i++) SignalHandler::signalHandler(SIGQUIT, &self, nullptr);
  SignalHandler::signalHandler(SIGQUIT, &outside, nullptr);
  for (int waited = 0; reports_when_called.load() < 0 && waited < kSlowMs; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(reports_when_called.load(), 0) << "onANRSignal() was called";
  EXPECT_LE(reports_when_called.load(), 2) << "reports the runtime had taken before the ANR reached Java";
  catcher->receivedOnceQuiet(500, kSlowMs);
  FakeJni::instance().on_call = nullptr;
}

}  // namespace
