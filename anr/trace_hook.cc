#include "trace_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <sys/uio.h>
#include <unistd.h>
#include <android/log.h>
#include <vorlap/vorlap.h>

#include <atomic>

#include "jni_invocation.h"

int (*original_open)(const char*, int, unsigned int) = nullptr;
int (*original_connect)(int, const sockaddr*, unsigned int) = nullptr;
ssize_t (*original_write)(int, const void*, unsigned long) = nullptr;
ssize_t (*original_writev)(int, const iovec*, int) = nullptr;

namespace ApmAnr {
namespace {

// Armed by the thread that reached the trace destination (id first, then flag) and
// consumed by that same thread's next write.
std::atomic<pid_t> sTraceWriterTid{0};
std::atomic<bool> sTraceOpened{false};
std::atomic<bool> sHookRequested{false};
// Requests of a numbered group stay with the hook engine for the life of the process: each
// side is registered once, and later ANRs only ask for a refresh.
std::atomic<bool> sDestinationRegistered{false};
std::atomic<bool> sWriteRegistered{false};
std::atomic<bool> sWritevRegistered{false};

constexpr int kFirstHookedLevel = 19;

// The pass that puts the interceptors in place runs on a thread started for it, which ends
// with it: the runtime's report lists every thread of the process, each unattached one with
// its native stack at a cost to the report's time, and the hook engine's own refresh worker
// would stay for good. Nothing waits for the thread: a pass may wait for the loader.
// 0: no pass; 1: a pass runs; 2: a pass runs and another one is asked for.
std::atomic<int> sPassState{0};
// The process the last pass thread was started in: a child of fork() has none.
std::atomic<pid_t> sPassIn{0};

void* passMain(void*) {
  pthread_setname_np(pthread_self(), kPassThreadName);
  for (;;) {
    vorlap_refresh(0);
    int running = 1;
    if (sPassState.compare_exchange_strong(running, 0)) return nullptr;
    sPassState.store(1);  // asked for again while it ran
  }
}

void requestPass() {
  if (sPassIn.load() != getpid()) sPassState.store(0);
  // A pass under way is asked to run once more; else this one starts.
  if (sPassState.exchange(2) != 0) return;
  sPassState.store(1);
  // The thread has the caller's signal mask: on the ANR worker, SIGQUIT is blocked.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, passMain, nullptr) == 0) {
    pthread_detach(thread);
    sPassIn.store(getpid());
    return;
  }
  sPassState.store(0);
  vorlap_refresh(1);  // no thread to be had: the engine's own worker runs it
}

struct HookSide {
  const char* pattern;
  const char* symbol;
  void* replacement;
  void** previous;
};

struct LevelHooks {
  HookSide destination;
  const char* writePattern;
};

constexpr char kArt[] = ".*libart\\.so$";
constexpr char kCutils[] = ".*libcutils\\.so$";
constexpr char kBase[] = ".*libbase\\.so$";
constexpr char kLibc[] = ".*libc\\.so$";

// Where the runtime of each platform version opens or connects to the trace destination,
// and which library performs the report's write.
LevelHooks hooksForLevel(int level) {
  const HookSide openSide{kArt, "open", reinterpret_cast<void*>(my_open),
                          reinterpret_cast<void**>(&original_open)};
  const HookSide connectSide{kCutils, "connect", reinterpret_cast<void*>(my_connect),
                             reinterpret_cast<void**>(&original_connect)};
  if (level <= 23) return {openSide, kArt};
  if (level <= 25) return {openSide, kLibc};
  if (level == 26) return {openSide, kArt};
  if (level <= 28) return {connectSide, kArt};
  if (level == 29) return {connectSide, kBase};
  return {connectSide, kLibc};
}

bool interceptorsInPlace() {
  bool destination = __atomic_load_n(&original_open, __ATOMIC_ACQUIRE) != nullptr ||
                     __atomic_load_n(&original_connect, __ATOMIC_ACQUIRE) != nullptr;
  return destination && __atomic_load_n(&original_write, __ATOMIC_ACQUIRE) != nullptr;
}

void armForCallingThread() {
  sTraceWriterTid.store(gettid());
  sTraceOpened.store(true);
}

// Consumes the arming when the calling thread holds it.
bool takeArming() {
  if (!sTraceOpened.load() || sTraceWriterTid.load() != gettid()) return false;
  sTraceOpened.store(false);
  sTraceWriterTid.store(0);
  return true;
}

// One copy serves both the capture and writeAnr.
__attribute__((noinline)) void writeAll(int file, const char* content, size_t size) {
  while (file >= 0 && size > 0) {
    ssize_t written = write(file, content, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    content += written;
    size -= static_cast<size_t>(written);
  }
}

// Replaces the file at `path` with the `size` bytes at `content`. The runtime's report waits
// for this, so the bytes go straight from its buffer, without a copy.
void writeTraceFile(const char* content, size_t size, const char* path) {
  sHookRequested.store(false);
  // What fopen(path, "we") does, without the stream's buffer in between.
  ScopedFileDescriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  writeAll(file.get(), content, size);
}

// The platform's level never changes while a process runs: read once it is known.
std::atomic<int> sKnownApiLevel{0};

int apiLevelForRequests() {
  int level = sKnownApiLevel.load();
  if (level > 0) return level;
  level = getApiLevel();
  if (level > 0) sKnownApiLevel.store(level);
  return level;
}

// A report on its way into the trace file. The runtime may hand one report buffer to several
// writes, each taking up where the last one ended, or, after a short write, somewhere in the
// part handed over already: a report that begins as the runtime's do is followed through that
// thread's writes to the same descriptor until its end line, "----- end <pid> -----", or a zero
// byte, each byte copied once; the Java layer is called once it is whole, before the last piece
// goes on. Any other write of that thread ends the capture early. Only bytes passed to those
// writes are read. Touched by the capturing thread alone.
struct Capture {
  int file = -1;
  int fd = -1;
  const char* start = nullptr;  // the buffer of the last piece: the part handed over lies from here to next
  const char* next = nullptr;   // the end of what was handed over so far
  bool follow = false;
  // The trace file could not be created: the reason, for the log and for Java.
  char failure[320] = {};
};
Capture sCapture;
// The thread whose capture is open; 0 when none is. Checked first, so that other writes pay
// one load.
std::atomic<pid_t> sCapturingTid{0};

constexpr char kReportStart[] = "----- pid ";
constexpr char kReportEnd[] = "----- end ";
constexpr char kLineClose[] = " -----";

bool startsWith(const char* text, size_t length, const char* prefix, size_t prefixLength) {
  return length >= prefixLength && memcmp(text, prefix, prefixLength) == 0;
}

bool startsLikeReport(const char* text, size_t length) {
  if (length > 0 && text[0] == '\n') {
    text++;
    length--;
  }
  return startsWith(text, length, kReportStart, sizeof kReportStart - 1);
}

// Whether the bytes captured so far, [start, end), end with the runtime's last line.
bool endsWithEndLine(const char* start, const char* end) {
  if (end == start || end[-1] != '\n') return false;
  const char* line = --end;
  while (line > start && line[-1] != '\n') line--;
  size_t length = static_cast<size_t>(end - line);
  size_t close = sizeof kLineClose - 1;
  return startsWith(line, length, kReportEnd, sizeof kReportEnd - 1) && length >= sizeof kReportEnd - 1 + close &&
         memcmp(end - close, kLineClose, close) == 0;
}

void finishCapture() {
  if (sCapture.file >= 0) ScopedFileDescriptor::close_(sCapture.file);
  sCapture.file = -1;
  sCapturingTid.store(0);
  if (sCapture.failure[0] != '\0') {
    callStaticCallbackWithText(sOnAnrTraceFailedId, "onAnrTraceFailed", sCapture.failure);
  } else {
    callStaticCallback(sOnAnrTraceDumpedId, "onAnrTraceDumped");
  }
}

// Whether a write from `text` continues the open capture: the same descriptor, starting within
// the part of the buffer handed over already.
bool continuesCapture(int fd, const char* text) {
  return fd == sCapture.fd && text != nullptr && text >= sCapture.start && text <= sCapture.next;
}

// The piece [text, text + count) of the current buffer: only bytes beyond what was handed over
// already are copied.
void addPiece(const char* text, unsigned long count) {
  const char* end = text + count;
  if (end <= sCapture.next) return;  // all of it was copied before
  const char* from = text > sCapture.next ? text : sCapture.next;
  size_t fresh = static_cast<size_t>(end - from);
  // The report ends at its zero byte; the scan stays within the bytes the caller passed.
  size_t length = strnlen(from, fresh);
  writeAll(sCapture.file, from, length);
  sCapture.next = end;
  if (!sCapture.follow || length < fresh || endsWithEndLine(sCapture.start, sCapture.next)) finishCapture();
}

// A piece in a buffer of its own (the next part of a writev): the part handed over is now that.
void addBuffer(const char* text, unsigned long count) {
  sCapture.start = text;
  sCapture.next = text;
  addPiece(text, count);
}

// Opens the trace file; when it cannot, says why once, in the log now and to Java at the end.
void openTraceFile(const std::string& path) {
  sCapture.failure[0] = '\0';
  // What fopen(path, "we") does, without the stream's buffer in between.
  sCapture.file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (sCapture.file >= 0) return;
  snprintf(sCapture.failure, sizeof sCapture.failure, "cannot create the ANR trace file %s: %s", path.c_str(),
           strerror(errno));
  __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", sCapture.failure);
}

// Starts a capture with the first piece; false when there is no trace path (nothing captured).
bool startCapture(int fd, const char* text, unsigned long count) {
  std::string path = anrTracePathText();
  if (path.empty()) return false;
  sHookRequested.store(false);
  openTraceFile(path);
  sCapture.fd = fd;
  sCapture.follow = startsLikeReport(text, strnlen(text, count));
  sCapturingTid.store(gettid());
  addBuffer(text, count);
  return true;
}

bool capturingHere() { return sCapturingTid.load() != 0 && sCapturingTid.load() == gettid(); }

void captureWrite(int fd, const void* buf, unsigned long count) {
  const char* text = static_cast<const char*>(buf);
  if (capturingHere()) {
    if (continuesCapture(fd, text)) {
      addPiece(text, count);
      return;
    }
    finishCapture();
  }
  // One capture at a time: another thread's that is still open keeps the file.
  if (takeArming() && text != nullptr && sCapturingTid.load() == 0) startCapture(fd, text, count);
}

// The pieces of one writev, in order: the first continues or starts a capture as a write does,
// the others follow it in buffers of their own.
void captureWritev(int fd, const iovec* pieces, int count) {
  if (pieces == nullptr || count <= 0) return;
  int first = 0;
  while (first < count && pieces[first].iov_len == 0) first++;
  if (first == count) return;
  const char* text = static_cast<const char*>(pieces[first].iov_base);
  bool open = false;
  if (capturingHere()) {
    open = continuesCapture(fd, text);
    if (open) addPiece(text, pieces[first].iov_len);
    else finishCapture();
  }
  if (!open) {
    if (!takeArming() || text == nullptr || sCapturingTid.load() != 0) return;
    if (!startCapture(fd, text, pieces[first].iov_len)) return;
  }
  for (int i = first + 1; i < count && capturingHere(); i++) {
    if (pieces[i].iov_base == nullptr || pieces[i].iov_len == 0) continue;
    addBuffer(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
  }
}

}  // namespace

void writeAnr(const std::string& content, const std::string& path) {
  writeTraceFile(content.data(), content.size(), path.c_str());
}

}  // namespace ApmAnr

extern "C" {

int getApiLevel() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get("ro.build.version.sdk", value) < 1) return 0;
  return atoi(value);
}

void hookAnrTraceWrite(bool selfSent) {
  using namespace ApmAnr;
  int level = apiLevelForRequests();
  if (level < kFirstHookedLevel || selfSent) return;
  if (sHookRequested.exchange(true)) return;
  LevelHooks hooks = hooksForLevel(level);
  const HookSide& dest = hooks.destination;
  if (!sDestinationRegistered.load()) {
    sDestinationRegistered.store(
        vorlap_grouped_register(kHookGroup, dest.pattern, dest.symbol, dest.replacement, dest.previous) == 0);
  }
  if (!sWriteRegistered.load()) {
    sWriteRegistered.store(vorlap_grouped_register(kHookGroup, hooks.writePattern, "write",
                                                   reinterpret_cast<void*>(my_write),
                                                   reinterpret_cast<void**>(&original_write)) == 0);
  }
  // A runtime that hands its report to writev: the same capture. Not every library imports it,
  // so its slot is not waited for.
  if (!sWritevRegistered.load()) {
    sWritevRegistered.store(vorlap_grouped_register(kHookGroup, hooks.writePattern, "writev",
                                                    reinterpret_cast<void*>(my_writev),
                                                    reinterpret_cast<void**>(&original_writev)) == 0);
  }
  // Once the engine has redirected both sides, a pass finds nothing more to do: the runtime's
  // libraries stay where they were loaded.
  if (!interceptorsInPlace()) requestPass();
}

void unHookAnrTraceWrite() { ApmAnr::sHookRequested.store(false); }

int my_open(const char* path, int flags, unsigned int mode) {
  if (path != nullptr && strcmp(path, ApmAnr::kTraceFilePath) == 0) ApmAnr::armForCallingThread();
  return original_open(path, flags, mode);
}

int my_connect(int fd, const sockaddr* address, unsigned int length) {
  // The path field of a local-socket address starts 2 bytes in; family and length are not
  // looked at, as the runtime's own connect fixes both.
  if (address != nullptr &&
      strcmp(reinterpret_cast<const char*>(address) + 2, ApmAnr::kTraceSocketPath) == 0) {
    ApmAnr::armForCallingThread();
  }
  return original_connect(fd, address, length);
}

ssize_t my_write(int fd, const void* buf, unsigned long count) {
  ApmAnr::captureWrite(fd, buf, count);
  return original_write(fd, buf, count);
}

ssize_t my_writev(int fd, const iovec* pieces, int count) {
  ApmAnr::captureWritev(fd, pieces, count);
  return original_writev(fd, pieces, count);
}

}  // extern "C"
