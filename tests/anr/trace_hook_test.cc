// Trace-write interception without a runtime: the hook requests made for each API level and
// the three interceptors in front of recorded stand-ins for the functions they replace.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_recorder.h"
#include "fake_jni.h"
#include "test_support.h"
#include "trace_hook.h"

// Called directly by the fixture, because no Java runtime loads the library in this program.
extern "C" jint JNI_OnLoad(JavaVM* vm, void* reserved);

namespace {

using anr_test::EngineCall;
using anr_test::FakeJni;
using tarvo::testing::api_level;
using tarvo::testing::file_exists;
using tarvo::testing::read_file;
using tarvo::testing::ScopedBuildProp;
using tarvo::testing::TempDir;

// ---- hook requests by API level ----

struct LevelRow {
  const char* level;  // null: the property is missing
  const char* destination_pattern;  // null: nothing is requested
  // Either "open" or "connect"; it also decides which interceptor and saved pointer are expected.
  // Null only together with destination_pattern, because strcmp() reads it.
  const char* destination_symbol;
  const char* write_pattern;
};

std::ostream& operator<<(std::ostream& out, const LevelRow& row) { return out << (row.level ? row.level : "none"); }

class AnrHookRequests : public testing::TestWithParam<LevelRow> {};

std::vector<EngineCall> callsSince(size_t first) {
  std::vector<EngineCall> calls = anr_test::engine_calls();
  return std::vector<EngineCall>(calls.begin() + static_cast<long>(first), calls.end());
}

// Generous: the pass thread only has to start.
constexpr int kPassStartMs = 20000;

// The pass that puts the interceptors in place: on a thread of its own (its start is waited
// for here), run there synchronously, so that no worker of the engine stays behind.
void expectPass(const EngineCall& call) {
  EXPECT_EQ(call.what, "refresh");
  EXPECT_EQ(call.async, 0);
  EXPECT_NE(call.tid, gettid());
}

// The three registrations (destination, write, writev) and a pass; with `registered`, the
// requests are in place already and only the pass is asked for. Calls from `first` on.
void expectRequests(const LevelRow& row, size_t first, bool registered = false) {
  if (row.destination_pattern != nullptr) anr_test::wait_for_engine_calls(first + (registered ? 1 : 4), kPassStartMs);
  std::vector<EngineCall> calls = callsSince(first);
  if (row.destination_pattern == nullptr) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  if (registered) {
    ASSERT_EQ(calls.size(), 1u);
    expectPass(calls[0]);
    return;
  }
  ASSERT_EQ(calls.size(), 4u);
  bool opens = strcmp(row.destination_symbol, "open") == 0;
  EXPECT_EQ(calls[0].what, "register");
  EXPECT_EQ(calls[0].group, 18);
  EXPECT_EQ(calls[0].pattern, row.destination_pattern);
  EXPECT_EQ(calls[0].symbol, row.destination_symbol);
  EXPECT_EQ(calls[0].replacement, opens ? reinterpret_cast<void*>(my_open) : reinterpret_cast<void*>(my_connect));
  EXPECT_EQ(calls[0].previous, opens ? reinterpret_cast<void**>(&original_open) : reinterpret_cast<void**>(&original_connect));
  EXPECT_EQ(calls[1].what, "register");
  EXPECT_EQ(calls[1].group, 18);
  EXPECT_EQ(calls[1].pattern, row.write_pattern);
  EXPECT_EQ(calls[1].symbol, "write");
  EXPECT_EQ(calls[1].replacement, reinterpret_cast<void*>(my_write));
  EXPECT_EQ(calls[1].previous, reinterpret_cast<void**>(&original_write));
  EXPECT_EQ(calls[2].what, "register");
  EXPECT_EQ(calls[2].group, 18);
  EXPECT_EQ(calls[2].pattern, row.write_pattern);
  EXPECT_EQ(calls[2].symbol, "writev");
  EXPECT_EQ(calls[2].replacement, reinterpret_cast<void*>(my_writev));
  EXPECT_EQ(calls[2].previous, reinterpret_cast<void**>(&original_writev));
  expectPass(calls[3]);
}

TEST_P(AnrHookRequests, AreMadeOncePerCaptureForTheRuntimeOfTheLevel) {
  const LevelRow& row = GetParam();
  std::map<std::string, std::string> values;
  if (row.level) values["ro.build.version.sdk"] = row.level;
  ScopedBuildProp props(values);
  // A missing property and "abc" must both read as 0, and the table expects no request for either.
  EXPECT_EQ(getApiLevel(), row.level ? atoi(row.level) : 0);

  hookAnrTraceWrite(true);
  EXPECT_EQ(anr_test::engine_call_count(), 0u) << "a self-sent SIGQUIT never requests interceptors";
  hookAnrTraceWrite(false);
  expectRequests(row, 0);
  size_t after_first = anr_test::engine_call_count();
  hookAnrTraceWrite(false);
  EXPECT_EQ(anr_test::engine_call_count(), after_first) << "no second request before a capture";
  // Lets the next call ask again. The registrations outlive it, so on level 30 that call adds one
  // pass to the three calls already recorded instead of three more.
  unHookAnrTraceWrite();
  hookAnrTraceWrite(false);
  expectRequests(row, after_first, true);
}

// These are compared as text with the recorded pattern, so another spelling with the same meaning
// fails.
const char kArt[] = ".*libart\\.so$";
const char kLibc[] = ".*libc\\.so$";
const char kBase[] = ".*libbase\\.so$";
const char kCutils[] = ".*libcutils\\.so$";

// The rows sit on both sides of each change: 18 and 19 for the first request, 23 to 26 for write
// moving to libc and back, 26 and 27 for open giving way to connect, 28 to 30 for write moving to
// libbase and then to libc.
INSTANTIATE_TEST_SUITE_P(
    Levels, AnrHookRequests,
    testing::Values(LevelRow{nullptr, nullptr, nullptr, nullptr}, LevelRow{"abc", nullptr, nullptr, nullptr},
                    LevelRow{"18", nullptr, nullptr, nullptr}, LevelRow{"19", kArt, "open", kArt},
                    LevelRow{"23", kArt, "open", kArt}, LevelRow{"24", kArt, "open", kLibc},
                    LevelRow{"25", kArt, "open", kLibc}, LevelRow{"26", kArt, "open", kArt},
                    LevelRow{"27", kCutils, "connect", kArt}, LevelRow{"28", kCutils, "connect", kArt},
                    LevelRow{"29", kCutils, "connect", kBase}, LevelRow{"30", kCutils, "connect", kLibc},
                    LevelRow{"34", kCutils, "connect", kLibc}),
    [](const testing::TestParamInfo<LevelRow>& row_info) {
      return std::string(row_info.param.level ? row_info.param.level : "none");
    });

// ---- the interceptors ----

struct SeenCall {
  std::string what;
  std::string path;
  // recordedOpen() keeps the flags here, since an open has no descriptor yet.
  int fd = 0;
  const void* buf = nullptr;
  // Bytes for a write, the address length for a connect and the mode for an open.
  unsigned long count = 0;
  pid_t tid = 0;
};

std::mutex sSeenLock;
std::vector<SeenCall> sSeen;
ssize_t sWriteResult = -2;  // -2: the count
int sWriteErrno = 0;

void see(SeenCall call) {
  call.tid = gettid();
  std::lock_guard<std::mutex> guard(sSeenLock);
  sSeen.push_back(call);
}

// Opens nothing and returns 42, a descriptor the tests can recognise. A null path is stored as
// text because a std::string cannot be built from null.
int recordedOpen(const char* path, int flags, unsigned int mode) {
  see({"open", path ? path : "(null)", flags, nullptr, mode});
  return 42;
}

int recordedConnect(int fd, const sockaddr*, unsigned int length) {
  see({"connect", "", fd, nullptr, length});
  // Set after see(), whose lock and allocation could change errno.
  errno = ECONNREFUSED;
  return -1;
}

ssize_t recordedWrite(int fd, const void* buf, unsigned long count) {
  see({"write", "", fd, buf, count});
  if (sWriteResult == -2) return static_cast<ssize_t>(count);
  errno = sWriteErrno;
  return sWriteResult;
}

ssize_t recordedWritev(int fd, const iovec* pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += pieces[i].iov_len;
  see({"writev", "", fd, pieces, static_cast<unsigned long>(count)});
  if (sWriteResult == -2) return static_cast<ssize_t>(total);
  errno = sWriteErrno;
  return sWriteResult;
}

SeenCall lastSeen() {
  std::lock_guard<std::mutex> guard(sSeenLock);
  return sSeen.empty() ? SeenCall{} : sSeen.back();
}

class AnrInterceptors : public testing::Test {
 protected:
  void SetUp() override {
    original_open = recordedOpen;
    original_connect = recordedConnect;
    original_write = recordedWrite;
    FakeJni::attachCallingThread();
    ASSERT_EQ(JNI_OnLoad(jni().vm(), nullptr), JNI_VERSION_1_6);
    setPath(trace_.c_str());
  }

  FakeJni& jni() { return FakeJni::instance(); }
  void setPath(const char* path) {
    using SetPath = void (*)(JNIEnv*, jobject, jstring);
    reinterpret_cast<SetPath>(jni().native("setAnrTracePath"))(jni().env(), nullptr, FakeJni::text(path));
  }
  int dumpedCallbacks() {
    int n = 0;
    for (const anr_test::StaticCall& call : jni().calls()) n += call.method == FakeJni::dumpedMethodId();
    return n;
  }
  void armByOpen() { ASSERT_EQ(my_open("/data/anr/traces.txt", O_WRONLY, 0), 42); }

  // Must stay ahead of trace_, whose initialiser asks it for the path; members are initialised in
  // the order of declaration.
  TempDir dir_;
  std::string trace_ = dir_.file("anr_trace.txt");
};

TEST_F(AnrInterceptors, OpenArmsOnlyForTheExactTraceFilePath) {
  struct Case {
    const char* path;
    bool arms;
  };
  const Case cases[] = {
      {"/data/anr/traces.txt", true},      {"/data/anr/traces.txt.bak", false}, {"data/anr/traces.txt", false},
      {"traces.txt", false},               {"/data/anr/traces.tx", false},      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    // The first case creates the file; without this the second would find it and seem to have
    // armed.
    unlink(trace_.c_str());
    EXPECT_EQ(my_open(c.path, O_WRONLY | O_APPEND, 0640), 42);
    EXPECT_EQ(lastSeen().path, c.path ? c.path : "(null)");
    EXPECT_EQ(lastSeen().fd, O_WRONLY | O_APPEND) << "flags passed on";
    EXPECT_EQ(lastSeen().count, 0640u) << "mode passed on";
    // Descriptor 7 is not the 42 that the open returned, so the capture cannot depend on matching
    // them. The write also uses up the arming, which keeps one case from reaching into the next.
    EXPECT_EQ(my_write(7, "report", 6), 6);
    EXPECT_EQ(file_exists(trace_), c.arms);
  }
  EXPECT_EQ(dumpedCallbacks(), 1);
}

TEST_F(AnrInterceptors, ConnectArmsOnlyForTheTraceSocketWhateverTheFamily) {
  struct Case {
    const char* what;
    sa_family_t family;
    std::string path;
    bool null_address;
    bool arms;
  };
  const Case cases[] = {
      {"local socket", AF_UNIX, "/dev/socket/tombstoned_java_trace", false, true},
      {"other family, same path bytes", AF_INET, "/dev/socket/tombstoned_java_trace", false, true},
      {"longer path", AF_UNIX, "/dev/socket/tombstoned_java_traces", false, false},
      {"other socket", AF_UNIX, "/dev/socket/tombstoned_crash", false, false},
      {"abstract name", AF_UNIX, std::string("\0/dev/socket/tombstoned_java_trace", 34), false, false},
      {"null address", AF_UNIX, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(trace_.c_str());
    sockaddr_un address{};
    address.sun_family = c.family;
    // Copied by length, since the abstract name starts with a zero byte: 34 is that byte plus 33
    // characters, and read as a C string the path is empty. The zeroed address supplies the
    // terminator for the others.
    memcpy(address.sun_path, c.path.data(), c.path.size());
    const sockaddr* target = c.null_address ? nullptr : reinterpret_cast<const sockaddr*>(&address);
    errno = 0;
    // The connect fails in every case, yet the first two still arm: the address decides, not the
    // result.
    EXPECT_EQ(my_connect(9, target, sizeof address), -1);
    EXPECT_EQ(errno, ECONNREFUSED) << "the replaced function's failure reaches the caller";
    EXPECT_EQ(lastSeen().fd, 9);
    EXPECT_EQ(lastSeen().count, sizeof address);
    EXPECT_EQ(my_write(3, "report", 6), 6);
    EXPECT_EQ(file_exists(trace_), c.arms);
  }
}

TEST_F(AnrInterceptors, OnlyTheArmingThreadsNextWriteIsCapturedWhateverItsDescriptor) {
  armByOpen();
  // The arming belongs to the thread that opened the trace, so this write is passed on but neither
  // captured nor able to use the arming up.
  std::thread other([] { EXPECT_EQ(my_write(5, "other thread", 12), 12); });
  other.join();
  EXPECT_EQ(lastSeen().fd, 5);
  EXPECT_EQ(lastSeen().count, 12u);
  EXPECT_FALSE(file_exists(trace_)) << "another thread's write leaves the arming in place";
  const char report[] = "----- pid 1 -----\nDALVIK THREADS:\n";
  EXPECT_EQ(my_write(99, report, sizeof report - 1), static_cast<ssize_t>(sizeof report - 1));
  EXPECT_EQ(read_file(trace_), report);
  EXPECT_EQ(lastSeen().buf, report) << "the runtime's own write goes on untouched";
  EXPECT_EQ(my_write(99, "later", 5), 5);
  EXPECT_EQ(read_file(trace_), report) << "one capture per arming";
  EXPECT_EQ(dumpedCallbacks(), 1);
}

// The captured length is the smaller of the byte count and the distance to the first zero: 3 for 7
// bytes of "abc\0def", and also 3 for 3 bytes of "abcdef", where no zero was met. The file stays
// between cases, so the last, shorter capture must also replace the longer one before it.
TEST_F(AnrInterceptors, TheCaptureEndsAtTheFirstZeroByteAndStaysWithinTheBytesWritten) {
  struct Case {
    std::string buffer;
    unsigned long count;
    std::string captured;
  };
  const Case cases[] = {
      {std::string("abc\0def", 8), 7, "abc"},
      {std::string("whole report\0", 13), 12, "whole report"},
      {std::string("abcdef\0", 7), 3, "abc"},
  };
  for (const Case& c : cases) {
    armByOpen();
    EXPECT_EQ(my_write(4, c.buffer.data(), c.count), static_cast<ssize_t>(c.count));
    EXPECT_EQ(lastSeen().count, c.count) << "the runtime writes all its bytes";
    EXPECT_EQ(read_file(trace_), c.captured);
  }
}

// The runtime may hand one report buffer to several writes; the capture follows that thread's
// writes to the same descriptor, each taking up where the last one ended, until the report's
// end line, and calls back once, before the last piece goes on. The reads stay within the
// bytes each write passes.
TEST_F(AnrInterceptors, AReportWrittenInPiecesFromOneBufferIsCapturedWhole) {
  const std::string report =
      "\n----- pid 4242 at 2026-12-14 06:00:00 -----\nCmd line: com.brennic.app\n\nDALVIK THREADS (1):\n"
      "\"main\" prio=5 tid=1 Blocked\n  at com.brennic.app.Main.onClick(Main.java:42)\n\n----- end 4242 -----\n";
  struct Case {
    const char* what;
    std::vector<size_t> cuts;  // where one write ends and the next begins
  };
  // The end line has 21 characters, so a cut 10 from the end splits it after "----- end 4". The
  // last case sends two dashes and the newline one by one, which shows that the report is not
  // whole until the newline.
  const Case cases[] = {
      {"one write", {}},
      {"three writes", {60, 120}},
      {"the end line split", {report.size() - 10}},
      {"byte by byte at the end", {report.size() - 3, report.size() - 2, report.size() - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(trace_.c_str());
    int before = dumpedCallbacks();
    int dumped_during_last_write = -1;
    jni().on_call = [&](jmethodID) { dumped_during_last_write = static_cast<int>(sSeen.size()); };
    armByOpen();
    std::vector<size_t> ends = c.cuts;
    ends.push_back(report.size());
    size_t from = 0;
    size_t writes_before_last = 0;
    for (size_t end : ends) {
      if (end == report.size()) {
        std::lock_guard<std::mutex> guard(sSeenLock);
        // A callback made before the piece is passed on sees this same count; one made afterwards
        // would see one write more.
        writes_before_last = sSeen.size();
      }
      EXPECT_EQ(my_write(6, report.data() + from, end - from), static_cast<ssize_t>(end - from));
      EXPECT_EQ(dumpedCallbacks() - before, end == report.size() ? 1 : 0) << "called back once the report is whole";
      from = end;
    }
    // The lambda refers to locals of this round, so it must be gone before they are.
    jni().on_call = nullptr;
    EXPECT_EQ(read_file(trace_), report);
    EXPECT_EQ(static_cast<size_t>(dumped_during_last_write), writes_before_last) << "before the last piece went on";
    EXPECT_EQ(my_write(6, report.data(), 5), 5);
    EXPECT_EQ(read_file(trace_), report) << "a later write is not added";
  }
}

TEST_F(AnrInterceptors, AnEmptyPathOrANullBufferUsesUpTheArmingWithoutFileOrCallback) {
  setPath("");
  armByOpen();
  EXPECT_EQ(my_write(4, "report", 6), 6);
  // The path is restored before the second write, so a missing file can only mean that the first
  // write disarmed the thread, not that there was nowhere to write.
  setPath(trace_.c_str());
  EXPECT_EQ(my_write(4, "report", 6), 6);
  EXPECT_FALSE(file_exists(trace_)) << "the arming was used up by the first write";

  armByOpen();
  EXPECT_EQ(my_write(4, nullptr, 0), 0);
  EXPECT_EQ(lastSeen().buf, nullptr);
  EXPECT_EQ(my_write(4, "report", 6), 6);
  EXPECT_FALSE(file_exists(trace_));
  EXPECT_EQ(dumpedCallbacks(), 0);
}

TEST_F(AnrInterceptors, EachCaptureReplacesTheFile) {
  armByOpen();
  my_write(4, "a first, longer report", 22);
  armByOpen();
  // 6 bytes over 22: without truncation the last 16 of the first report would remain.
  my_write(4, "second", 6);
  EXPECT_EQ(read_file(trace_), "second");
  EXPECT_EQ(dumpedCallbacks(), 2);
}

// A folder that is missing, not a folder, or read-only: no file, the reason logged once and told
// to Java instead of onAnrTraceDumped(), and the runtime's writes go on untouched.
TEST_F(AnrInterceptors, ATraceFileThatCannotBeCreatedIsLoggedOnceAndToldToJava) {
  std::string plain_file = dir_.file("plain");
  tarvo::testing::write_file(plain_file, "x");
  std::string read_only = dir_.file("read-only");
  ASSERT_EQ(mkdir(read_only.c_str(), 0555), 0);
  struct Case {
    const char* what;
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"missing folder", dir_.file("missing-dir/anr_trace.txt"), "No such file or directory"},
      {"a file where the folder should be", plain_file + "/anr_trace.txt", "Not a directory"},
      {"read-only folder", read_only + "/anr_trace.txt", "Permission denied"},
  };
  const std::string report = "\n----- pid 7 at x -----\nDALVIK THREADS (1):\n\n----- end 7 -----\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (geteuid() == 0 && c.path.rfind(read_only, 0) == 0) continue;  // root writes there all the same
    setPath(c.path.c_str());
    size_t failures_before = jni().failures().size();
    tarvo::testing::StderrCapture log;
    armByOpen();
    for (size_t from = 0; from < report.size(); from += 20) {
      size_t count = std::min<size_t>(20, report.size() - from);
      EXPECT_EQ(my_write(4, report.data() + from, count), static_cast<ssize_t>(count)) << "the write goes on";
    }
    EXPECT_FALSE(file_exists(c.path));
    EXPECT_EQ(dumpedCallbacks(), 0) << "no trace was dumped";
    std::vector<std::string> failures = jni().failures();
    ASSERT_EQ(failures.size(), failures_before + 1) << "Java hears of it once";
    EXPECT_NE(failures.back().find(c.path), std::string::npos) << failures.back();
    EXPECT_NE(failures.back().find(c.reason), std::string::npos) << failures.back();
    int lines = 0;
    for (const std::string& line : log.lines()) lines += line.find(c.path) != std::string::npos;
    EXPECT_EQ(lines, 1) << log.text();
  }
  // A class without the failure callback: nothing is called, the rest holds.
  jni().has_failed_callback = false;
  ASSERT_EQ(JNI_OnLoad(jni().vm(), nullptr), JNI_VERSION_1_6);
  size_t calls_before = jni().calls().size();
  armByOpen();
  EXPECT_EQ(my_write(4, "report", 6), 6);
  EXPECT_EQ(jni().calls().size(), calls_before);
}

// A writer that retries after a short write starts its next piece inside the part already
// handed over: the capture goes on and copies each byte once.
TEST_F(AnrInterceptors, AShortWriteRetriedFromWhereItStoppedKeepsTheCaptureWhole) {
  std::string report = "\n----- pid 4242 at 2026-12-14 06:00:00 -----\nDALVIK THREADS (40):\n";
  while (report.size() < 2200) report += "\"worker\" prio=5 tid=9 Waiting\n  at java.lang.Object.wait(Native method)\n";
  report += "\n----- end 4242 -----\n";
  struct Case {
    const char* what;
    size_t chunk;                  // the most the writer hands over at once
    std::vector<ssize_t> results;  // what successive writes return (-2: all of it)
  };
  const Case cases[] = {
      {"chunks of 1024, the first one short", 1024, {700, -2, -2, -2}},
      {"one write for all, taken in three", 1 << 20, {1000, 1000, -2}},
      {"short writes of a few bytes at the end", 1024, {-2, -2, 100, 3, 3, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(trace_.c_str());
    int before = dumpedCallbacks();
    armByOpen();
    size_t done = 0, step = 0;
    while (done < report.size() && step < 100) {
      size_t count = std::min(c.chunk, report.size() - done);
      sWriteResult = step < c.results.size() ? c.results[step] : -2;
      step++;
      ssize_t written = my_write(6, report.data() + done, count);
      ASSERT_GT(written, 0);
      done += static_cast<size_t>(written);
    }
    sWriteResult = -2;
    EXPECT_EQ(read_file(trace_), report);
    EXPECT_EQ(dumpedCallbacks() - before, 1);
  }
}

// The report handed over with writev: its pieces are the capture, and the arming is used up.
TEST_F(AnrInterceptors, AReportWrittenWithWritevIsCapturedAndUsesUpTheArming) {
  original_writev = recordedWritev;
  const std::string head = "\n----- pid 9 at x -----\nDALVIK THREADS (1):\n";
  const std::string tail = "\"main\" prio=5 tid=1 Native\n\n----- end 9 -----\n";
  armByOpen();
  iovec pieces[] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(tail.data()), tail.size()}};
  EXPECT_EQ(my_writev(6, pieces, 2), static_cast<ssize_t>(head.size() + tail.size()));
  EXPECT_EQ(read_file(trace_), head + tail);
  EXPECT_EQ(dumpedCallbacks(), 1);
  EXPECT_EQ(my_write(6, "unrelated", 9), 9);
  EXPECT_EQ(read_file(trace_), head + tail) << "a later write of that thread is not a trace";

  // A short writev retried with write from where it stopped.
  unlink(trace_.c_str());
  armByOpen();
  sWriteResult = static_cast<ssize_t>(head.size() + 5);
  EXPECT_EQ(my_writev(6, pieces, 2), static_cast<ssize_t>(head.size() + 5));
  sWriteResult = -2;
  EXPECT_EQ(my_write(6, tail.data() + 5, tail.size() - 5), static_cast<ssize_t>(tail.size() - 5));
  EXPECT_EQ(read_file(trace_), head + tail);
  EXPECT_EQ(dumpedCallbacks(), 2);
}

TEST_F(AnrInterceptors, TheRuntimeGetsItsWritesResultAndErrorBack) {
  sWriteResult = -1;
  sWriteErrno = EBADF;
  armByOpen();
  // Cleared so that EBADF can only come from this call. The capture does file work of its own, and
  // its errno must not hide the one left by the replaced write.
  errno = 0;
  EXPECT_EQ(my_write(-1, "report", 6), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(read_file(trace_), "report") << "captured all the same";
}

TEST_F(AnrInterceptors, TheCallbackRunsOnTheWritingThreadWhichStaysAttached) {
  armByOpen();
  my_write(4, "report", 6);
  std::vector<anr_test::StaticCall> calls = jni().calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, FakeJni::dumpedMethodId());
  EXPECT_EQ(calls[0].tid, gettid());
  // SetUp() attached this thread already, so the callback has to use that attachment and leave it
  // in place.
  EXPECT_EQ(jni().attaches.load(), 0);
  EXPECT_EQ(jni().detaches.load(), 0);
}

TEST_F(AnrInterceptors, LaterAnrsRegisterNothingAgainAndRefreshOnlyWhileASlotIsNotRedirected) {
  ScopedBuildProp props(api_level(30));
  hookAnrTraceWrite(false);
  hookAnrTraceWrite(false);
  std::vector<EngineCall> calls = anr_test::engine_calls();
  ASSERT_EQ(calls.size(), 3u) << "both slots hold the interceptors' originals already: no pass is needed";
  for (const EngineCall& call : calls) EXPECT_EQ(call.what, "register");
  for (int capture = 0; capture < 3; capture++) {
    armByOpen();
    my_write(4, "report", 6);
    hookAnrTraceWrite(false);
  }
  EXPECT_EQ(anr_test::engine_call_count(), 3u);

  original_write = nullptr;  // the write side not redirected yet
  unHookAnrTraceWrite();
  hookAnrTraceWrite(false);
  // A pass asked for wrongly above would have been recorded by now, before this one.
  anr_test::wait_for_engine_calls(4, kPassStartMs);
  calls = anr_test::engine_calls();
  ASSERT_EQ(calls.size(), 4u);
  expectPass(calls[3]);
}

}  // namespace
