// Forked heap dumps through a real JVM: each strategy chosen by API level runs the runtime
// calls in the order the runtime needs, in parent and child, and the driver reports what the
// child did.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "hprof_test_util.h"

namespace tarvo::testing {
namespace {

using Lines = std::vector<std::string>;

// Must stay above the tables that append it: namespace-scope objects of one file are initialised
// in the order of their definitions.
const std::string kSelf = " self=" + ThreadTokenText();

// Threads of a forked child besides the forking one: none on a kernel; under qemu-user, the
// emulator's own RCU helper thread, which it starts again in every child it forks.
constexpr int kEmulatorThreads = TARVO_TEST_EMULATOR[0] != '\0' ? 1 : 0;

// What the stand-in saw when the child called DumpHeap. The child is named
// "forked-dump-process", of which the kernel keeps the first 15 characters.
std::string ChildDump(bool suspended) {
  // The expected line says that no GC section is open and both locks are free in the child at the
  // moment of the dump; only the suspended flag differs between strategies. The thread count is
  // the forking thread plus kEmulatorThreads, so 1 without an emulator and 2 with one.
  return std::string("DumpHeap fd=-1 ddms=0 suspended=") + (suspended ? "1" : "0") +
         " gc_sections=0 mutator_lock=free thread_list_lock=free comm=forked-dump-pro threads=" +
         std::to_string(1 + kEmulatorThreads);
}

// parent and child hold the complete expected logs, compared as whole lists, so an extra call
// fails the case as much as a missing or misplaced one.
struct StrategyCase {
  const char* label;
  std::map<std::string, std::string> props;
  const char* art_variant;
  Lines parent;
  Lines child;
};
void PrintTo(const StrategyCase& c, std::ostream* out) { *out << c.label; }

const Lines kBelowRParent = {"SuspendVM", "ResumeVM"};
// The fork falls between GcSection.dtor and the second mutator_lock line: the child logs neither
// of them itself, yet its dump sees no open section and a free mutator lock. The parent takes the
// lock back before SuspendAll.dtor resumes the threads.
const Lines kBelowVParent = {"GcSection.ctor" + kSelf + " cause=15 collector=15",
                             "SuspendAll.ctor cause=HprofDumpBelowVImpl long=1",
                             "ReaderWriterMutex.ExclusiveUnlock mutator_lock" + kSelf,
                             "GcSection.dtor",
                             "ReaderWriterMutex.ExclusiveLock mutator_lock" + kSelf,
                             "SuspendAll.dtor"};
// Here the fork falls while thread_list_lock is held, so the release and both destructors show up
// in the parent's log and again in the child's.
const Lines kVParent = {"GcSection.ctor" + kSelf + " cause=15 collector=15",
                        "SuspendAll.ctor cause=HprofDumpVImpl long=1",
                        "Mutex.ExclusiveLock thread_list_lock" + kSelf,
                        "Mutex.ExclusiveUnlock thread_list_lock" + kSelf,
                        "SuspendAll.dtor",
                        "GcSection.dtor"};
// The child undoes the inherited state itself before it dumps, hence ChildDump(false), where the
// other strategies dump with the threads still marked suspended.
const Lines kVChild = {"Mutex.ExclusiveUnlock thread_list_lock" + kSelf, "SuspendAll.dtor",
                       "GcSection.dtor", ChildDump(false)};

const StrategyCase kStrategies[] = {
    {"level_unknown_below_r", {}, "dynsym", kBelowRParent, {ChildDump(true)}},
    {"level29_below_r", api_level(29), "dynsym", kBelowRParent, {ChildDump(true)}},
    {"level30_below_v", api_level(30), "dynsym", kBelowVParent, {ChildDump(true)}},
    {"level34_below_v", api_level(34), "dynsym", kBelowVParent, {ChildDump(true)}},
    {"level35_v_symbols_in_debug_data", api_level(35), "debugdata", kVParent, kVChild},
    {"level35_v_symbols_in_symtab", api_level(35), "symtab", kVParent, kVChild},
};

bool NeedsLoader(const std::map<std::string, std::string>& props) {
  auto it = props.find("ro.build.version.sdk");
  return it != props.end() && atoi(it->second.c_str()) >= 26;
}

class HeapDumpStrategy : public HeapDumpProcess, public ::testing::WithParamInterface<StrategyCase> {};

TEST_P(HeapDumpStrategy, RunsTheRuntimeCallsInOrderInParentAndChild) {
  const StrategyCase& c = GetParam();
  Start(c.props, c.art_variant, NeedsLoader(c.props));
  // Capturing starts before nativeInit so that a CHECK report from either native call is seen.
  StderrCapture log;
  ASSERT_TRUE(NativeInit());
  // Waiting matters: the log and the dump file are complete only once the child has ended.
  EXPECT_TRUE(ForkDump(HprofPath().c_str(), true));

  RuntimeEvents events = Events();
  EXPECT_EQ(events.parent, c.parent);
  EXPECT_EQ(events.child, c.child);
  EXPECT_EQ(events.child_pids.size(), 1u);
  EXPECT_EQ(HprofProblem(HprofPath()), "");
  EXPECT_EQ(CheckReports(log.text()), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Levels, HeapDumpStrategy, ::testing::ValuesIn(kStrategies),
                         [](const ::testing::TestParamInfo<StrategyCase>& p) { return std::string(p.param.label); });

// ---- selection and refusals ----------------------------------------------------------------

struct SelectionCase {
  const char* label;
  std::map<std::string, std::string> props;
  const char* strategy;  // class name, the CHECK line's tag
  const char* source;
};
void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.label; }

const char kBelowR[] = "hprof_fast_dump/src/main/cpp/hprof_dump_below_r_impl.cc";
const char kBelowV[] = "hprof_fast_dump/src/main/cpp/hprof_dump_below_v_impl.cc";
const char kV[] = "hprof_fast_dump/src/main/cpp/hprof_dump_v_impl.cc";

// Values that give no positive number, such as an empty text or "Tiramisu", select the same
// strategy as level 29.
const SelectionCase kSelections[] = {
    {"property_missing", {}, "HprofDumpBelowRImpl", kBelowR},
    {"property_empty", {{"ro.build.version.sdk", ""}}, "HprofDumpBelowRImpl", kBelowR},
    {"property_zero", api_level(0), "HprofDumpBelowRImpl", kBelowR},
    {"property_not_a_number", {{"ro.build.version.sdk", "Tiramisu"}}, "HprofDumpBelowRImpl", kBelowR},
    {"level29", api_level(29), "HprofDumpBelowRImpl", kBelowR},
    {"level30", api_level(30), "HprofDumpBelowVImpl", kBelowV},
    {"level34", api_level(34), "HprofDumpBelowVImpl", kBelowV},
    {"level35", api_level(35), "HprofDumpVImpl", kV},
};

class HeapDumpSelection : public HeapDumpProcess, public ::testing::WithParamInterface<SelectionCase> {};

// Before nativeInit the selected strategy refuses to suspend: its CHECK line names it.
TEST_P(HeapDumpSelection, ForkDumpBeforeNativeInitIsRefusedByTheSelectedStrategy) {
  const SelectionCase& c = GetParam();
  Start(c.props, "dynsym", false);
  StderrCapture log;
  EXPECT_FALSE(ForkDump(HprofPath().c_str(), true));
  Lines reports = CheckReports(log.text());
  ASSERT_EQ(reports.size(), 1u) << log.text();
  // Only the start of the line is compared, up to and including "init_done_: "; what follows is
  // left open.
  std::string expected = std::string(c.strategy) + " " + c.source + " Suspend: init_done_: ";
  EXPECT_EQ(reports[0].substr(0, expected.size()), expected);
  EXPECT_EQ(Events().parent, Lines{});
  EXPECT_EQ(Events().child, Lines{});
  EXPECT_FALSE(file_exists(HprofPath()));
}

INSTANTIATE_TEST_SUITE_P(Levels, HeapDumpSelection, ::testing::ValuesIn(kSelections),
                         [](const ::testing::TestParamInfo<SelectionCase>& p) { return std::string(p.param.label); });

struct MissingCase {
  const char* label;
  int level;
  std::string report;
};
void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.label; }

const MissingCase kMissing[] = {
    {"below_r", 29, std::string("HprofDumpBelowRImpl ") + kBelowR + " Initialize: resume_vm_fnc_: "},
    {"below_v", 30, std::string("HprofDumpBelowVImpl ") + kBelowV + " Initialize: sgc_destructor_fnc_: "},
    {"v", 35, std::string("HprofDumpVImpl ") + kV + " Initialize: sgc_destructor_fnc_: "},
};

class HeapDumpMissingSymbol : public HeapDumpProcess, public ::testing::WithParamInterface<MissingCase> {};

// The stand-in lacks ResumeVM, the GC section's destructor and DumpHeap: only the first one
// each strategy looks up is reported, once.
TEST_P(HeapDumpMissingSymbol, NativeInitNamesTheFirstMissingSymbolOnce) {
  const MissingCase& c = GetParam();
  Start(api_level(c.level), "missing", true);
  StderrCapture log;
  EXPECT_FALSE(NativeInit());
  // Read before the ForkDump below, whose own refusal may log another line and would upset the
  // count of one.
  Lines reports = CheckReports(log.text());
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_EQ(reports[0].substr(0, c.report.size()), c.report);
  EXPECT_FALSE(ForkDump(HprofPath().c_str(), true));
  EXPECT_EQ(Events().parent, Lines{});
}

INSTANTIATE_TEST_SUITE_P(Strategies, HeapDumpMissingSymbol, ::testing::ValuesIn(kMissing),
                         [](const ::testing::TestParamInfo<MissingCase>& p) { return std::string(p.param.label); });

// ---- the driver ------------------------------------------------------------------------------

int LoaderCalls() {
  auto count = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "standin_loader_call_count"));
  return count ? count() : -1;
}

TEST_F(HeapDumpProcess, NativeInitResolvesOnlyOnce) {
  Start(api_level(30), "dynsym", true);
  ASSERT_TRUE(NativeInit());
  EXPECT_EQ(LoaderCalls(), 1);
  EXPECT_TRUE(NativeInit());
  EXPECT_EQ(LoaderCalls(), 1);
}

TEST_F(HeapDumpProcess, NullPathFailsWithoutSuspending) {
  Start(api_level(30), "dynsym", true);
  ASSERT_TRUE(NativeInit());
  EXPECT_FALSE(ForkDump(nullptr, true));
  EXPECT_EQ(Events().parent, Lines{});
}

TEST_F(HeapDumpProcess, WaitingReportsAChildWhoseDumpFailedAsFinished) {
  Start(api_level(35), "debugdata", false);
  ASSERT_TRUE(NativeInit());
  std::string path = dir().file("no-such-dir/heap.hprof");
  // Success here means that the child ended by itself, not that a dump exists: the directory is
  // missing, so the write fails. A child ended by its alarm is reported as false instead.
  EXPECT_TRUE(ForkDump(path.c_str(), true));
  RuntimeEvents events = Events();
  ASSERT_FALSE(events.child.empty());
  EXPECT_EQ(events.child.back(), "DumpHeap.write-failed");
}

// Whether `pid` is gone, neither running nor left a zombie, within `seconds`.
bool GoneWithin(pid_t pid, int seconds) {
  // kill with signal 0 sends nothing and still succeeds for a zombie, so ESRCH comes only after
  // the child has been reaped. With 50 polls of 20 ms to the second, 30 seconds make 1500 polls.
  for (int i = 0; i < seconds * 50; i++) {
    if (kill(pid, 0) == -1 && errno == ESRCH) return true;
    usleep(20 * 1000);
  }
  return false;
}

TEST_F(HeapDumpProcess, WithoutWaitingReturnsOnceResumedAndTheChildIsReapedWhenItEnds) {
  Start(api_level(35), "debugdata", false);
  ASSERT_TRUE(NativeInit());
  // The child holds its dump for 1500 ms, which has to outlast forkDump itself for the checks
  // below to mean anything.
  setenv("TARVO_STANDIN_DUMP", "sleep:1500", 1);
  struct timespec begin, end;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  EXPECT_TRUE(ForkDump(HprofPath().c_str(), false));
  clock_gettime(CLOCK_MONOTONIC, &end);
  EXPECT_EQ(Events().parent, kVParent);  // resumed before forkDump returned

  pid_t child = -1;
  // forkDump may return before the child has logged its first line, so this polls up to 200 times
  // at 20 ms, 4 seconds in all.
  for (int i = 0; i < 200 && child < 0; i++) {
    RuntimeEvents events = Events();
    if (!events.child_pids.empty()) child = events.child_pids[0];
    else usleep(20 * 1000);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(kill(child, 0), 0) << "the child finished before its dump";
  // The nanosecond part may be negative and still adds up: from 10.9 s to 11.1 s gives 1000 - 800
  // = 200 ms.
  EXPECT_LT((end.tv_sec - begin.tv_sec) * 1000 + (end.tv_nsec - begin.tv_nsec) / 1000000, 1500);
  EXPECT_TRUE(GoneWithin(child, 30)) << "the child was left a zombie";
  EXPECT_EQ(HprofProblem(HprofPath()), "");
}

// The Java layer gets no process id when it does not wait, so it cannot reap the child itself.
TEST_F(HeapDumpProcess, ManyDumpsWithoutWaitingLeaveNoZombies) {
  Start(api_level(35), "debugdata", false);
  ASSERT_TRUE(NativeInit());
  const int kDumps = 50;
  for (int i = 0; i < kDumps; i++) ASSERT_TRUE(ForkDump(dir().file("heap" + std::to_string(i) + ".hprof").c_str(), false));
  std::set<pid_t> children;  // children log concurrently: their lines may interleave
  for (int i = 0; i < 500 && children.size() < kDumps; i++) {
    std::vector<pid_t> logged = Events().child_pids;
    children = std::set<pid_t>(logged.begin(), logged.end());
    if (children.size() < kDumps) usleep(20 * 1000);
  }
  ASSERT_EQ(children.size(), static_cast<size_t>(kDumps));
  int zombies = 0;
  for (pid_t child : children) zombies += GoneWithin(child, 30) ? 0 : 1;
  EXPECT_EQ(zombies, 0);
}

// At namespace scope because only a lambda without captures converts to the function pointer that
// sa_handler needs; atomic because a handler and the test body share it.
std::atomic<int> g_interruptions{0};

TEST_F(HeapDumpProcess, ASignalDuringTheWaitDoesNotEndIt) {
  Start(api_level(29), "dynsym", true);
  ASSERT_TRUE(NativeInit());
  setenv("TARVO_STANDIN_DUMP", "sleep:1500", 1);
  // No SA_RESTART: the signal makes waitpid fail with EINTR.
  struct sigaction action = {};
  action.sa_handler = [](int) { g_interruptions++; };
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGURG, &action, nullptr), 0);
  pthread_t waiter = pthread_self();
  // Signals go out about 300, 600 and 900 ms after the start, within the child's 1500 ms sleep.
  // They are aimed at the waiting thread, as a signal sent to the process could land on one of the
  // JVM's threads.
  std::thread interrupter([waiter] {
    for (int i = 0; i < 3; i++) {
      usleep(300 * 1000);
      pthread_kill(waiter, SIGURG);
    }
  });
  bool result = ForkDump(HprofPath().c_str(), true);
  // Must come before the thread object is destroyed, since destroying a joinable thread ends the
  // process.
  interrupter.join();
  EXPECT_TRUE(result);
  // At least one, not three: equal signals that are pending together are delivered once.
  EXPECT_GE(g_interruptions.load(), 1);
  EXPECT_EQ(HprofProblem(HprofPath()), "");
  EXPECT_EQ(Events().child, Lines{ChildDump(true)});
}

}  // namespace
}  // namespace tarvo::testing
