// ANR capture, heap dumps and hooks on the real Android runtime: Debian's ART 11 (API 30)
// started by art_launcher, with the SDK's classes in dex and its libraries loaded the way an
// app loads them (the runtime's own native-library loader runs JNI_OnLoad and RegisterNatives).
//
// On this host the runtime's report goes through the logging palette to stderr, not to the
// device's trace socket: these tests see the real SIGQUIT path, the real Signal Catcher and
// the real report, and where the interceptors sit; the copy of the report into the ANR trace
// file is proven against the stand-in runtimes of tests/anr.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "art_host.h"
#include "hprof_reader.h"

namespace tarvo::art_host {
namespace {

using testing::read_file;

// Interpreter-only, and emulated on arm64: generous waits, never a timing assertion.
constexpr int kStartSeconds = 120;
constexpr int kReportSeconds = 120;

struct AnrRun {
  explicit AnrRun(const std::string& scenario, int api_level, bool counting = false, bool destroy_vm = false)
      : runtime(scenario, arguments(counting), api_level, destroy_vm) {}

  static std::vector<std::string> arguments(bool counting) {
    std::vector<std::string> args = {host_natives(), anr_library(), "@/anr.txt", "@/print.txt", "@/ready", "@/done"};
    if (counting) args.push_back(hook_library());
    return args;
  }
  // Ends the Java side's wait and waits for the process to end.
  int finish() {
    testing::write_file(runtime.path("done"), "");
    return runtime.wait_exit(kReportSeconds);
  }
  std::string end_line() const { return "----- end " + std::to_string(runtime.pid()) + " -----"; }

  // Sends SIGQUIT until one reaches the capture: the kernel hands a process-directed signal to
  // the main thread (where the capture's action is) only when that thread can take it at that
  // moment; otherwise the runtime's Signal Catcher, waiting for SIGQUIT in sigwait, takes it
  // and reports without our callback. The callback comes before the capture passes the signal
  // on, so a finished report without a new callback is such a bypass. Returns the signals sent.
  int quit_until_callback() {
    int callbacks = count_lines(runtime.out(), "event onAnrSignal");
    int reports = count_lines(runtime.log(), end_line());
    for (int sent = 1; sent <= 5; ++sent) {
      EXPECT_EQ(0, kill(runtime.pid(), SIGQUIT));
      if (!runtime.wait_log(end_line(), kReportSeconds, reports + sent)) {
        ADD_FAILURE() << "no report\n" << runtime.log();
        return sent;
      }
      if (count_lines(runtime.out(), "event onAnrSignal") > callbacks) return sent;
    }
    ADD_FAILURE() << "five signals, no callback\n" << runtime.out();
    return 5;
  }

  Runtime runtime;
};

// The Java side is set up (initSignal returned) when it prints "event ready".
void expect_ready(const Runtime& runtime) {
  ASSERT_TRUE(runtime.wait_out("event ready", kStartSeconds)) << runtime.log() << runtime.out();
}

TEST(ArtAnr, SignalFromAnotherProcessReachesCallbackAndTheRuntimesReport) {
  AnrRun run("anr", 30, /*counting=*/true);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  int sent = run.quit_until_callback();
  EXPECT_EQ(0, run.finish()) << run.runtime.log();

  std::string log = run.runtime.log(), out = run.runtime.out();
  EXPECT_EQ(sent, count_lines(log, "reacting to signal 3")) << log;
  EXPECT_EQ(sent, count_lines(log, "----- pid " + std::to_string(run.runtime.pid()) + " at ")) << log;
  EXPECT_EQ(sent, count_lines(log, run.end_line())) << log;
  EXPECT_EQ(sent, count_lines(log, "DALVIK THREADS")) << log;
  EXPECT_EQ(1, count_lines(out, "event onAnrSignal")) << out;
  EXPECT_EQ(1, value_of(out, "handshake"));
  // API 30: the trace destination is reached through libcutils' connect.
  EXPECT_EQ(1, count_lines(out, "slot libcutils.so connect -> libwreckscan-anr.so:my_connect")) << out;

  // The hook engine's counting replacements sat in the runtime's and its neighbours' slots,
  // with passes running, while the report was written. On this host the report's lines are written by libbase's
  // logger with fprintf (the C library then writes them without another import): each went
  // through the counted fprintf; the runtime's own frees went through the counted free.
  // The engine's Java entry bound by the runtime: a pass through NativeHandler.refresh.
  EXPECT_EQ(0, value_of(out, "nativeHandlerRefresh")) << out;
  EXPECT_EQ(0, value_of(out, "installCounters")) << out;
  // Passes ran all along, none failed.
  EXPECT_GT(value_of(out, "passes"), 0) << out;
  EXPECT_EQ(0, value_of(out, "failedPasses")) << out;
  auto counters = [&out](const std::string& label, const std::string& which) {
    for (const std::string& line : testing::split_lines(out)) {
      if (line.rfind("counters " + label + " ", 0) != 0) continue;
      size_t at = line.find(" " + which + "=");
      if (at != std::string::npos) return atoll(line.c_str() + at + which.size() + 2);
    }
    return -1LL;
  };
  // The last report is the one our callback came before.
  long long report_lines = 0;
  for (const std::string& line : testing::split_lines(log)) {
    if (line.find("----- pid ") != std::string::npos) report_lines = 0;
    ++report_lines;
    if (line.find(run.end_line()) != std::string::npos) break;
  }
  ASSERT_GT(report_lines, 20) << log;
  EXPECT_GE(counters("end", "fprintf") - counters("ready", "fprintf"), report_lines) << out;
  EXPECT_GT(counters("end", "free"), counters("ready", "free")) << out;
  EXPECT_EQ(1, count_lines(out, "slot libart.so malloc -> libart_host_natives.so:")) << out;
  EXPECT_EQ(1, count_lines(out, "slot liblog.so write -> libart_host_natives.so:")) << out;
}

// The thread sections of the last complete report in `log` ("\"name\" prio=..." up to the next).
std::vector<std::string> last_report_threads(const std::string& log, const std::string& end_line) {
  std::vector<std::string> threads, current;
  for (const std::string& line : testing::split_lines(log)) {
    if (line.find("----- pid ") != std::string::npos) current.clear();
    if (line.find(end_line) != std::string::npos) threads = current;
    size_t text = line.find("] ");
    if (text != std::string::npos && line.compare(text + 2, 1, "\"") == 0 && line.find(" prio=") != std::string::npos) {
      current.push_back(line.substr(text + 2) + "\n");
    } else if (!current.empty()) {
      current.back() += line + "\n";
    }
  }
  return threads;
}

// The runtime's report lists every thread of the process, each unattached one with its native
// stack, and that costs the report time. Once its listener has returned, the capture leaves one
// thread of its own, the worker: the thread that called Java is gone before the report that
// follows the call lists the threads, and the pass that put the interceptors in place (on the
// first ANR) leaves no thread behind, of the capture or of the hook engine. Threads are told
// by the names the report shows (under qemu the native stacks stop at the C library); the
// emulator's own thread is one more unattached thread there.
TEST(ArtAnr, TheReportAfterACallbackListsOneThreadOfTheCapture) {
  AnrRun run("anr", 30);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  for (int round = 0; round < 3; ++round) {
    run.quit_until_callback();
    int workers = 0, java_calls = 0;
    std::vector<std::string> unattached;
    std::string listed;
    for (const std::string& thread : last_report_threads(run.runtime.log(), run.end_line())) {
      std::string header = thread.substr(0, thread.find('\n'));
      std::string name = header.substr(1, header.find('"', 1) - 1);
      listed += header + "\n";
      workers += name == "Apm-AnrWorker";
      java_calls += name == "Apm-AnrJava";
      if (header.find("(not attached)") != std::string::npos && name != "qemu-aarch64") unattached.push_back(name);
    }
    std::string context = "round " + std::to_string(round) + ", threads:\n" + listed;
    EXPECT_EQ(1, workers) << context << run.runtime.log();
    EXPECT_EQ(0, java_calls) << context << run.runtime.log();
    // The first ANR's pass may still run while its report is written.
    if (round == 0) continue;
    EXPECT_EQ(std::vector<std::string>{"Apm-AnrWorker"}, unattached) << context << run.runtime.log();
  }
  EXPECT_EQ(0, run.finish()) << run.runtime.log();
  EXPECT_EQ(3, count_lines(run.runtime.out(), "event onAnrSignal")) << run.runtime.out();
}

// Where each platform version's interceptors go, looked up in the loaded libraries' import
// slots after an ANR: the write side of API 28 in libart.so, of API 29 in libbase.so. (API 30
// puts it in bionic's libc.so, which this glibc host has not.)
struct SlotCase {
  int api_level;
  std::vector<std::string> slots;
};

void PrintTo(const SlotCase& c, std::ostream* os) { *os << "API " << c.api_level; }

class ArtAnrSlots : public ::testing::TestWithParam<SlotCase> {};

TEST_P(ArtAnrSlots, InterceptorsSitInTheRuntimeLibrariesImportSlots) {
  AnrRun run("anr", GetParam().api_level);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  run.quit_until_callback();
  EXPECT_EQ(0, run.finish()) << run.runtime.log();
  std::string out = run.runtime.out();
  for (const std::string& slot : GetParam().slots) EXPECT_EQ(1, count_lines(out, slot)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    ApiLevels, ArtAnrSlots,
    ::testing::Values(SlotCase{28, {"slot libart.so write -> libwreckscan-anr.so:my_write",
                                    "slot libcutils.so connect -> libwreckscan-anr.so:my_connect"}},
                      SlotCase{29, {"slot libbase.so write -> libwreckscan-anr.so:my_write",
                                    "slot libcutils.so connect -> libwreckscan-anr.so:my_connect"}}),
    [](const ::testing::TestParamInfo<SlotCase>& level) { return "Api" + std::to_string(level.param.api_level); });

TEST(ArtAnr, BurstOfSignalsLeavesTheRuntimeWorking) {
  AnrRun run("anr", 30);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  constexpr int kBurst = 5;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(0, kill(run.runtime.pid(), SIGQUIT));
  ASSERT_TRUE(run.runtime.wait_log(run.end_line(), kReportSeconds)) << run.runtime.log();
  // Let whatever the burst set going finish (a report takes seconds under emulation), then
  // one more signal is handled in full: the capture is still in place.
  int reports = -1;
  for (int now = count_lines(run.runtime.log(), run.end_line()); now != reports;
       now = count_lines(run.runtime.log(), run.end_line())) {
    reports = now;
    run.runtime.wait_log(run.end_line(), testing::emulator_prefix().empty() ? 1 : 15, reports + 1);
  }
  int callbacks = count_lines(run.runtime.out(), "event onAnrSignal");
  int sent = run.quit_until_callback();
  EXPECT_EQ(0, run.finish()) << run.runtime.log();
  std::string log = run.runtime.log(), out = run.runtime.out();
  EXPECT_LE(count_lines(log, run.end_line()), kBurst + sent);
  EXPECT_EQ(count_lines(log, "reacting to signal 3"), count_lines(log, run.end_line())) << log;
  EXPECT_EQ(callbacks + 1, count_lines(out, "event onAnrSignal")) << out;
  EXPECT_LE(count_lines(out, "event onAnrSignal"), kBurst + sent) << out;
}

TEST(ArtAnr, SecondInitSignalKeepsOneCapture) {
  AnrRun run("anrTwice", 30);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  int sent = run.quit_until_callback();
  EXPECT_EQ(0, run.finish()) << run.runtime.log();
  EXPECT_EQ(1, count_lines(run.runtime.out(), "event onAnrSignal")) << run.runtime.out();
  EXPECT_EQ(sent, count_lines(run.runtime.log(), run.end_line())) << run.runtime.log();
}

// The runtime's own tear-down after capture was set up and used: DestroyJavaVM, then exit.
// The exit-time clean-up must not touch the destroyed VM.
TEST(ArtAnr, DestroyJavaVmAfterCaptureEndsCleanly) {
  AnrRun run("anr", 30, /*counting=*/false, /*destroy_vm=*/true);
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  run.quit_until_callback();
  EXPECT_EQ(0, run.finish()) << run.runtime.log();
  EXPECT_EQ(1, count_lines(run.runtime.log(), "art_launcher: DestroyJavaVM returned 0")) << run.runtime.log();
}

// An app's process may live on after DestroyJavaVM: a SIGQUIT from another process then goes
// on without Java, and nothing touches the runtime that is gone.
TEST(ArtAnr, ASigquitAfterDestroyJavaVmTouchesNothingOfTheOldVm) {
  testing::TempDir linger_dir;
  std::string linger = linger_dir.file("linger");
  setenv("ART_LAUNCHER_LINGER", linger.c_str(), 1);
  AnrRun run("anr", 30, /*counting=*/false, /*destroy_vm=*/true);
  unsetenv("ART_LAUNCHER_LINGER");
  ASSERT_NO_FATAL_FAILURE(expect_ready(run.runtime));
  run.quit_until_callback();
  testing::write_file(run.runtime.path("done"), "");
  ASSERT_TRUE(run.runtime.wait_log("art_launcher: DestroyJavaVM returned 0", kReportSeconds)) << run.runtime.log();
  for (int waited = 0; waited < kReportSeconds * 100 && !testing::file_exists(linger + ".destroyed"); ++waited)
    usleep(10000);
  ASSERT_EQ(0, kill(run.runtime.pid(), SIGQUIT));
  EXPECT_TRUE(run.runtime.wait_log("The Java VM is gone: ANRs go on to the runtime without Java", kReportSeconds))
      << run.runtime.log();
  testing::write_file(linger + ".done", "");
  EXPECT_EQ(0, run.runtime.wait_exit(kReportSeconds)) << run.runtime.log();
  EXPECT_EQ(1, count_lines(run.runtime.out(), "event onAnrSignal")) << run.runtime.out();
}

TEST(ArtHeapDump, ForkDumpWritesTheRuntimesHprofAndTheRuntimeGoesOn) {
  // With the hook engine's counters in the runtime's slots and its passes running, and ending
  // with DestroyJavaVM.
  Runtime runtime("heapDump", {host_natives(), hprof_library(), "@/first.hprof", "@/second.hprof", hook_library()}, 30,
                  /*destroy_vm=*/true);
  ASSERT_EQ(0, runtime.wait_exit(kReportSeconds)) << runtime.log() << runtime.out();
  std::string out = runtime.out(), log = runtime.log();
  EXPECT_EQ(0, value_of(out, "nativeHandlerRefresh")) << out;
  EXPECT_EQ(0, value_of(out, "installCounters")) << out;
  EXPECT_GT(value_of(out, "passes"), 0) << out;
  EXPECT_EQ(0, value_of(out, "failedPasses")) << out;
  EXPECT_EQ(1, count_lines(out, "counters end ")) << out;
  EXPECT_EQ(1, value_of(out, "nativeInit")) << out << log;
  EXPECT_EQ(1, value_of(out, "forkDump1")) << out << log;
  EXPECT_EQ(1, value_of(out, "forkDump2")) << out << log;
  // Java after the dumps: the runtime was resumed and works.
  EXPECT_EQ(31 * 32 / 2, value_of(out, "sum")) << out;
  EXPECT_EQ(103, value_of(out, "afterSecond")) << out;
  EXPECT_EQ(1, count_lines(log, "art_launcher: DestroyJavaVM returned 0")) << log;

  struct Expected {
    std::string file;
    size_t markers;
  };
  for (const Expected& expected : {Expected{"first.hprof", 32}, Expected{"second.hprof", 16}}) {
    SCOPED_TRACE(expected.file);
    HprofSummary dump = read_hprof(read_file(runtime.path(expected.file)));
    EXPECT_EQ("", dump.error);
    EXPECT_EQ("JAVA PROFILE 1.0.3", dump.version);
    EXPECT_EQ(4u, dump.id_size);
    EXPECT_GT(dump.heap_dump_segments, 0u);
    EXPECT_TRUE(dump.heap_dump_end);
    EXPECT_TRUE(dump.has_class_dump("java.lang.Object"));
    EXPECT_TRUE(dump.has_class_dump("java.lang.String"));
    EXPECT_GT(dump.instances_of("java.lang.String"), 0u);
    // Objects of the app's own class: those the scenario keeps reachable at that dump, at least.
    EXPECT_GE(dump.instances_of("com.brennic.tarvo.testing.art.Scenarios$Marker"), expected.markers);
  }
}

}  // namespace
}  // namespace tarvo::art_host
