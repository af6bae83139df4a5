// The strategies and the fork driver without a JVM (so that the sanitizer build runs them too):
// resuming twice, resuming what was never suspended, and how the driver reads the child's end.
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "art_thread_slot.h"
#include "child_reaper.h"
#include "hprof_dump_impl.h"
#include "hprof_test_util.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using leak_monitor::HprofDumpImpl;
using Lines = std::vector<std::string>;

class Strategy : public ::testing::Test {
 protected:
  HprofDumpImpl* Start(int level, const char* art_variant) {
    props_ = std::make_unique<ScopedBuildProp>(api_level(level));
    setenv("TARVO_STANDIN_LOG", dir_.file("runtime.log").c_str(), 1);
    if (level >= 26) Preload(HPROF_LIBDL);
    Preload(std::string(HPROF_FIXTURES "/") + art_variant + "/" HPROF_ART_PATH);
    EXPECT_EQ(SetArtThreadSlot(reinterpret_cast<void*>(0x5e1f)), "");
    HprofDumpImpl* impl = HprofDumpImpl::GetInstance(level);
    EXPECT_TRUE(impl->Initialize());
    return impl;
  }
  // Events of this process, without the "<pid> " prefix.
  Lines ParentEvents() const {
    Lines events;
    std::string me = std::to_string(getpid()) + " ";
    for (const std::string& line : split_lines(read_file(dir_.file("runtime.log"))))
      if (line.rfind(me, 0) == 0) events.push_back(line.substr(me.size()));
    return events;
  }

  TempDir dir_;
  std::unique_ptr<ScopedBuildProp> props_;
};

TEST_F(Strategy, VResumedTwiceEndsTheSuspensionOnce) {
  HprofDumpImpl* v = Start(35, "symtab");
  ASSERT_TRUE(v->Suspend());
  EXPECT_TRUE(v->Resume());
  EXPECT_TRUE(v->Resume());
  EXPECT_EQ(ParentEvents(), (Lines{"GcSection.ctor self=0x5e1f cause=15 collector=15",
                                   "SuspendAll.ctor cause=HprofDumpVImpl long=1", "SuspendAll.dtor",
                                   "GcSection.dtor"}));
}

TEST_F(Strategy, BelowVResumeWithoutSuspensionDestroysNothing) {
  HprofDumpImpl* below_v = Start(30, "dynsym");
  EXPECT_TRUE(below_v->Resume());
  EXPECT_EQ(ParentEvents(), Lines{});
}

struct ChildEnd {
  const char* label;
  void (*child)(HprofDumpImpl*, const char* path);
  bool expected;
};
void PrintTo(const ChildEnd& c, std::ostream* out) { *out << c.label; }

const ChildEnd kChildEnds[] = {
    {"dump_then_exit_0", [](HprofDumpImpl* s, const char* p) { s->DumpHeap(p, -1); _exit(0); }, true},
    {"exit_code_not_examined", [](HprofDumpImpl*, const char*) { _exit(3); }, true},
    {"ended_by_a_signal", [](HprofDumpImpl*, const char*) { kill(getpid(), SIGTERM); _exit(0); }, false},
};

class StrategyChildEnd : public Strategy, public ::testing::WithParamInterface<ChildEnd> {};

TEST_P(StrategyChildEnd, ResumeAndWaitTellsHowTheChildEnded) {
  HprofDumpImpl* v = Start(35, "debugdata");
  std::string path = dir_.file("heap.hprof");
  pid_t pid = v->SuspendAndFork();
  if (pid == 0) GetParam().child(v, path.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(v->ResumeAndWait(pid), GetParam().expected);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was not reaped";
}

INSTANTIATE_TEST_SUITE_P(Ends, StrategyChildEnd, ::testing::ValuesIn(kChildEnds),
                         [](const ::testing::TestParamInfo<ChildEnd>& p) { return std::string(p.param.label); });

// The runtime's file replaced after it was loaded (an update installed while the app runs):
// its symbols are not read from the new file, and Initialize says the library was not opened.
TEST_F(Strategy, VRefusesARuntimeFileReplacedSinceItWasLoaded) {
  props_ = std::make_unique<ScopedBuildProp>(api_level(35));
  const std::string library = dir_.file("libart.so");
  write_file(library, read_file(HPROF_FIXTURES "/symtab/" HPROF_ART_PATH));
  Preload(library);
  write_file(library + ".new", read_file(HPROF_FIXTURES "/dynsym/" HPROF_ART_PATH));
  ASSERT_EQ(rename((library + ".new").c_str(), library.c_str()), 0);
  StderrCapture log;
  EXPECT_FALSE(HprofDumpImpl::GetInstance(35)->Initialize());
  Lines reports = CheckReports(log.text());
  const std::string expected = "HprofDumpVImpl hprof_fast_dump/src/main/cpp/hprof_dump_v_impl.cc Initialize: handle: ";
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_EQ(reports[0].substr(0, expected.size()), expected);
}

struct ConcurrentCase {
  const char* label;
  int level;
  const char* art_variant;
  bool counts_loader_calls;  // the loader family goes through the stand-in loader entry
};
void PrintTo(const ConcurrentCase& c, std::ostream* out) { *out << c.label; }

const ConcurrentCase kConcurrentCases[] = {
    {"below_r", 29, "dynsym", true},
    {"below_v", 30, "dynsym", true},
    {"v", 35, "debugdata", false},
};

class StrategyConcurrentInit : public Strategy, public ::testing::WithParamInterface<ConcurrentCase> {};

// nativeInit may come from several Java threads at once: each gets true, the runtime is
// resolved once, and a dump works afterwards.
TEST_P(StrategyConcurrentInit, ThreadsInitialisingAtOnceResolveOnce) {
  const ConcurrentCase& c = GetParam();
  props_ = std::make_unique<ScopedBuildProp>(api_level(c.level));
  setenv("TARVO_STANDIN_LOG", dir_.file("runtime.log").c_str(), 1);
  void* libdl = Preload(HPROF_LIBDL);
  Preload(std::string(HPROF_FIXTURES "/") + c.art_variant + "/" HPROF_ART_PATH);
  auto loader_calls = reinterpret_cast<int (*)()>(dlsym(libdl, "standin_loader_call_count"));
  // A slow loader keeps the first resolution going while the other threads arrive.
  reinterpret_cast<void (*)(int)>(dlsym(libdl, "standin_loader_delay"))(200);
  ASSERT_EQ(SetArtThreadSlot(reinterpret_cast<void*>(0x5e1f)), "");
  HprofDumpImpl* impl = HprofDumpImpl::GetInstance(c.level);

  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  bool results[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      ready++;
      while (!go) sched_yield();
      results[i] = impl->Initialize();
    });
  while (ready < kThreads) sched_yield();
  go = true;
  for (std::thread& t : threads) t.join();

  for (int i = 0; i < kThreads; i++) EXPECT_TRUE(results[i]) << "thread " << i;
  if (c.counts_loader_calls) {
    EXPECT_EQ(loader_calls(), 1);
  }
  EXPECT_TRUE(impl->Suspend());
  EXPECT_TRUE(impl->Resume());
}

INSTANTIATE_TEST_SUITE_P(Strategies, StrategyConcurrentInit, ::testing::ValuesIn(kConcurrentCases),
                         [](const ::testing::TestParamInfo<ConcurrentCase>& p) { return std::string(p.param.label); });

// Whether `pid` is gone, neither running nor left a zombie, within `seconds`.
bool GoneWithin(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 50; i++) {
    if (kill(pid, 0) == -1 && errno == ESRCH) return true;
    usleep(20 * 1000);
  }
  return false;
}

// Dumps nobody waits for, as forkDump(path, false) makes them: each child is reaped once it
// ends, and a waited dump afterwards still gets its own child's status.
TEST_F(Strategy, ChildrenNobodyWaitsForAreReapedAndWaitingStillTellsHowAChildEnded) {
  HprofDumpImpl* v = Start(35, "symtab");
  std::string path = dir_.file("heap.hprof");
  std::vector<pid_t> children;
  for (int i = 0; i < 50; i++) {
    pid_t pid = v->SuspendAndFork();
    if (pid == 0) {
      v->DumpHeap(path.c_str(), -1);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(v->Resume());
    EXPECT_TRUE(leak_monitor::ReapInBackground(pid));
    children.push_back(pid);
  }
  int zombies = 0;
  for (pid_t child : children) zombies += GoneWithin(child, 30) ? 0 : 1;
  EXPECT_EQ(zombies, 0);

  for (bool killed : {true, false}) {
    pid_t pid = v->SuspendAndFork();
    if (pid == 0) {
      if (killed) kill(getpid(), SIGTERM);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(v->ResumeAndWait(pid), !killed);
  }
}

// With SIGCHLD ignored the kernel reaps children itself and keeps no status: ResumeAndWait
// waits until the child has ended and reports false, as it cannot tell how it ended.
TEST_F(Strategy, WithSigchldIgnoredResumeAndWaitWaitsForTheEndAndReportsFalse) {
  HprofDumpImpl* v = Start(35, "symtab");
  signal(SIGCHLD, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = v->SuspendAndFork();
  if (pid == 0) {
    char go;
    close(pipe_fds[1]);
    while (read(pipe_fds[0], &go, 1) == -1 && errno == EINTR) {
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  close(pipe_fds[0]);
  std::thread release([&] {
    usleep(300 * 1000);
    close(pipe_fds[1]);  // the child exits once it sees the end of the pipe
  });
  EXPECT_FALSE(v->ResumeAndWait(pid));
  EXPECT_EQ(kill(pid, 0), -1) << "returned before the child ended";
  release.join();
}

TEST_F(Strategy, WaitingForAProcessThatIsNoChildFailsAfterResuming) {
  HprofDumpImpl* v = Start(35, "symtab");
  ASSERT_TRUE(v->Suspend());
  EXPECT_FALSE(v->ResumeAndWait(getpid()));
  EXPECT_EQ(ParentEvents().back(), "GcSection.dtor");
}

}  // namespace
}  // namespace tarvo::testing
