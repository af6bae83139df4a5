#include "gzip_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarvo::leak_monitor {
namespace {

// Fast deflate: the zeros of a trimmed dump cost almost nothing at any level, and the rest of
// a heap (class and instance records, or whole arrays without trimming) is not worth slowing
// the child down for a few per cent.
constexpr int kLevel = 1;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
// deflate's state at these settings is about 270 KiB (window, hash chains, pending buffer).
constexpr size_t kArenaSize = 384 * 1024;
constexpr size_t kOutSize = 64 * 1024;
constexpr size_t kMappingSize = kArenaSize + kOutSize;

}  // namespace

void* GzipFile::Allocate(void* opaque, unsigned items, unsigned size) {
  auto* self = static_cast<GzipFile*>(opaque);
  size_t bytes = static_cast<size_t>(items) * size;
  size_t at = (self->arena_used_ + 15) & ~static_cast<size_t>(15);
  if (items != 0 && bytes / items != size) return Z_NULL;
  if (at > kArenaSize || bytes > kArenaSize - at) return Z_NULL;
  self->arena_used_ = at + bytes;
  return self->mapping_ + at;
}

bool GzipFile::Fail(const char* why) {
  error_ = why;
  return false;
}

bool GzipFile::Open(const char* path) {
  size_t length = strlen(path);
  if (length >= sizeof path_) return Fail("the path is too long");
  void* mapping = mmap(nullptr, kMappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return Fail("no memory for the compressor");
  mapping_ = static_cast<uint8_t*>(mapping);
  out_ = mapping_ + kArenaSize;
  fd_ = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail("cannot create the file");
  memcpy(path_, path, length + 1);  // from now on the file is ours to remove
  stream_.zalloc = Allocate;
  stream_.zfree = Release;
  stream_.opaque = this;
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("the compressor does not start");
  stream_ready_ = true;
  return true;
}

bool GzipFile::WriteOut(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("cannot write the file");
    data += n;
    size -= static_cast<size_t>(n);
    compressed_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool GzipFile::Deflate(int flush) {
  for (;;) {
    stream_.next_out = out_;
    stream_.avail_out = kOutSize;
    int result = deflate(&stream_, flush);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return Fail("the compressor failed");
    if (!WriteOut(out_, kOutSize - stream_.avail_out)) return false;
    if (flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_out != 0) return true;
  }
}

bool GzipFile::Write(const uint8_t* data, size_t size) {
  if (!stream_ready_) return Fail("the file is not open");
  // avail_in is 32 bits wide.
  constexpr size_t kMaxStep = 1u << 30;
  while (size > 0) {
    size_t step = size < kMaxStep ? size : kMaxStep;
    stream_.next_in = const_cast<uint8_t*>(data);
    stream_.avail_in = static_cast<unsigned>(step);
    if (!Deflate(Z_NO_FLUSH)) return false;
    data += step;
    size -= step;
  }
  return true;
}

bool GzipFile::Finish() {
  if (!stream_ready_) return Fail("the file is not open");
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  if (!Deflate(Z_FINISH)) return false;
  deflateEnd(&stream_);
  stream_ready_ = false;
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0 || Fail("cannot close the file");
}

bool GzipFile::Restart() {
  if (!stream_ready_) return Fail("the file is not open");
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return Fail("cannot empty the file");
  compressed_ = 0;
  return deflateReset(&stream_) == Z_OK || Fail("the compressor does not restart");
}

void GzipFile::Close() {
  if (stream_ready_) deflateEnd(&stream_);
  stream_ready_ = false;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void GzipFile::Discard() {
  Close();
  if (path_[0] != '\0') unlink(path_);
}

GzipFile::~GzipFile() {
  Close();
  if (mapping_ != nullptr) munmap(mapping_, kMappingSize);
}

}  // namespace tarvo::leak_monitor
