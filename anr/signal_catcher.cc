#include "signal_catcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "arch.h"
#include "support.h"

namespace ApmAnr::SignalCatcher {
namespace {

// What a sigwait-ing "Signal Catcher" shows as blocked: the runtime blocks SIGPIPE, SIGQUIT
// and SIGUSR1, and the kernel lifts the waited-for two while the thread waits.
constexpr unsigned long kCatcherBlockedSignals = 0x1000;
constexpr char kCatcherName[] = "Signal Catcher";
constexpr size_t kCatcherNameLength = sizeof(kCatcherName) - 1;
constexpr char kSigBlk[] = "SigBlk:";
constexpr char kSigPnd[] = "SigPnd:";
constexpr unsigned long kQuitBit = 1UL << (SIGQUIT - 1);
// The kernel keeps one of each signal pending per thread: a SIGQUIT sent while the catcher has
// not yet taken the one before would be lost in it. The worker waits so long at most for it.
constexpr int kTakePatienceMs = 1000;
constexpr int kTakePollMs = 2;

// The thread chosen last time (0: none yet). Threads of a process come and go, so it is only
// a hint that find() checks by name before using.
std::atomic<int> sRemembered{0};

// snprintf is not async-signal-safe: paths are put together from fixed parts and numbers.
class PathText {
 public:
  PathText& add(const char* text) {
    while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
    text_[used_] = '\0';
    return *this;
  }
  PathText& add(long number) {
    char digits[24];
    unsigned len = Support::uintLen(static_cast<unsigned long>(number));
    Support::uitos(digits, static_cast<unsigned long>(number), len);
    digits[len] = '\0';
    return add(digits);
  }
  const char* c_str() const { return text_; }

 private:
  char text_[128] = {};
  size_t used_ = 0;
};

PathText commPath(pid_t pid, int tid) {
  PathText path;
  path.add("/proc/").add(static_cast<long>(pid)).add("/task/").add(static_cast<long>(tid)).add("/comm");
  return path;
}

bool hasCatcherName(const char* name) { return Support::strncmp(name, kCatcherName, kCatcherNameLength) == 0; }

bool isNamedSignalCatcher(pid_t pid, int tid) {
  char name[1024];
  if (Support::readFileAsString(commPath(pid, tid).c_str(), name, sizeof name) < 0) return false;
  return hasCatcherName(name);
}

// The value of a line that starts with `field` (blanks or tabs before the hex digits); false
// for other lines.
bool parseMaskLine(const char* line, size_t len, const char* field, unsigned long* value) {
  size_t fieldLength = Support::strlen(field);
  if (len < fieldLength || Support::strncmp(line, field, fieldLength) != 0) return false;
  const char* p = line + fieldLength;
  size_t left = len - fieldLength;
  while (left > 0 && (*p == ' ' || *p == '\t')) {
    p++;
    left--;
  }
  const char* digits = p;
  *value = Support::readHex(p, left);
  return p != digits;
}

// The thread's signal set named `field` ("SigBlk:", "SigPnd:"), or 0 when its status cannot be
// read or has none.
unsigned long statusMask(int tid, const char* field) {
  PathText path;
  path.add("/proc/").add(static_cast<long>(tid)).add("/status");
  ScopedFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;
  LineReader reader(fd.get());
  const char* line;
  size_t len;
  while (reader.getNextLine(&line, &len)) {
    unsigned long value;
    if (parseMaskLine(line, len, field, &value)) return value;
    reader.popLine(len);
  }
  return 0;
}

// Directory entries as the kernel hands them out (readdir may allocate; getdents64 does not).
struct KernelDirent {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// One entry of a getdents64 buffer, checked against the bytes the kernel returned.
const KernelDirent* entryAt(const char* buffer, long size, long offset) {
  constexpr long kHeader = static_cast<long>(offsetof(KernelDirent, name));
  if (offset < 0 || offset + kHeader > size) return nullptr;
  auto* entry = reinterpret_cast<const KernelDirent*>(buffer + offset);
  if (entry->reclen < kHeader + 1 || offset + entry->reclen > size) return nullptr;
  return entry;
}

// Leading decimal digits of an entry name, as atoi reads them; 0 for "." and "..".
int threadIdOf(const char* name) {
  size_t len = 16;
  return static_cast<int>(Support::readUInt(name, len));
}

int scan(pid_t pid) {
  PathText dirPath;
  dirPath.add("/proc/").add(static_cast<long>(pid)).add("/task");
  ScopedFileDescriptor dir(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;
  int first = -1;
  alignas(8) char buffer[2048];
  for (;;) {
    long got = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (got <= 0) break;
    for (long offset = 0; const KernelDirent* entry = entryAt(buffer, got, offset); offset += entry->reclen) {
      int tid = threadIdOf(entry->name);
      if (tid < 1 || !isNamedSignalCatcher(pid, tid)) continue;
      if (first == -1) first = tid;
      if (statusMask(tid, kSigBlk) == kCatcherBlockedSignals) return tid;
    }
  }
  return first;
}

}  // namespace

int find() {
  pid_t pid = getpid();
  int remembered = sRemembered.load();
  if (remembered > 0 && isNamedSignalCatcher(pid, remembered)) return remembered;
  int found = scan(pid);
  sRemembered.store(found > 0 ? found : 0);
  return found;
}

void forwardQuit() {
  pid_t pid = getpid();
  // With no target the kernel refuses the call and nothing is sent.
  syscall(Arch::kTgkillSyscall, pid, find(), SIGQUIT);
}

void forget() { sRemembered.store(0); }

bool Tracker::stillNamed() const {
  if (comm_.get() < 0) return false;
  char name[32];
  ssize_t got = pread(comm_.get(), name, sizeof name - 1, 0);
  if (got < static_cast<ssize_t>(kCatcherNameLength)) return false;
  name[got] = '\0';
  return hasCatcherName(name);
}

int Tracker::find(pid_t pid) {
  if (stillNamed()) return tid_;
  int found = scan(pid);
  tid_ = found > 0 ? found : 0;
  comm_.reset(found > 0 ? open(commPath(pid, found).c_str(), O_RDONLY | O_CLOEXEC) : -1);
  return found;
}

void Tracker::forwardQuit() {
  pid_t pid = getpid();
  int tid = find(pid);
  for (int waited = 0; tid > 0 && waited < kTakePatienceMs && !(hurry_ != nullptr && hurry_->load()) &&
                       (statusMask(tid, kSigPnd) & kQuitBit) != 0;
       waited += kTakePollMs) {
    timespec poll{0, kTakePollMs * 1000000L};
    nanosleep(&poll, nullptr);
  }
  syscall(Arch::kTgkillSyscall, pid, tid, SIGQUIT);
}

}  // namespace ApmAnr::SignalCatcher
