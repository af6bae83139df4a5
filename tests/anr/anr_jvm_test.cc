// ANR capture end to end: a real JVM with ApmNativeAnr, the stand-in runtime, the hook engine,
// and a second process that sends SIGQUIT as the platform does.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_recorder.h"
#include "jvm.h"
#include "quit_sender.h"
#include "standin_runtime.h"
#include "test_support.h"
#include "waiting_thread.h"

namespace {

using namespace tarvo::testing;
using anr_test::EngineCall;
using anr_test::QuitSender;

#if defined(__aarch64__)
constexpr int kPatienceMs = 90000;  // the JVM runs under qemu
#else
constexpr int kPatienceMs = 30000;
#endif

const char kAnrClass[] = "com/brennic/tarvo/apm/crash/anr/ApmNativeAnr";
const char kProbeClass[] = "com/brennic/tarvo/testing/anr/AnrProbe";
constexpr int kSignalEvent = 0;
constexpr int kTraceDumpedEvent = 1;
constexpr int kSignalReturnedEvent = 2;
constexpr int kTraceFailedEvent = 3;  // the reason in thread_name

// One Java callback as the probe saw it, with what had happened by then.
struct ProbeEvent {
  int event;
  std::string thread_name;
  pid_t tid;
  size_t engine_calls_before;
  int catcher_signals_before;
  bool runtime_writing;
};

std::mutex sEventLock;
std::condition_variable sEventChanged;
std::vector<ProbeEvent> sEvents;

void JNICALL recordProbeEvent(JNIEnv* env, jclass, jint event, jstring name) {
  ProbeEvent seen{event, to_string(env, name), gettid(), anr_test::engine_call_count(),
                  standin_signals_received(), standin_writing()};
  {
    std::lock_guard<std::mutex> guard(sEventLock);
    sEvents.push_back(seen);
  }
  sEventChanged.notify_all();
}

std::vector<ProbeEvent> eventsOf(int kind) {
  std::lock_guard<std::mutex> guard(sEventLock);
  std::vector<ProbeEvent> found;
  for (const ProbeEvent& e : sEvents) {
    if (e.event == kind) found.push_back(e);
  }
  return found;
}

bool waitFor(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class AnrEndToEnd : public testing::Test {
 protected:
  // The app process as the platform starts it: the runtime blocks SIGPIPE, SIGQUIT and SIGUSR1
  // before any thread exists, so every later thread has them blocked, and its Signal Catcher
  // waits for SIGQUIT. initSignal on the main thread then lets SIGQUIT through there alone.
  void start(const std::map<std::string, std::string>& props, bool hooks_expected) {
    sender_ = std::make_unique<QuitSender>();
    hooks_expected_ = hooks_expected;
    props_ = std::make_unique<ScopedBuildProp>(props);
    anr_test::block_signals({SIGPIPE, SIGQUIT, SIGUSR1});
    add_jvm_option(std::string("-Djava.class.path=") + TARVO_TEST_CLASSPATH + ":" + TARVO_ANR_PROBE_JAR);
    env_ = jvm_env();
    ASSERT_NE(env_, nullptr);
    installProbe();

    void* art = dlopen(TARVO_ANR_STANDIN_DIR "/libart.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(art, nullptr) << dlerror();
    StandinConfig config{jvm(), TARVO_ANR_STANDIN_DIR, sink_.c_str(), suspendThreads, this};
    catcher_tid_ = standin_runtime_start(&config);
    ASSERT_GT(catcher_tid_, 0);

    anr_test::forward_engine_calls(TARVO_VORLAP_LIB);
    ASSERT_EQ(jvm_load_library(TARVO_ANR_LIB), "");
    anr_lib_ = dlopen(TARVO_ANR_LIB, RTLD_NOW | RTLD_NOLOAD);
    if (getenv("ANR_TEST_ENGINE_LOG")) {
      void* engine = dlopen(TARVO_VORLAP_LIB, RTLD_NOW | RTLD_NOLOAD);
      *static_cast<int*>(dlsym(engine, "enable_log")) = 1;
    }
    ASSERT_NE(anr_lib_, nullptr);
    anr_class_ = env_->FindClass(kAnrClass);
    ASSERT_NE(anr_class_, nullptr);
    anr_ = env_->NewObject(anr_class_, env_->GetMethodID(anr_class_, "<init>", "()V"));
  }

  void installProbe() {
    jclass probe = env_->FindClass(kProbeClass);
    ASSERT_NE(probe, nullptr) << take_exception(env_);
    JNINativeMethod record{const_cast<char*>("record"), const_cast<char*>("(ILjava/lang/String;)V"),
                           reinterpret_cast<void*>(recordProbeEvent)};
    ASSERT_EQ(env_->RegisterNatives(probe, &record, 1), JNI_OK);
    env_->CallStaticVoidMethod(probe, env_->GetStaticMethodID(probe, "install", "()V"));
    ASSERT_EQ(take_exception(env_), "");
  }

  void initSignal(const std::string& anr_path, const std::string& print_path) {
    jmethodID init = env_->GetMethodID(anr_class_, "initSignal", "(Ljava/lang/String;Ljava/lang/String;)V");
    jstring anr = env_->NewStringUTF(anr_path.c_str());
    jstring print = env_->NewStringUTF(print_path.c_str());
    env_->CallVoidMethod(anr_, init, anr, print);
    ASSERT_EQ(take_exception(env_), "");
  }

  void setAnrTracePath(const std::string& path) {
    jmethodID set = env_->GetMethodID(anr_class_, "setAnrTracePath", "(Ljava/lang/String;)V");
    env_->CallVoidMethod(anr_, set, env_->NewStringUTF(path.c_str()));
    ASSERT_EQ(take_exception(env_), "");
  }

  // One ANR: the runtime's report is `report`, and this waits until the runtime wrote it.
  // The kernel may hand the platform's process-directed SIGQUIT straight to the Signal
  // Catcher, which waits for it, instead of the thread that let it through (seen under load):
  // the runtime then dumps on its own, as it would on a device, and the ANR is sent again.
  void anr(const std::string& report, size_t count = std::string::npos) {
    report_ = report;
    standin_set_report(report_.data(), count == std::string::npos ? report_.size() : count);
    for (int attempt = 0; attempt < 10; attempt++) {
      int expected = standin_dumps_written() + 1;
      sender_->send();
      bool written = standin_wait_dumps(expected, kPatienceMs);
      ASSERT_TRUE(written) << "the runtime wrote no report";
      if (standin_last_dump().sender_pid == getpid()) return;
      direct_deliveries_++;
    }
    FAIL() << "every SIGQUIT went to the Signal Catcher directly";
  }

  template <typename T>
  T anrSymbol(const char* name) {
    return reinterpret_cast<T>(dlsym(anr_lib_, name));
  }

  // The runtime suspends all threads before it writes; here that time is spent until the
  // interceptors requested for this ANR are in place, as they are on a device by then.
  static void suspendThreads(void* self, int sender_pid) {
    auto* test = static_cast<AnrEndToEnd*>(self);
    if (!test->hooks_expected_ || sender_pid != getpid()) return;
    void** write_slot = test->anrSymbol<void**>("original_write");
    void** open_slot = test->anrSymbol<void**>("original_open");
    void** connect_slot = test->anrSymbol<void**>("original_connect");
    bool filled = waitFor([&] { return *write_slot != nullptr && (*open_slot != nullptr || *connect_slot != nullptr); },
                          kPatienceMs);
    EXPECT_TRUE(filled) << "the engine rewrote no slot";
    // A pass holds the engine's block gate: taking it waits for the running pass to end.
    void* engine = dlopen(TARVO_VORLAP_LIB, RTLD_NOW | RTLD_NOLOAD);
    auto block = reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_block_refresh"));
    auto unblock = reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_unblock_refresh"));
    block();
    unblock();
  }

  bool signalThreadDaemon() {
    jclass probe = env_->FindClass(kProbeClass);
    return env_->CallStaticBooleanMethod(probe, env_->GetStaticMethodID(probe, "signalThreadDaemon", "()Z"));
  }

  bool mainThreadRunsJava() {
    jclass probe = env_->FindClass(kProbeClass);
    return env_->CallStaticBooleanMethod(probe, env_->GetStaticMethodID(probe, "currentThreadAlive", "()Z"));
  }

  std::vector<EngineCall> engineCalls() { return anr_test::engine_calls(); }

  TempDir dir_;
  std::string trace_ = dir_.file("anr_trace.txt");
  std::string print_ = dir_.file("print_trace.txt");
  std::string sink_ = dir_.file("runtime_sink.txt");
  std::unique_ptr<QuitSender> sender_;
  std::unique_ptr<ScopedBuildProp> props_;
  bool hooks_expected_ = false;
  JNIEnv* env_ = nullptr;
  jclass anr_class_ = nullptr;
  jobject anr_ = nullptr;
  void* anr_lib_ = nullptr;
  int catcher_tid_ = 0;
  int direct_deliveries_ = 0;
  std::string report_;
};

std::string reportFor(const std::string& tag) {
  return "\n----- pid " + std::to_string(getpid()) + " at 2026-12-13 " + tag + " -----\nCmd line: com.brennic.app\n\n"
         "DALVIK THREADS (2):\n\"main\" prio=5 tid=1 Blocked\n  at com.brennic.app.Main.onClick(Main.java:42)\n\n"
         "\"Signal Catcher\" daemon prio=5 tid=2 Runnable\n\n----- end " + std::to_string(getpid()) + " -----\n";
}

// ---- every row of the API-level table ----

enum class Report { kWhole, kZeroInside, kFailingWrite };

struct LevelRow {
  const char* level;  // null: no API level at all
  const char* destination;  // null: no interceptors
  const char* write_pattern;
  Report report;
};

std::ostream& operator<<(std::ostream& out, const LevelRow& row) { return out << (row.level ? row.level : "none"); }

class AnrLevels : public AnrEndToEnd, public testing::WithParamInterface<LevelRow> {};

TEST_P(AnrLevels, FromTheSigquitToTheTraceFile) {
  const LevelRow& row = GetParam();
  const bool hooked = row.destination != nullptr;
  std::map<std::string, std::string> props;
  if (row.level) props["ro.build.version.sdk"] = row.level;
  // With no sink the runtime's descriptor is bad: its write fails and must get that back.
  if (row.report == Report::kFailingWrite) sink_.clear();
  start(props, hooked);
  initSignal(trace_, print_);

  std::string report = reportFor(row.level ? row.level : "none");
  size_t count = report.size();
  std::string captured = report;
  if (row.report == Report::kZeroInside) {
    report.insert(report.find("DALVIK"), 1, '\0');
    count = report.size();
    captured = report.substr(0, report.find('\0'));
  }
  anr(report, count);

  // onANRSignal: first, on a thread of its own, before any request and before the forwarding.
  std::vector<ProbeEvent> signals = eventsOf(kSignalEvent);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_NE(signals[0].tid, gettid());
  EXPECT_NE(signals[0].tid, catcher_tid_);
  EXPECT_NE(signals[0].thread_name, "Signal Catcher");
  EXPECT_EQ(signals[0].engine_calls_before, 0u);
  EXPECT_EQ(signals[0].catcher_signals_before, direct_deliveries_);
  EXPECT_TRUE(signalThreadDaemon()) << "the worker would keep a Java app from exiting";

  // The Signal Catcher received the forwarded SIGQUIT, sent from inside the app.
  EXPECT_EQ(standin_signals_received(), 1 + direct_deliveries_);
  StandinDump dump = standin_last_dump();
  EXPECT_EQ(dump.sender_pid, getpid());
  EXPECT_EQ(dump.level, row.level ? atoi(row.level) : 0);
  EXPECT_TRUE(dump.attached_after_write) << "the Signal Catcher stays attached";
  if (row.report == Report::kFailingWrite) {
    EXPECT_EQ(dump.write_result, -1);
    EXPECT_EQ(dump.write_errno, EBADF);
  } else {
    EXPECT_EQ(dump.write_result, static_cast<long long>(count)) << "the runtime's write got its own result";
    EXPECT_EQ(read_file(sink_), report.substr(0, count)) << "the runtime's whole write went through";
  }

  std::vector<EngineCall> calls = engineCalls();
  std::vector<ProbeEvent> dumped = eventsOf(kTraceDumpedEvent);
  if (!hooked) {
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(file_exists(trace_));
    EXPECT_TRUE(dumped.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].pattern, row.destination);
  EXPECT_EQ(calls[1].pattern, row.write_pattern);
  EXPECT_EQ(calls[1].symbol, "write");
  EXPECT_EQ(calls[2].pattern, row.write_pattern);
  EXPECT_EQ(calls[2].symbol, "writev");
  EXPECT_EQ(calls[3].what, "refresh");
  EXPECT_EQ(read_file(trace_), captured) << "the trace file holds the report up to its zero byte";
  ASSERT_EQ(dumped.size(), 1u);
  EXPECT_EQ(dumped[0].tid, catcher_tid_);
  EXPECT_EQ(dumped[0].thread_name, "Signal Catcher");
  EXPECT_TRUE(dumped[0].runtime_writing) << "onAnrTraceDumped comes before the runtime's write returns";
  EXPECT_FALSE(file_exists(print_));
}

const char kArt[] = ".*libart\\.so$";
const char kLibc[] = ".*libc\\.so$";
const char kBase[] = ".*libbase\\.so$";
const char kCutils[] = ".*libcutils\\.so$";

INSTANTIATE_TEST_SUITE_P(
    Levels, AnrLevels,
    testing::Values(LevelRow{nullptr, nullptr, nullptr, Report::kWhole}, LevelRow{"18", nullptr, nullptr, Report::kWhole},
                    LevelRow{"19", kArt, kArt, Report::kWhole}, LevelRow{"23", kArt, kArt, Report::kWhole},
                    LevelRow{"24", kArt, kLibc, Report::kWhole}, LevelRow{"25", kArt, kLibc, Report::kZeroInside},
                    LevelRow{"26", kArt, kArt, Report::kWhole}, LevelRow{"27", kCutils, kArt, Report::kWhole},
                    LevelRow{"28", kCutils, kArt, Report::kFailingWrite}, LevelRow{"29", kCutils, kBase, Report::kWhole},
                    LevelRow{"30", kCutils, kLibc, Report::kWhole}, LevelRow{"34", kCutils, kLibc, Report::kZeroInside}),
    [](const testing::TestParamInfo<LevelRow>& row_info) {
      return std::string(row_info.param.level ? row_info.param.level : "none");
    });

// ---- the other roads ----

TEST_F(AnrEndToEnd, ASelfSentSigquitIsOnlyForwarded) {
  start(api_level(30), false);
  initSignal(trace_, print_);
  StderrCapture log;
  standin_set_report("self report", 11);
  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  ASSERT_TRUE(standin_wait_dumps(1, kPatienceMs));
  EXPECT_TRUE(log.has_log('D', "Apm-WreckScan", "SIGQUIT from myself, skipped"));
  EXPECT_TRUE(eventsOf(kSignalEvent).empty());
  EXPECT_TRUE(engineCalls().empty());
  EXPECT_EQ(standin_signals_received(), 1);
  EXPECT_FALSE(file_exists(trace_));
}

TEST_F(AnrEndToEnd, ASecondAnrRequestsNothingNewAndReplacesTheFile) {
  start(api_level(30), true);
  initSignal(trace_, print_);
  anr(reportFor("first, the longer one of the two"));
  ASSERT_EQ(read_file(trace_), report_);
  int direct_before = direct_deliveries_;
  anr(reportFor("second"));
  EXPECT_EQ(read_file(trace_), report_);
  std::vector<EngineCall> calls = engineCalls();
  ASSERT_EQ(calls.size(), 4u) << "registered once; the slots stay redirected, so no second pass";
  EXPECT_EQ(calls[3].what, "refresh");
  EXPECT_EQ(eventsOf(kSignalEvent).size(), 2u);
  // A report the runtime wrote on its own once the interceptors were in place is captured too.
  EXPECT_EQ(eventsOf(kTraceDumpedEvent).size(), 2u + (direct_deliveries_ - direct_before));
}

TEST_F(AnrEndToEnd, SetAnrTracePathMovesTheNextCapture) {
  start(api_level(29), true);
  initSignal(trace_, print_);
  anr(reportFor("first"));
  std::string first = report_;
  std::string moved = dir_.file("moved_trace.txt");
  setAnrTracePath(moved);
  anr(reportFor("second"));
  EXPECT_EQ(read_file(trace_), first);
  EXPECT_EQ(read_file(moved), report_);
}

TEST_F(AnrEndToEnd, TheSecondOfTwoInitSignalCallsDecidesTheFile) {
  start(api_level(26), true);
  std::string first_path = dir_.file("first_trace.txt");
  initSignal(first_path, print_);
  initSignal(trace_, print_);
  anr(reportFor("after two calls"));
  EXPECT_FALSE(file_exists(first_path));
  EXPECT_EQ(read_file(trace_), report_);
}

TEST_F(AnrEndToEnd, AnEmptyPathReportsTheAnrButCapturesNothing) {
  start(api_level(30), false);
  initSignal("", "");
  anr(reportFor("unwanted"));
  EXPECT_EQ(eventsOf(kSignalEvent).size(), 1u);
  EXPECT_TRUE(engineCalls().empty()) << "no interceptor is requested";
  EXPECT_EQ(standin_signals_received(), 1 + direct_deliveries_);
  EXPECT_EQ(standin_last_dump().write_result, static_cast<long long>(report_.size()));
  EXPECT_TRUE(eventsOf(kTraceDumpedEvent).empty());
}

TEST_F(AnrEndToEnd, AnEmptyPathAfterACaptureLeavesTheInterceptorsIdle) {
  start(api_level(27), true);
  initSignal(trace_, print_);
  anr(reportFor("captured"));
  std::string captured = report_;
  setAnrTracePath("");
  hooks_expected_ = false;
  anr(reportFor("not captured"));
  EXPECT_EQ(read_file(trace_), captured);
  EXPECT_EQ(eventsOf(kSignalEvent).size(), 2u);
  EXPECT_EQ(eventsOf(kTraceDumpedEvent).size(), 1u);
  EXPECT_EQ(engineCalls().size(), 4u) << "no new request";
  EXPECT_EQ(standin_last_dump().write_result, static_cast<long long>(report_.size()));
}

// A trace folder that does not exist: the listener hears why, on the runtime's thread, and
// gets no onAnrTraceDumped(); the runtime's write goes on.
TEST_F(AnrEndToEnd, ATraceFileThatCannotBeCreatedIsToldToTheListener) {
  start(api_level(30), true);
  std::string unwritable = dir_.file("missing-dir/anr_trace.txt");
  initSignal(unwritable, print_);
  anr(reportFor("not written"));
  EXPECT_FALSE(file_exists(unwritable));
  EXPECT_TRUE(eventsOf(kTraceDumpedEvent).empty());
  std::vector<ProbeEvent> failed = eventsOf(kTraceFailedEvent);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].thread_name.find(unwritable), std::string::npos) << failed[0].thread_name;
  EXPECT_NE(failed[0].thread_name.find("No such file or directory"), std::string::npos) << failed[0].thread_name;
  EXPECT_EQ(failed[0].tid, catcher_tid_);
  EXPECT_EQ(standin_last_dump().write_result, static_cast<long long>(report_.size()));
}

// ---- storms and faulty listeners ----

size_t registrationsOf(const std::vector<EngineCall>& calls) {
  size_t n = 0;
  for (const EngineCall& call : calls) n += call.what == "register";
  return n;
}

TEST_F(AnrEndToEnd, AStormOfSigquitsLeavesTheAppAliveAndEveryBurstReachesTheRuntime) {
#if defined(__aarch64__)
  constexpr int kBursts = 10;  // under qemu
#else
  constexpr int kBursts = 100;
#endif
  constexpr int kBurst = 10;
  start(api_level(30), true);
  initSignal(trace_, print_);
  anr(reportFor("before the storm"));  // the interceptors are in place from here on
  const std::vector<pid_t> baseline = anr_test::listed_threads();
  standin_set_report(report_.data(), report_.size());

  for (int burst = 0; burst < kBursts; burst++) {
    long long last_sent = 0;
    for (int i = 0; i < kBurst; i++) last_sent = sender_->send();  // sent while earlier captures run
    bool reached = waitFor([&] { return standin_last_dump().signal_ns > last_sent; }, kPatienceMs);
    ASSERT_TRUE(reached) << "burst " << burst << ": no SIGQUIT reached the runtime after the last one was sent";
  }

  EXPECT_TRUE(mainThreadRunsJava()) << "the main thread, which takes the SIGQUITs, still runs Java";
  EXPECT_TRUE(anr_test::wait_for_threads_to_end(baseline, kPatienceMs)) << anr_test::describe_threads();
  EXPECT_EQ(registrationsOf(engineCalls()), 3u) << "the group-18 requests are registered once";
  // One Java call at a time, so one thread for it at a time, however many SIGQUITs come: each
  // onANRSignal() returns before the next one starts, on the thread it started on.
  std::vector<ProbeEvent> calls;
  {
    std::lock_guard<std::mutex> guard(sEventLock);
    for (const ProbeEvent& e : sEvents) {
      if (e.event == kSignalEvent || e.event == kSignalReturnedEvent) calls.push_back(e);
    }
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_LE(calls.size(), static_cast<size_t>(2 * (kBursts * kBurst + 1)));
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].event, i % 2 == 0 ? kSignalEvent : kSignalReturnedEvent) << "call " << i / 2 << " overlaps another";
    if (i % 2 == 1) {
      EXPECT_EQ(calls[i].tid, calls[i - 1].tid);
    }
  }
  EXPECT_GE(eventsOf(kTraceDumpedEvent).size(), static_cast<size_t>(kBursts)) << "every burst's report was captured";
}

TEST_F(AnrEndToEnd, ThrowingListenersLeaveNoExceptionPendingForTheNextCapture) {
  add_jvm_option("-Xcheck:jni");
  StdoutCapture out;
  StderrCapture log;
  start(api_level(29), true);
  jclass probe = env_->FindClass(kProbeClass);
  env_->CallStaticVoidMethod(probe, env_->GetStaticMethodID(probe, "setThrowing", "(Z)V"), JNI_TRUE);
  ASSERT_EQ(take_exception(env_), "");
  initSignal(trace_, print_);
  for (const char* which : {"first", "second", "third"}) {
    SCOPED_TRACE(which);
    anr(reportFor(which));
    EXPECT_EQ(read_file(trace_), report_);
  }
  EXPECT_EQ(eventsOf(kSignalEvent).size(), 3u);
  EXPECT_GE(eventsOf(kTraceDumpedEvent).size(), 3u);
  EXPECT_EQ(out.text().find("WARNING"), std::string::npos) << out.text();
  EXPECT_TRUE(log.has_log('W', "Apm-WreckScan", "onANRSignal threw an exception; cleared"));
  EXPECT_TRUE(log.has_log('W', "Apm-WreckScan", "onAnrTraceDumped threw an exception; cleared"));
}

// A listener that takes its time holds up no other SIGQUIT: the app's own and a second ANR reach
// the runtime while it still runs, and so does, after a bounded wait, its own ANR's.
TEST_F(AnrEndToEnd, ASlowListenerHoldsUpNoOtherSigquit) {
  start(api_level(30), false);
  jclass probe = env_->FindClass(kProbeClass);
  env_->CallStaticVoidMethod(probe, env_->GetStaticMethodID(probe, "setSignalMillis", "(I)V"), 600000);
  ASSERT_EQ(take_exception(env_), "");
  initSignal("", "");
  standin_set_report("report\n", 7);
  // The first ANR; sent again while the Signal Catcher takes it directly.
  int direct = 0;
  for (int attempt = 0; eventsOf(kSignalEvent).empty(); attempt++) {
    ASSERT_LT(attempt, 10) << "every SIGQUIT went to the Signal Catcher directly";
    int before = standin_signals_received();
    sender_->send();
    bool seen = waitFor([&] { return !eventsOf(kSignalEvent).empty() || standin_signals_received() > before; },
                        kPatienceMs);
    ASSERT_TRUE(seen) << "neither the listener nor the runtime heard of the ANR";
    if (eventsOf(kSignalEvent).empty()) direct++;
  }
  ASSERT_TRUE(waitFor([&] { return standin_signals_received() >= direct; }, kPatienceMs));

  ASSERT_EQ(kill(getpid(), SIGQUIT), 0);
  EXPECT_TRUE(standin_wait_dumps(direct + 1, kPatienceMs)) << "the app's own SIGQUIT waited for the listener";
  EXPECT_EQ(standin_last_dump().sender_pid, getpid());
  sender_->send();
  EXPECT_TRUE(standin_wait_dumps(direct + 2, kPatienceMs)) << "a second ANR waited for the first one's listener";
  EXPECT_TRUE(standin_wait_dumps(direct + 3, kPatienceMs)) << "the first ANR waited for its listener without bound";
  EXPECT_TRUE(eventsOf(kSignalReturnedEvent).empty()) << "all while the listener still ran";
  EXPECT_EQ(eventsOf(kSignalEvent).size(), 1u) << "one call at a time";
}

// ---- System.exit in a real JVM ----

// The `java` launcher runs an app that sets up ANR capture and ends with System.exit: the
// process ends, whatever the Java listener is doing. System.exit ends in the C library's
// exit(), which runs the library's exit-time clean-up while the VM holds every Java thread.
TEST(AnrSystemExit, EndsTheProcessWhateverTheListenerDoes) {
#if defined(__aarch64__)
  constexpr int kTimeoutS = 100;  // the JVM runs under qemu
#else
  constexpr int kTimeoutS = 30;
#endif
  for (const char* mode : {"idle", "returned", "running"}) {
    SCOPED_TRACE(mode);
    ProgramResult result = run_program({TARVO_TEST_JAVA, "-Xrs", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
                                        "-cp", std::string(TARVO_TEST_CLASSPATH) + ":" + TARVO_ANR_PROBE_JAR,
                                        "com.brennic.tarvo.testing.anr.ExitProbe", TARVO_ANR_LIB, mode},
                                       {}, kTimeoutS);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    EXPECT_TRUE(has_line_matching(result.output, "exiting")) << result.output;
  }
}

}  // namespace
