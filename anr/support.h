// Routines that work with plain system calls and caller-supplied buffers only, so that the
// ANR worker can read /proc without touching the heap.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#define APM_ANR_EXPORT __attribute__((visibility("default")))

namespace ApmAnr {

// Owns one descriptor (-1 for none) and closes it when it goes.
class APM_ANR_EXPORT ScopedFileDescriptor {
 public:
  explicit ScopedFileDescriptor(int fd = -1) : fd_(fd) {}
  ~ScopedFileDescriptor() {
    if (fd_ != -1) close_(fd_);
  }
  ScopedFileDescriptor(const ScopedFileDescriptor&) = delete;
  ScopedFileDescriptor& operator=(const ScopedFileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes the descriptor held so far and takes `fd` instead.
  void reset(int fd = -1) {
    if (fd_ != -1) close_(fd_);
    fd_ = fd;
  }
  static void close_(int fd);

 private:
  int fd_;
};

// Splits what a descriptor yields into lines ending at a newline or a zero byte, in a
// fixed 512-byte buffer; a line that does not fit stops the reader for good.
class APM_ANR_EXPORT LineReader {
 public:
  static constexpr unsigned kBufferSize = 512;

  explicit LineReader(int fd) : fd_(fd) {}

  // On true, `*line` is the current line, zero-terminated, and `*len` its length.
  bool getNextLine(const char** line, size_t* len);
  // Drops the line of length `len` that getNextLine handed out last.
  void popLine(size_t len);

 private:
  bool takeHeldLine(const char** line, size_t* len);
  int fd_;
  bool end_seen_ = false;
  uint32_t count_ = 0;
  char buffer_[kBufferSize];
};

namespace Support {

APM_ANR_EXPORT extern long pageSize;

APM_ANR_EXPORT size_t strlen(const char* s);
APM_ANR_EXPORT size_t strlcpy(char* dst, const char* src, size_t size);
APM_ANR_EXPORT int strncmp(const char* a, const char* b, size_t n);
APM_ANR_EXPORT uint64_t readHex(const char*& p, size_t& len);
APM_ANR_EXPORT uint64_t readUInt(const char*& p, size_t& len);
APM_ANR_EXPORT unsigned uintLen(unsigned long n);
APM_ANR_EXPORT unsigned hexLen(unsigned long n);
APM_ANR_EXPORT void uitos(char* buf, unsigned long n, unsigned int len);
APM_ANR_EXPORT size_t utf16To8(const unsigned short* src, size_t srcLen, char* dst, size_t dstSize);
// Broken-down local time of `*t` shifted by the offset the caller left in out->tm_gmtoff.
APM_ANR_EXPORT tm* localtimeWithoutTimezone(const long* t, tm* out);
APM_ANR_EXPORT ssize_t robustRead(const ScopedFileDescriptor& fd, void* buf, size_t len);
APM_ANR_EXPORT ssize_t readFileAsString(const char* path, char* buf, size_t size);

}  // namespace Support
}  // namespace ApmAnr
