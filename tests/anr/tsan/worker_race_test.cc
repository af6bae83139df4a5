// The ANR worker, its Java call thread and the SIGQUIT action under ThreadSanitizer: SIGQUITs
// from another process and from the app itself arrive while listeners run, paths change and
// dumpers are torn down and rebuilt.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake_jni.h"
#include "quit_sender.h"
#include "signal_handler.h"
#include "waiting_thread.h"

extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

using namespace ApmAnr;
using anr_test::FakeJni;

TEST(AnrWorkerRaces, SignalsListenersPathChangesAndTearDowns) {
  anr_test::QuitSender sender;  // forked before any thread exists
  // Only the dumper lets SIGQUIT through, on this thread: one still pending when the last
  // dumper has put the default action back waits for the catcher.
  anr_test::block_signals({SIGQUIT});
  anr_test::WaitingThread catcher("Signal Catcher", {SIGPIPE, SIGQUIT, SIGUSR1}, {SIGQUIT, SIGUSR1});
  std::atomic<int> calls{0};
  FakeJni::instance().on_call = [&](jmethodID) {
    calls++;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  FakeJni::attachCallingThread();
  ASSERT_EQ(JNI_OnLoad(FakeJni::instance().vm(), nullptr), JNI_VERSION_1_6);

  siginfo_t outside;
  memset(&outside, 0, sizeof outside);
  outside.si_pid = getpid() == 1 ? 2 : 1;
  for (int round = 0; round < 20; round++) {
    auto* dumper = new AnrDumper("", "");
    std::atomic<bool> done{false};
    std::thread paths([&] {
      while (!done) {
        dumper->setAnrTracePath("");
        dumper->reinitialise("", "");
      }
    });
    std::thread self_sender([&] {
      for (int i = 0; i < 5; i++) kill(getpid(), SIGQUIT);
    });
    for (int i = 0; i < 5; i++) {
      sender.send();
      dumper->handleSignal(SIGQUIT, &outside, nullptr);
    }
    self_sender.join();
    done = true;
    paths.join();
    delete dumper;
  }
  EXPECT_GT(calls.load(), 0);
  EXPECT_GT(catcher.received(), 0);
}

}  // namespace
