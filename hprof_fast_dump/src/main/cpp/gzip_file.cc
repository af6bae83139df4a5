#include "gzip_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tarvo::leak_monitor {
namespace {

// Fast deflate: what is not zeros (class and instance records, or whole arrays without
// trimming) is not worth slowing the child down for a few per cent.
constexpr int kLevel = 1;
constexpr int kRawWindowBits = -15;  // 32 KiB window, no zlib wrapper: the gzip one is ours
constexpr int kMemLevel = 8;
// deflate's state at these settings is about 270 KiB (window, hash chains, pending buffer).
constexpr size_t kArenaSize = 384 * 1024;
constexpr size_t kOutSize = 64 * 1024;
constexpr size_t kZeroBlockRoom = 4096;  // a compressed run of zeros is a few hundred bytes
constexpr size_t kMappingSize = kArenaSize + kOutSize + GzipFile::kZeroBlock + kZeroBlockRoom;
// Zeros shorter than this inside other data go through deflate in one piece with it.
constexpr size_t kShortZeros = 512;

// The gzip member header: deflate, no name, no time, fastest, Unix.
constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};

// CRC-32 (reflected, 0xEDB88320) register operators over GF(2), as 32 columns.
uint32_t Times(const uint32_t* matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (int i = 0; vector != 0; ++i, vector >>= 1)
    if (vector & 1) sum ^= matrix[i];
  return sum;
}

void Square(uint32_t* square, const uint32_t* matrix) {
  for (int n = 0; n < 32; ++n) square[n] = Times(matrix, matrix[n]);
}

// The operator that appends `bytes` zero bytes (a power of two) to the register.
void ZerosOperator(uint64_t bytes, uint32_t* out) {
  uint32_t a[32], b[32];
  a[0] = 0xEDB88320u;  // one zero bit
  for (int n = 1; n < 32; ++n) a[n] = 1u << (n - 1);
  uint32_t* current = a;
  uint32_t* next = b;
  for (uint64_t bits = 1; bits < bytes * 8; bits *= 2) {
    Square(next, current);
    uint32_t* swap = current;
    current = next;
    next = swap;
  }
  memcpy(out, current, sizeof a);
}

// The length of the run of zeros `data` starts with: whole pages compared with `zeros` (the C
// library's vectorised memcmp), then words, then bytes.
size_t ZeroPrefix(const uint8_t* data, size_t size, const uint8_t* zeros) {
  constexpr size_t kPage = 4096;
  size_t n = 0;
  while (n + kPage <= size && memcmp(data + n, zeros, kPage) == 0) n += kPage;
  while (n + 8 <= size) {
    uint64_t word;
    memcpy(&word, data + n, 8);
    if (word != 0) break;
    n += 8;
  }
  while (n < size && data[n] == 0) ++n;
  return n;
}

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
  zeros_ = out_ + kOutSize;
  zero_block_ = out_ + kOutSize + kZeroBlock;
  fd_ = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail("cannot create the file");
  memcpy(path_, path, length + 1);  // from now on the file is ours to remove
  if (!MakeZeroBlock()) return false;
  stream_ = {};
  stream_.zalloc = Allocate;
  stream_.zfree = Release;
  stream_.opaque = this;
  if (deflateInit2(&stream_, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("the compressor does not start");
  stream_ready_ = true;
  return WriteHeader();
}

// Compresses kZeroBlock zeros as a stream of their own, ended by a sync flush, with deflate's
// run-length strategy (a run of zeros is its best case: about 1000 to 1), and keeps the
// output; that stream's memory then goes back to the arena. Without room for it, zeros go
// through deflate.
bool GzipFile::MakeZeroBlock() {
  z_stream rle = {};
  rle.zalloc = Allocate;
  rle.zfree = Release;
  rle.opaque = this;
  if (deflateInit2(&rle, kLevel, Z_DEFLATED, kRawWindowBits, kMemLevel, Z_RLE) != Z_OK)
    return Fail("the compressor does not start");
  rle.next_in = const_cast<uint8_t*>(zeros_);
  rle.avail_in = kZeroBlock;
  rle.next_out = out_;
  rle.avail_out = kOutSize;
  int result = deflate(&rle, Z_SYNC_FLUSH);
  size_t made = kOutSize - rle.avail_out;
  if (result == Z_OK && rle.avail_in == 0 && rle.avail_out != 0 && made <= kZeroBlockRoom) {
    memcpy(zero_block_, out_, made);
    zero_block_size_ = made;
    ZerosOperator(kZeroBlock, zero_block_crc_);
  }
  deflateEnd(&rle);
  arena_used_ = 0;
  return true;
}

bool GzipFile::WriteHeader() {
  crc_ = 0;
  length_ = 0;
  pending_zeros_ = 0;
  fed_since_reset_ = false;
  return WriteOut(kHeader, sizeof kHeader);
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

bool GzipFile::Deflate(const uint8_t* data, size_t size, int flush) {
  stream_.next_in = const_cast<uint8_t*>(data);
  stream_.avail_in = static_cast<unsigned>(size);
  for (;;) {
    stream_.next_out = out_;
    stream_.avail_out = kOutSize;
    int result = deflate(&stream_, flush);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) return Fail("the compressor failed");
    if (!WriteOut(out_, kOutSize - stream_.avail_out)) return false;
    bool done = flush == Z_FINISH ? result == Z_STREAM_END : stream_.avail_out != 0 && stream_.avail_in == 0;
    if (done) return true;
  }
}

bool GzipFile::Feed(const uint8_t* data, size_t size) {
  constexpr size_t kMaxStep = 1u << 30;  // avail_in is 32 bits wide
  while (size > 0) {
    size_t step = size < kMaxStep ? size : kMaxStep;
    crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<unsigned>(step)));
    length_ += static_cast<uint32_t>(step);
    fed_since_reset_ = true;
    if (!Deflate(data, step, Z_NO_FLUSH)) return false;
    data += step;
    size -= step;
  }
  return true;
}

bool GzipFile::FeedZeros(uint64_t count) {
  while (count > 0) {
    size_t step = count < kZeroBlock ? static_cast<size_t>(count) : kZeroBlock;
    if (!Feed(zeros_, step)) return false;
    count -= step;
  }
  return true;
}

bool GzipFile::EmitZeros(uint64_t count) {
  uint64_t blocks = zero_block_size_ == 0 ? 0 : count / kZeroBlock;
  if (blocks > 0) {
    // Byte-aligned, and nothing after the copies refers back into what came before them.
    if (fed_since_reset_) {
      if (!Deflate(nullptr, 0, Z_SYNC_FLUSH)) return false;
      if (deflateReset(&stream_) != Z_OK) return Fail("the compressor does not restart");
      fed_since_reset_ = false;
    }
    for (uint64_t i = 0; i < blocks; ++i) {
      if (!WriteOut(zero_block_, zero_block_size_)) return false;
      crc_ = ~Times(zero_block_crc_, ~crc_);
      length_ += static_cast<uint32_t>(kZeroBlock);
    }
    zero_blocks_ += blocks;
  }
  return FeedZeros(count - blocks * kZeroBlock);
}

bool GzipFile::Write(const uint8_t* data, size_t size) {
  if (!stream_ready_) return Fail("the file is not open");
  size_t at = 0;
  while (at < size) {
    // A run of zeros: it may go on in the next piece.
    size_t zeros = ZeroPrefix(data + at, size - at, zeros_);
    at += zeros;
    pending_zeros_ += zeros;
    if (at == size) break;
    if (!EmitZeros(pending_zeros_)) return false;
    pending_zeros_ = 0;
    // Other bytes, up to the next run of zeros that is not short (or reaches the end).
    size_t begin = at;
    for (;;) {
      const void* zero = memchr(data + at, 0, size - at);
      if (zero == nullptr) {
        at = size;
        break;
      }
      at = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
      size_t run = ZeroPrefix(data + at, size - at, zeros_);
      if (run >= kShortZeros || at + run == size) break;
      at += run;
    }
    if (!Feed(data + begin, at - begin)) return false;
  }
  return true;
}

bool GzipFile::Finish() {
  if (!stream_ready_) return Fail("the file is not open");
  if (!EmitZeros(pending_zeros_)) return false;
  pending_zeros_ = 0;
  if (!Deflate(nullptr, 0, Z_FINISH)) return false;
  uint8_t trailer[8];
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<uint8_t>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<uint8_t>(length_ >> (8 * i));
  }
  if (!WriteOut(trailer, sizeof trailer)) return false;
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
  zero_blocks_ = 0;
  if (deflateReset(&stream_) != Z_OK) return Fail("the compressor does not restart");
  return WriteHeader();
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
