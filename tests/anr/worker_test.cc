// The ANR worker against a stand-in VM whose Java listener the test holds: no SIGQUIT waits
// behind an earlier signal's Java call, tear-down and exit never wait for a listener and lose
// nothing counted, no thread stays attached to the VM once a listener has returned, and a
// forked child, which has no worker, still hands SIGQUIT on.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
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

constexpr int kSlowMs = 20000;

pid_t otherProcess() { return getpid() == 1 ? 2 : 1; }

// The Java listener onANRSignal() reaches: it notes each call and, while closed, keeps the
// caller inside until opened. Lives for the whole process: the library's thread may still be
// in it when a test ends.
class Listener {
 public:
  static Listener& instance() {
    static Listener* listener = new Listener;
    return *listener;
  }
  void close() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitEntered(int count, int timeout_ms) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard<std::mutex> guard(lock_);
    return entered_;
  }
  int returned() {
    std::lock_guard<std::mutex> guard(lock_);
    return returned_;
  }

 private:
  Listener() {
    FakeJni::instance().on_call = [this](jmethodID method) {
      if (method == FakeJni::signalMethodId()) run();
    };
  }
  void run() {
    std::unique_lock<std::mutex> guard(lock_);
    entered_++;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    returned_++;
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = true;
  int entered_ = 0;
  int returned_ = 0;
};

// Opens the listener when it goes, so that no test leaves a thread held in it by mistake.
struct OpenAtEnd {
  ~OpenAtEnd() { Listener::instance().open(); }
};

// Binds the library to the stand-in VM, as loading it from Java does.
void bindToVm() {
  Listener::instance();
  FakeJni::attachCallingThread();
  ASSERT_EQ(JNI_OnLoad(FakeJni::instance().vm(), nullptr), JNI_VERSION_1_6);
}

TEST(AnrWorker, NoSigquitWaitsBehindAnEarlierSignalsJavaCall) {
  bindToVm();
  auto catcher = anr_test::runtime_catcher();
  Listener& listener = Listener::instance();
  listener.close();
  AnrDumper dumper("", "");
  OpenAtEnd open_at_end;
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  siginfo_t self = anr_test::sigquit_from(getpid());

  ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &outside, nullptr));
  ASSERT_TRUE(listener.waitEntered(1, kSlowMs)) << "the first ANR reaches Java";
  ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &self, nullptr));
  ASSERT_TRUE(catcher->waitReceived(1, kSlowMs)) << "a self-sent SIGQUIT is handed on while Java runs";
  ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &outside, nullptr));
  ASSERT_TRUE(catcher->waitReceived(2, kSlowMs)) << "a second ANR is handed on while the first one's Java call runs";
  ASSERT_TRUE(catcher->waitReceived(3, kSlowMs)) << "the first ANR waits for its own Java call only so long";
  EXPECT_EQ(listener.returned(), 0) << "all three went on while the listener was still held";
  EXPECT_EQ(listener.entered(), 1) << "one Java call at a time";

  listener.open();
  EXPECT_TRUE(listener.waitEntered(2, kSlowMs)) << "the ANR that came during the call is reported afterwards";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(listener.entered(), 2) << "once";
  EXPECT_EQ(catcher->received(), 3);
}

// Tear-down while a listener still runs: it returns without waiting for the listener, and
// every SIGQUIT counted before it goes on to the runtime, the one waiting for its Java call
// included.
TEST(AnrWorker, TearDownWhileTheListenerRunsForwardsWhatWasCountedAndDoesNotWait) {
  bindToVm();
  auto catcher = anr_test::runtime_catcher();
  Listener& listener = Listener::instance();
  listener.close();
  auto* dumper = new AnrDumper("", "");
  OpenAtEnd open_at_end;
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  siginfo_t self = anr_test::sigquit_from(getpid());
  ASSERT_TRUE(dumper->handleSignal(SIGQUIT, &outside, nullptr));
  ASSERT_TRUE(listener.waitEntered(1, kSlowMs));
  ASSERT_TRUE(dumper->handleSignal(SIGQUIT, &self, nullptr));
  // Taken before the tear-down: a second SIGQUIT that reached the catcher before it took the
  // first would be merged with it by the kernel.
  ASSERT_TRUE(catcher->waitReceived(1, kSlowMs)) << "the self-sent one goes on at once";

  // Opens the listener if the tear-down is still waiting for it after a long while.
  std::atomic<bool> torn_down{false};
  std::atomic<bool> had_to_open{false};
  std::thread rescue([&] {
    for (int waited = 0; waited < kSlowMs && !torn_down; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!torn_down) {
      had_to_open = true;
      listener.open();
    }
  });
  delete dumper;
  torn_down = true;
  rescue.join();
  EXPECT_FALSE(had_to_open) << "the tear-down waited for the listener";
  EXPECT_TRUE(catcher->waitReceived(2, kSlowMs)) << "the one waiting for its Java call went on too";
  EXPECT_EQ(listener.returned(), had_to_open ? 1 : 0);
}

// Tear-down while the catcher is still writing a report and has the next SIGQUIT pending: the
// one that waited for its Java call is handed on once the catcher has taken that, so that the
// kernel does not merge the two, and without waiting for the listener.
TEST(AnrWorker, TearDownHandsOnWhatWasCountedWhileTheCatcherIsBusy) {
  bindToVm();
  auto catcher = anr_test::runtime_catcher();
  catcher->setReportTime(300);
  Listener& listener = Listener::instance();
  auto* dumper = new AnrDumper("", "");
  OpenAtEnd open_at_end;
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  siginfo_t self = anr_test::sigquit_from(getpid());
  ASSERT_TRUE(dumper->handleSignal(SIGQUIT, &self, nullptr));
  ASSERT_TRUE(catcher->waitReceived(1, kSlowMs)) << "the catcher is writing its first report";
  listener.close();
  ASSERT_TRUE(dumper->handleSignal(SIGQUIT, &outside, nullptr));
  ASSERT_TRUE(listener.waitEntered(1, kSlowMs)) << "the first ANR waits for its Java call";
  ASSERT_TRUE(dumper->handleSignal(SIGQUIT, &outside, nullptr));  // goes on at once, and waits in the kernel
  for (int waited = 0; waited < kSlowMs && (anr_test::pending_signals_of(catcher->tid()) & (1UL << (SIGQUIT - 1))) == 0 &&
                       catcher->received() == 1;
       waited += 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  delete dumper;
  EXPECT_EQ(listener.returned(), 0) << "the tear-down did not wait for the listener";
  EXPECT_EQ(catcher->receivedOnceQuiet(1000, kSlowMs), 3) << "each SIGQUIT counted before the tear-down got its report";
}

// After DestroyJavaVM the VM is gone: a SIGQUIT from another process then goes on to the
// runtime without a Java call, and nothing asks the old VM for anything.
TEST(AnrWorker, AfterTheVmIsDestroyedASigquitGoesOnWithoutTouchingIt) {
  bindToVm();
  auto catcher = anr_test::runtime_catcher();
  FakeJni& jni = FakeJni::instance();
  AnrDumper dumper("", "");
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &outside, nullptr));
  ASSERT_TRUE(catcher->waitReceived(1, kSlowMs));
  ASSERT_TRUE(Listener::instance().waitEntered(1, kSlowMs));
  int attaches = jni.attaches.load();
  jni.destroyed = true;  // from here on any use of the VM ends this process
  ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &outside, nullptr));
  EXPECT_TRUE(catcher->waitReceived(2, kSlowMs)) << "forwarded without Java";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Listener::instance().entered(), 1);
  jni.destroyed = false;
  EXPECT_EQ(jni.attaches.load(), attaches);
}

// A runtime may be destroyed while the library's threads live on (DestroyJavaVM, then exit):
// once a listener has returned, none of them may still be attached to it.
TEST(AnrWorker, NoThreadStaysAttachedOnceTheListenerHasReturned) {
  bindToVm();
  auto catcher = anr_test::runtime_catcher();
  FakeJni& jni = FakeJni::instance();
  AnrDumper dumper("", "");
  siginfo_t outside = anr_test::sigquit_from(otherProcess());
  for (int anr = 1; anr <= 2; anr++) {
    SCOPED_TRACE(anr);
    ASSERT_TRUE(dumper.handleSignal(SIGQUIT, &outside, nullptr));
    ASSERT_TRUE(catcher->waitReceived(anr, kSlowMs));
    EXPECT_EQ(Listener::instance().returned(), anr);
    EXPECT_EQ(jni.attaches.load(), anr) << "attached for the call";
    EXPECT_EQ(jni.detaches.load(), anr) << "and detached once it returned";
  }
}

// A child program that ends with exit() after one ANR; the library's exit-time clean-up runs.
struct ExitCase {
  const char* what;
  bool listener_returns;  // else it is still running when exit() is called
  bool vm_destroyed;      // the VM is gone before exit(), as after DestroyJavaVM
};

void exitAfterOneAnr(const ExitCase& c) {
  alarm(30);  // a hang ends in SIGALRM, which the death test reports
  bindToVm();
  auto* catcher = anr_test::runtime_catcher().release();
  if (!c.listener_returns) Listener::instance().close();
  using InitSignal = void (*)(JNIEnv*, jobject, jstring, jstring);
  reinterpret_cast<InitSignal>(FakeJni::instance().native("initSignal"))(FakeJni::instance().env(), nullptr,
                                                                          FakeJni::text(""), FakeJni::text(""));
  // The kernel (and qemu-user more often) may hand the SIGQUIT straight to the waiting catcher
  // instead of the thread that lets it through: it is then sent again.
  Listener& listener = Listener::instance();
  int direct = 0;
  while (listener.entered() == 0) {
    if (direct == 10) _exit(2);
    int before = catcher->received();
    pid_t sender = fork();
    if (sender == 0) {
      kill(getppid(), SIGQUIT);
      _exit(0);
    }
    waitpid(sender, nullptr, 0);
    for (int waited = 0; waited < kSlowMs && !listener.waitEntered(1, 5); waited += 5) {
      if (catcher->received() > before && catcher->lastInfo().si_pid != getpid()) break;
    }
    if (listener.entered() == 0) direct++;
  }
  if (c.listener_returns && !catcher->waitReceived(direct + 1, kSlowMs)) _exit(3);
  if (c.vm_destroyed) FakeJni::instance().destroyed = true;
  fprintf(stderr, "exiting\n");
  exit(0);
}

TEST(AnrWorker, ExitEndsTheProcessPromptlyWithoutTouchingAVmThatIsGone) {
  const ExitCase cases[] = {
      {"listener returned, VM destroyed", true, true},
      {"listener still running", false, false},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(exitAfterOneAnr(c), testing::ExitedWithCode(0), "exiting");
  }
}

// A forked child inherits the action and the dumper, not the worker: a SIGQUIT there goes to
// the child's runtime directly, and the dumper's tear-down waits for no worker.
TEST(AnrWorker, AForkedChildHandsSigquitOnItselfAndTearsDownWithoutAWorker) {
  auto* dumper = new AnrDumper("", "");
  pid_t child = fork();
  if (child == 0) {
    alarm(30);
    // The child's runtime signal thread is this one: qemu-user cannot start threads in a child
    // forked from several. It waits for SIGQUIT while the action runs for the child's own.
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    pthread_setname_np(pthread_self(), "Signal Catcher");
    siginfo_t info = anr_test::sigquit_from(getpid());
    SignalHandler::signalHandler(SIGQUIT, &info, nullptr);
    timespec patience{kSlowMs / 1000, 0};
    bool forwarded = sigtimedwait(&quit, nullptr, &patience) == SIGQUIT;
    delete dumper;
    _exit(forwarded ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0) << "1: the child's SIGQUIT did not reach its runtime";
  delete dumper;
}

// A listener that does not take the signal.
class DecliningHandler : public SignalHandler {
 public:
  bool handleSignal(int, const siginfo_t*, void*) override { return false; }
};

TEST(AnrSignalAction, ASigquitNoListenerTookGoesToTheRuntimeFromTheActionItself) {
  struct Case {
    int sig;
    int forwarded;
  };
  const Case cases[] = {{SIGQUIT, 1}, {SIGUSR2, 0}};
  auto catcher = anr_test::runtime_catcher();
  DecliningHandler declining;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    siginfo_t info = anr_test::sigquit_from(otherProcess());
    SignalHandler::signalHandler(c.sig, &info, nullptr);
    if (c.forwarded) {
      EXPECT_TRUE(catcher->waitReceived(c.forwarded, kSlowMs));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(catcher->received(), 1);
}

}  // namespace
