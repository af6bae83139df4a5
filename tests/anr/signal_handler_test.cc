// SIGQUIT interception without a Java VM: the installed action and alternate stack, the
// listener registry, the worker roads and the choice of the runtime's signal thread.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "signal_handler.h"
#include "test_support.h"
#include "waiting_thread.h"

namespace {

using namespace ApmAnr;
using anr_test::WaitingThread;
using tarvo::testing::StderrCapture;

constexpr int kSlowMs = 20000;
const char kSelfSkipped[] = "SIGQUIT from myself, skipped";

struct sigaction currentQuitAction() {
  struct sigaction action;
  sigaction(SIGQUIT, nullptr, &action);
  return action;
}

stack_t currentAltStack() {
  stack_t stack;
  sigaltstack(nullptr, &stack);
  return stack;
}

bool quitBlockedHere() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGQUIT) == 1;
}

void previousQuitHandler(int, siginfo_t*, void*) {}

// Puts the calling thread's alternate stack back as it was when the test began.
class AltStackRestorer {
 public:
  AltStackRestorer() : saved_(currentAltStack()) {}
  ~AltStackRestorer() {
    stack_t back = saved_;
    back.ss_flags &= SS_DISABLE;
    sigaltstack(&back, nullptr);
  }

 private:
  stack_t saved_;
};

TEST(AnrSignalHandler, InstallsActionAndAlternateStackAndPutsBothBackAfterTheLastHandler) {
  enum PriorStack { kNone, kSmall, kLarge };
  struct Case {
    PriorStack stack;
    bool custom_action;
  };
  AltStackRestorer restorer;
  static char small_block[8192];
  static char large_block[32768];
  const Case cases[] = {{kNone, false}, {kSmall, true}, {kLarge, false}, {kNone, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "prior stack " << c.stack << ", custom action " << c.custom_action);
    stack_t prior{};
    prior.ss_flags = c.stack == kNone ? SS_DISABLE : 0;
    prior.ss_sp = c.stack == kSmall ? small_block : c.stack == kLarge ? large_block : nullptr;
    prior.ss_size = c.stack == kSmall ? sizeof small_block : c.stack == kLarge ? sizeof large_block : 0;
    ASSERT_EQ(sigaltstack(&prior, nullptr), 0);
    struct sigaction previous {};
    if (c.custom_action) {
      previous.sa_sigaction = previousQuitHandler;
      previous.sa_flags = SA_SIGINFO;
    } else {
      previous.sa_handler = SIG_DFL;
    }
    ASSERT_EQ(sigaction(SIGQUIT, &previous, nullptr), 0);
    sigset_t blocked_quit;
    sigemptyset(&blocked_quit);
    sigaddset(&blocked_quit, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &blocked_quit, nullptr);

    {
      AnrDumper dumper("", "");
      struct sigaction installed = currentQuitAction();
      EXPECT_EQ(installed.sa_sigaction, &SignalHandler::signalHandler);
      EXPECT_EQ(installed.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART), SA_SIGINFO | SA_ONSTACK | SA_RESTART);
      EXPECT_EQ(sOldHandlers.sa_handler, previous.sa_handler) << "the action found is saved";
      EXPECT_FALSE(quitBlockedHere()) << "SIGQUIT reaches the constructing thread";
      stack_t during = currentAltStack();
      if (c.stack == kLarge) {
        EXPECT_EQ(during.ss_sp, large_block) << "a large enough stack is kept";
      } else {
        EXPECT_NE(during.ss_sp, nullptr);
        EXPECT_NE(during.ss_sp, small_block);
        EXPECT_EQ(during.ss_size, 16384u);
        EXPECT_EQ(during.ss_flags, 0);
      }
    }

    struct sigaction after = currentQuitAction();
    EXPECT_EQ(after.sa_handler, previous.sa_handler);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, previous.sa_flags & SA_SIGINFO);
    EXPECT_TRUE(quitBlockedHere()) << "the constructing thread's mask is back";
    stack_t back = currentAltStack();
    EXPECT_EQ(back.ss_sp, prior.ss_sp);
    EXPECT_EQ(back.ss_size, prior.ss_size);
    EXPECT_EQ(back.ss_flags & SS_DISABLE, prior.ss_flags & SS_DISABLE);
    pthread_sigmask(SIG_UNBLOCK, &blocked_quit, nullptr);
  }
  signal(SIGQUIT, SIG_DFL);
}

// A listener that notes the order in which the action visits listeners.
class NotingHandler : public SignalHandler {
 public:
  NotingHandler(std::vector<int>* seen, int id) : seen_(seen), id_(id) {}
  bool handleSignal(int sig, const siginfo_t*, void*) override {
    seen_->push_back(sig == SIGQUIT ? id_ : -id_);
    return true;
  }

 private:
  std::vector<int>* seen_;
  int id_;
};

TEST(AnrSignalHandler, TheActionVisitsListenersNewestFirstAndTheLastOneOutRestores) {
  struct sigaction previous {};
  previous.sa_sigaction = previousQuitHandler;
  previous.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGQUIT, &previous, nullptr), 0);
  std::vector<int> seen;
  auto first = std::make_unique<NotingHandler>(&seen, 1);
  auto second = std::make_unique<NotingHandler>(&seen, 2);
  auto third = std::make_unique<NotingHandler>(&seen, 3);
  EXPECT_EQ(sOldHandlers.sa_sigaction, &previousQuitHandler) << "later listeners do not save the action again";
  EXPECT_FALSE(SignalHandler::installHandlersLocked()) << "already installed";

  siginfo_t info{};
  SignalHandler::signalHandler(SIGQUIT, &info, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
  second.reset();
  seen.clear();
  SignalHandler::signalHandler(SIGQUIT, &info, nullptr);
  EXPECT_EQ(seen, (std::vector<int>{3, 1})) << "removal keeps the others' order";
  EXPECT_EQ(currentQuitAction().sa_sigaction, &SignalHandler::signalHandler);
  third.reset();
  EXPECT_EQ(currentQuitAction().sa_sigaction, &SignalHandler::signalHandler) << "one listener is left";
  first.reset();
  EXPECT_EQ(currentQuitAction().sa_sigaction, &previousQuitHandler);

  SignalHandler::installDefaultHandler(SIGQUIT);
  struct sigaction fallback = currentQuitAction();
  EXPECT_EQ(fallback.sa_handler, SIG_DFL);
  EXPECT_EQ(fallback.sa_flags & SA_RESTART, SA_RESTART);
}

std::atomic<int> sOnStackRuns{0};
void onStackHandler(int) {
  volatile char frame[256];
  for (size_t i = 0; i < sizeof frame; i++) frame[i] = static_cast<char>(i);
  sOnStackRuns += frame[255] == static_cast<char>(255);
}

TEST(AnrSignalHandler, DestroyedOnAnotherThreadTheInstallersStackStaysUsable) {
  // The installing thread starts without an alternate stack, so the dumper gives it one.
  struct Shared {
    AnrDumper* dumper = nullptr;
    stack_t installed{};
    stack_t after{};
    std::mutex lock;
    std::condition_variable changed;
    int step = 0;
  } shared;
  struct sigaction on_stack {};
  on_stack.sa_handler = onStackHandler;
  on_stack.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR2, &on_stack, nullptr);

  std::thread installer([&] {
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    std::unique_lock<std::mutex> guard(shared.lock);
    shared.dumper = new AnrDumper("", "");
    shared.installed = currentAltStack();
    shared.step = 1;
    shared.changed.notify_all();
    shared.changed.wait(guard, [&] { return shared.step == 2; });
    shared.after = currentAltStack();
    raise(SIGUSR2);  // runs on the stack the dumper installed
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  });
  {
    std::unique_lock<std::mutex> guard(shared.lock);
    shared.changed.wait(guard, [&] { return shared.step == 1; });
    delete shared.dumper;
    shared.step = 2;
    shared.changed.notify_all();
  }
  installer.join();
  EXPECT_EQ(shared.installed.ss_size, 16384u);
  EXPECT_EQ(shared.after.ss_sp, shared.installed.ss_sp) << "another thread cannot take the stack away";
  EXPECT_EQ(sOnStackRuns.load(), 1);
  EXPECT_EQ(currentQuitAction().sa_sigaction, &SignalHandler::signalHandler)
      << "the installer still lets SIGQUIT through: the default action would end the process";
  // Under AddressSanitizer a freed block would have been reported when the action ran on it.
}

TEST(AnrDumper, TornDownOnAnotherThreadTheActionStaysAndHandsSigquitToTheRuntime) {
  // A test before this one in the same process may have left the action parked for good.
  ASSERT_EQ(currentQuitAction().sa_handler, SIG_DFL) << "needs a fresh process, as ctest gives each test";
  auto catcher = anr_test::runtime_catcher();
  auto* dumper = new AnrDumper("", "");  // lets SIGQUIT through on this thread
  std::thread([dumper] { delete dumper; }).join();
  ASSERT_FALSE(quitBlockedHere());
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);  // taken here; the default action would end the process
  EXPECT_TRUE(catcher->waitReceived(1, kSlowMs));
  EXPECT_EQ(catcher->lastInfo().si_pid, getpid()) << "passed on from inside the process";

  // A new dumper takes over the action; when it goes on the one thread it let SIGQUIT
  // through to, that thread is closed again and the action found at the start comes back.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  {
    AnrDumper again("", "");
    EXPECT_FALSE(quitBlockedHere());
  }
  EXPECT_TRUE(quitBlockedHere());
  EXPECT_EQ(currentQuitAction().sa_handler, SIG_DFL);
}

// Only the thread the dumper let SIGQUIT through to gets its mask back at tear-down: another
// thread that tears it down keeps its own mask, whatever the installer's was.
TEST(AnrDumper, TearDownOnAnotherThreadLeavesThatThreadsMaskAlone) {
  struct Case {
    const char* what;
    std::vector<int> tearing_thread_blocks;
  };
  const Case cases[] = {
      {"SIGQUIT blocked there", {SIGQUIT}},
      {"SIGQUIT and SIGUSR2 blocked there", {SIGQUIT, SIGUSR2}},
      {"nothing blocked there", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sigset_t blocked_here;
    sigemptyset(&blocked_here);
    sigaddset(&blocked_here, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked_here, nullptr);
    auto* dumper = new AnrDumper("", "");
    sigset_t expected;
    sigset_t after;
    std::thread([&] {
      sigemptyset(&expected);
      for (int sig : c.tearing_thread_blocks) sigaddset(&expected, sig);
      pthread_sigmask(SIG_SETMASK, &expected, nullptr);
      delete dumper;
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
    }).join();
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2}) {
      EXPECT_EQ(sigismember(&after, sig), sigismember(&expected, sig)) << "signal " << sig;
    }
    pthread_sigmask(SIG_UNBLOCK, &blocked_here, nullptr);
  }
}

// A later initSignal from another thread lets SIGQUIT through there too; each thread keeps
// the rest of its own mask, and gets that mask back when the dumper goes on it.
TEST(AnrDumper, EachThreadSigquitWasLetThroughToKeepsItsOwnMask) {
  auto blockedSet = [](std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : signals) sigaddset(&set, sig);
    return set;
  };
  auto sameFor = [](const sigset_t& a, const sigset_t& b) {
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2}) {
      if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
    }
    return true;
  };
  sigset_t main_before = blockedSet({SIGUSR1});
  sigset_t main_saved;
  pthread_sigmask(SIG_SETMASK, &main_before, &main_saved);
  auto* dumper = new AnrDumper("", "");
  sigset_t other_before = blockedSet({SIGQUIT, SIGUSR2});
  sigset_t other_during;
  sigset_t other_after;
  std::thread([&] {
    pthread_sigmask(SIG_SETMASK, &other_before, nullptr);
    dumper->reinitialise("", "");
    pthread_sigmask(SIG_SETMASK, nullptr, &other_during);
    delete dumper;
    pthread_sigmask(SIG_SETMASK, nullptr, &other_after);
  }).join();
  sigset_t main_after;
  pthread_sigmask(SIG_SETMASK, &main_saved, &main_after);
  EXPECT_TRUE(sameFor(other_during, blockedSet({SIGUSR2}))) << "SIGQUIT let through, SIGUSR2 still blocked";
  EXPECT_TRUE(sameFor(other_after, other_before)) << "its own mask back";
  EXPECT_TRUE(sameFor(main_after, blockedSet({SIGUSR1}))) << "the installer still lets SIGQUIT through";
}

// Threads SIGQUIT was let through to leave the dumper's list when they end: the tear-down on
// the one thread still listed then puts the action found at the start back, however many
// threads came and went (more than the list's fixed room, too).
TEST(AnrDumper, ThreadsThatEndedNoLongerKeepTheActionInPlace) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  for (int ended : {1, 17, 40}) {
    SCOPED_TRACE(testing::Message() << ended << " threads ended");
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    auto* dumper = new AnrDumper("", "");
    for (int i = 0; i < ended; i++) {
      std::thread([dumper] { dumper->reinitialise("", ""); }).join();
    }
    // A thread that ends with SIGQUIT let through, one whose id a later thread may get.
    sigset_t own_mask;
    sigset_t own_after;
    sigemptyset(&own_mask);
    sigaddset(&own_mask, SIGUSR2);
    std::thread([&] {
      pthread_sigmask(SIG_SETMASK, &own_mask, nullptr);
      dumper->reinitialise("", "");
      pthread_sigmask(SIG_SETMASK, nullptr, &own_after);
    }).join();
    EXPECT_EQ(sigismember(&own_after, SIGUSR2), 1);
    delete dumper;
    EXPECT_EQ(currentQuitAction().sa_handler, SIG_DFL) << "no thread it was let through to is left";
    EXPECT_TRUE(quitBlockedHere()) << "this thread's mask is back";
  }
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

// A thread that gets the id of an ended one gets its own mask back, not the ended one's.
TEST(AnrDumper, AThreadWithTheIdOfAnEndedOneGetsItsOwnMaskBack) {
  auto* dumper = new AnrDumper("", "");
  auto letThroughAndEnd = [&](std::initializer_list<int> blocked, bool tear_down, sigset_t* after) {
    pthread_t id{};
    std::thread([&] {
      sigset_t mask;
      sigemptyset(&mask);
      for (int sig : blocked) sigaddset(&mask, sig);
      pthread_sigmask(SIG_SETMASK, &mask, nullptr);
      dumper->reinitialise("", "");
      if (tear_down) {
        delete dumper;
        pthread_sigmask(SIG_SETMASK, nullptr, after);
      }
      id = pthread_self();
    }).join();
    return id;
  };
  pthread_t first = letThroughAndEnd({SIGUSR1}, false, nullptr);
  sigset_t after;
  sigemptyset(&after);
  pthread_t second = letThroughAndEnd({SIGUSR2}, true, &after);
  if (!pthread_equal(first, second)) GTEST_SKIP() << "the thread library gave the second thread a new id";
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0) << "the ended thread's mask";
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1) << "its own mask";
}

siginfo_t infoWithWords(int32_t word12, int32_t word16) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  memcpy(reinterpret_cast<char*>(&info) + 12, &word12, 4);
  memcpy(reinterpret_cast<char*>(&info) + 16, &word16, 4);
  return info;
}

TEST(AnrDumper, HandleSignalTellsSelfSentFromOtherSendersAndIgnoresOtherSignals) {
  enum Road { kNoThread, kSelf, kOther };
  struct Case {
    const char* what;
    int sig;
    int32_t word12;
    int32_t word16;
    Road road;
  };
  const int32_t self = getpid();
  const int32_t other = self == 1 ? 2 : 1;
  const Case cases[] = {
      {"own pid in the 64-bit layout", SIGQUIT, 0, self, kSelf},
      {"own pid in the 32-bit layout", SIGQUIT, self, 0, kSelf},
      {"another process", SIGQUIT, 0, other, kOther},
      {"another signal", SIGUSR1, 0, self, kNoThread},
  };
  auto catcher = anr_test::runtime_catcher();
  AnrDumper dumper("", "");
  const std::vector<pid_t> baseline = anr_test::listed_threads();
  int forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture log;
    siginfo_t info = infoWithWords(c.word12, c.word16);
    EXPECT_EQ(dumper.handleSignal(c.sig, &info, nullptr), c.road != kNoThread);
    ASSERT_TRUE(anr_test::wait_for_threads_to_end(baseline, kSlowMs)) << "the worker ends: " << anr_test::describe_threads();
    if (c.road != kNoThread) forwarded++;
    EXPECT_TRUE(catcher->waitReceived(forwarded, kSlowMs));
    if (c.road == kNoThread) usleep(100 * 1000);
    EXPECT_EQ(catcher->received(), forwarded);
    EXPECT_EQ(log.has_log('D', "Apm-WreckScan", kSelfSkipped), c.road == kSelf);
  }
}

TEST(AnrDumper, ASelfSentSigquitIsLoggedAndStillForwardedToTheSignalCatcher) {
  auto catcher = anr_test::runtime_catcher();
  StderrCapture log;
  AnrDumper dumper("/never/used", "/never/used");
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  ASSERT_TRUE(catcher->waitReceived(1, kSlowMs));
  // The action consumed the process-directed signal (it logged), so what the catcher got is
  // the forwarded one.
  EXPECT_TRUE(log.has_log('D', "Apm-WreckScan", kSelfSkipped));
  EXPECT_EQ(catcher->lastInfo().si_pid, getpid());
  usleep(100 * 1000);
  EXPECT_EQ(catcher->received(), 1);
}

TEST(AnrDumper, TheSignalCatcherIsFoundByTheFirst14BytesOfItsName) {
  struct Case {
    const char* name;
    bool targeted;
  };
  const Case cases[] = {
      {"Signal Catcher", true},
      {"Signal Catcher!", true},
      {"Signal Catche", false},
      {"signal catcher", false},
  };
  AnrDumper dumper("", "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catcher = anr_test::runtime_catcher(c.name);
    const std::vector<pid_t> baseline = anr_test::listed_threads();
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    ASSERT_TRUE(anr_test::wait_for_threads_to_end(baseline, kSlowMs)) << anr_test::describe_threads();
    EXPECT_EQ(catcher->waitReceived(1, c.targeted ? kSlowMs : 200), c.targeted);
  }
}

// The worker keeps the catcher it found between signals; one that has since been renamed or
// has ended is not sent the next SIGQUIT, the thread that now carries the name is.
TEST(AnrDumper, TheCatcherFoundBeforeIsCheckedAgainBeforeEachForward) {
  enum Change { kRenamed, kEnded };
  for (Change change : {kRenamed, kEnded}) {
    SCOPED_TRACE(change == kRenamed ? "renamed" : "ended");
    auto before = anr_test::runtime_catcher();
    AnrDumper dumper("", "");
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    ASSERT_TRUE(before->waitReceived(1, kSlowMs));
    if (change == kRenamed) {
      std::string comm = "/proc/self/task/" + std::to_string(before->tid()) + "/comm";
      tarvo::testing::write_file(comm, "Signal Catchex");
      ASSERT_EQ(tarvo::testing::read_file(comm), "Signal Catchex\n");
    } else {
      before.reset();
    }
    auto after = anr_test::runtime_catcher();
    ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
    EXPECT_TRUE(after->waitReceived(1, kSlowMs));
    usleep(100 * 1000);
    if (before) {
      EXPECT_EQ(before->received(), 1);
    }
  }
}

// Two threads named "Signal Catcher" that both wait for SIGQUIT; neither shows the blocked
// value of the runtime's waiting catcher.
TEST(AnrDumper, WithoutTheCatchersBlockedValueTheFirstListedNamesakeIsTargeted) {
  WaitingThread first("Signal Catcher", {SIGQUIT, SIGUSR2}, {SIGQUIT});
  WaitingThread second("Signal Catcher", {SIGQUIT, SIGUSR2}, {SIGQUIT});
  pid_t expected = 0;
  for (pid_t tid : anr_test::listed_threads()) {
    if (tid == first.tid() || tid == second.tid()) {
      expected = tid;
      break;
    }
  }
  AnrDumper dumper("", "");
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  WaitingThread& target = expected == first.tid() ? first : second;
  WaitingThread& spared = expected == first.tid() ? second : first;
  EXPECT_TRUE(target.waitReceived(1, kSlowMs));
  usleep(100 * 1000);
  EXPECT_EQ(spared.received(), 0);
}

TEST(AnrDumper, TheNamesakeWaitingWithTheRuntimesBlockedSetIsTheExactMatch) {
#if defined(__aarch64__)
  GTEST_SKIP() << "qemu-user shows its own signal mask in /proc, not the guest's: proven on x86_64";
#else
  WaitingThread plain("Signal Catcher", {SIGQUIT, SIGUSR2}, {SIGQUIT});
  auto runtime = anr_test::runtime_catcher();
  // While it waits, the kernel lifts SIGQUIT and SIGUSR1 and shows SIGPIPE alone, as
  // "SigBlk:\t0000000000001000".
  for (int i = 0; i < 500 && anr_test::blocked_signals_of(runtime->tid()) != 0x1000; i++) usleep(2000);
  ASSERT_EQ(anr_test::blocked_signals_of(runtime->tid()), 0x1000u);
  ASSERT_LT(plain.tid(), runtime->tid()) << "the plain namesake is listed first";
  AnrDumper dumper("", "");
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  EXPECT_TRUE(runtime->waitReceived(1, kSlowMs));
  usleep(100 * 1000);
  EXPECT_EQ(plain.received(), 0);
#endif
}

}  // namespace
