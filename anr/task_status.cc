#include "task_status.h"

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support.h"

namespace ApmAnr::TaskStatus {
namespace {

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

}  // namespace

PathText& PathText::add(const char* text) {
  while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
  text_[used_] = '\0';
  return *this;
}

PathText& PathText::add(long number) {
  char digits[24];
  unsigned len = Support::uintLen(static_cast<unsigned long>(number));
  Support::uitos(digits, static_cast<unsigned long>(number), len);
  digits[len] = '\0';
  return add(digits);
}

namespace {

// Hands `parse` each line of thread `tid`'s status file until it returns true; false when the
// file cannot be read or no line was taken.
template <typename Parse>
bool findStatusLine(int tid, Parse&& parse) {
  PathText path;
  path.add("/proc/").add(static_cast<long>(tid)).add("/status");
  ScopedFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  LineReader reader(fd.get());
  const char* line;
  size_t len;
  while (reader.getNextLine(&line, &len)) {
    if (parse(line, len)) return true;
    reader.popLine(len);
  }
  return false;
}

}  // namespace

bool mask(int tid, const char* field, unsigned long* value) {
  return findStatusLine(tid, [&](const char* line, size_t len) { return parseMaskLine(line, len, field, value); });
}

bool hasExited(int tid) {
  constexpr char kState[] = "State:";
  constexpr size_t kStateLength = sizeof kState - 1;
  char state = '?';
  bool read = findStatusLine(tid, [&](const char* line, size_t len) {
    if (len < kStateLength || Support::strncmp(line, kState, kStateLength) != 0) return false;
    for (size_t i = kStateLength; i < len; i++) {
      if (line[i] != ' ' && line[i] != '\t') {
        state = line[i];
        break;
      }
    }
    return true;
  });
  // Gone from /proc altogether, a zombie or dead: no signal is delivered to it any more.
  return !read || state == 'Z' || state == 'X';
}

bool waitsForSignals(pid_t pid, int tid) {
  PathText path;
  path.add("/proc/").add(static_cast<long>(pid)).add("/task/").add(static_cast<long>(tid)).add("/wchan");
  char channel[64];
  constexpr char kSigwait[] = "do_sigtimedwait";
  return Support::readFileAsString(path.c_str(), channel, sizeof channel) >= 0 &&
         Support::strncmp(channel, kSigwait, sizeof kSigwait - 1) == 0;
}

bool forEachThread(pid_t pid, bool (*visit)(int tid, void* data), void* data) {
  PathText dirPath;
  dirPath.add("/proc/").add(static_cast<long>(pid)).add("/task");
  ScopedFileDescriptor dir(open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  alignas(8) char buffer[2048];
  for (;;) {
    long got = syscall(SYS_getdents64, dir.get(), buffer, sizeof buffer);
    if (got < 0) return false;
    if (got == 0) return true;
    for (long offset = 0; const KernelDirent* entry = entryAt(buffer, got, offset); offset += entry->reclen) {
      int tid = threadIdOf(entry->name);
      if (tid > 0 && !visit(tid, data)) return true;
    }
  }
}

}  // namespace ApmAnr::TaskStatus
