#include "trace_hook.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/system_properties.h>
#include <unistd.h>
#include <vorlap/vorlap.h>

#include <atomic>

#include "jni_invocation.h"

int (*original_open)(const char*, int, unsigned int) = nullptr;
int (*original_connect)(int, const sockaddr*, unsigned int) = nullptr;
ssize_t (*original_write)(int, const void*, unsigned long) = nullptr;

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

constexpr int kFirstHookedLevel = 19;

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

// Replaces the file at `path` with the `size` bytes at `content`. The runtime's report waits
// for this, so the bytes go straight from its buffer, without a copy.
void writeTraceFile(const char* content, size_t size, const char* path) {
  sHookRequested.store(false);
  // What fopen(path, "we") does, without the stream's buffer in between.
  ScopedFileDescriptor file(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) return;
  while (size > 0) {
    ssize_t written = write(file.get(), content, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    content += written;
    size -= static_cast<size_t>(written);
  }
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

void captureReport(const void* buf, unsigned long count) {
  std::string path = anrTracePathText();
  if (path.empty()) return;
  // The report ends at its zero byte; the scan stays within the bytes the caller passed.
  const char* text = static_cast<const char*>(buf);
  writeTraceFile(text, strnlen(text, count), path.c_str());
  callStaticCallback(sOnAnrTraceDumpedId, "onAnrTraceDumped");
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
  // Once the engine has redirected both sides, a pass finds nothing more to do: the runtime's
  // libraries stay where they were loaded.
  if (!interceptorsInPlace()) vorlap_refresh(1);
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
  if (ApmAnr::takeArming() && buf != nullptr) ApmAnr::captureReport(buf, count);
  return original_write(fd, buf, count);
}

}  // extern "C"
