// Tear-down of the SIGQUIT action in the situations a host process puts it in: a child forked
// while another thread runs the action, threads that inherited a mask that lets SIGQUIT
// through, and another library that installed its own action after ours.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "signal_handler.h"
#include "waiting_thread.h"

namespace {

using namespace ApmAnr;
using anr_test::WaitingThread;

constexpr int kSlowMs = 20000;

struct sigaction currentQuitAction() {
  struct sigaction action;
  sigaction(SIGQUIT, nullptr, &action);
  return action;
}

// A child of fork() copies the process's memory, also the note that some thread is inside the
// action at that moment; the child has no such thread, and neither its tear-down nor a new
// dumper (initSignal in the child) may wait for it.
TEST(AnrTearDown, AChildForkedWhileAnotherThreadRunsTheActionNeverWaitsForIt) {
  struct Case {
    const char* what;
    bool new_dumper;  // the child builds a dumper of its own first
  };
  const Case cases[] = {
      {"tear-down", false},
#if !defined(__aarch64__)
      // qemu-user cannot start threads in a child forked from several: x86_64 only.
      {"a new dumper, then tear-down", true},
#endif
  };
  auto catcher = anr_test::runtime_catcher();
  auto* dumper = new AnrDumper("", "");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    siginfo_t self = anr_test::sigquit_from(getpid());
    while (!stop) SignalHandler::signalHandler(SIGQUIT, &self, nullptr);
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int children = 0, hung = 0, failed = 0;
    for (; children < 60 && hung == 0; children++) {
      pid_t child = fork();
      if (child == 0) {
        alarm(3);  // a hang ends in SIGALRM
        if (c.new_dumper) delete new AnrDumper("", "");
        delete dumper;
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        hung++;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failed++;
      }
    }
    EXPECT_EQ(hung, 0) << "children that hung, of " << children;
    EXPECT_EQ(failed, 0);
  }
  stop = true;
  flood.join();
  delete dumper;
}

// A thread started from the one SIGQUIT was let through to inherits its mask, unnoted. When
// the action found before was the default one (terminate), tear-down must not put it back while
// such a thread can still take SIGQUIT.
TEST(AnrTearDown, AThreadThatInheritedTheOpenMaskKeepsTheActionInPlace) {
  EXPECT_EXIT(
      {
        alarm(30);
        signal(SIGQUIT, SIG_DFL);
        anr_test::block_signals({SIGQUIT});  // as in the runtime's threads
        auto* catcher = anr_test::runtime_catcher().release();
        auto* dumper = new AnrDumper("", "");  // lets SIGQUIT through here
        std::atomic<pid_t> inherited{0};
        std::atomic<bool> done{false};
        std::thread started([&] {
          inherited = gettid();
          while (!done) usleep(1000);
        });
        while (inherited == 0) usleep(1000);
        delete dumper;  // this thread blocks SIGQUIT again; the started one does not
        syscall(SYS_tgkill, getpid(), inherited.load(), SIGQUIT);
        bool forwarded = catcher->waitReceived(1, kSlowMs);
        done = true;
        started.join();
        fprintf(stderr, forwarded ? "the runtime got it\n" : "not forwarded\n");
        _exit(forwarded ? 0 : 1);
      },
      testing::ExitedWithCode(0), "the runtime got it");
}

void laterLibrarysAction(int, siginfo_t*, void*) {}

// Another library installed its action after ours: tear-down leaves it in force, and ours,
// which that library may call on, stays usable.
TEST(AnrTearDown, AnotherLibrarysActionInstalledAfterOursIsLeftInForce) {
  auto catcher = anr_test::runtime_catcher();
  auto* dumper = new AnrDumper("", "");
  struct sigaction theirs;
  memset(&theirs, 0, sizeof theirs);
  theirs.sa_sigaction = laterLibrarysAction;
  theirs.sa_flags = SA_SIGINFO;
  struct sigaction ours;
  ASSERT_EQ(sigaction(SIGQUIT, &theirs, &ours), 0);
  ASSERT_EQ(ours.sa_sigaction, &SignalHandler::signalHandler);
  delete dumper;
  EXPECT_EQ(currentQuitAction().sa_sigaction, &laterLibrarysAction) << "the later library's action was replaced";

  // That library hands a SIGQUIT on to the action it found: ours, which now forwards it.
  siginfo_t info = anr_test::sigquit_from(getpid() == 1 ? 2 : 1);
  ours.sa_sigaction(SIGQUIT, &info, nullptr);
  EXPECT_TRUE(catcher->waitReceived(1, kSlowMs));
}

}  // namespace
