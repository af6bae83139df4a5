// A gzip file written through the platform's zlib (raw deflate; the gzip header and trailer
// are written here), for the dump child: every byte of memory it uses, zlib's state included,
// comes from one mapping made when it opens, so it never calls malloc and its footprint is
// fixed whatever the dump's size.
//
// Long runs of zero bytes (a trimmed dump is mostly that, and so are fresh buffers in any
// heap) do not go through deflate: a run of kZeroBlock zeros is compressed once, when the file
// opens, into a piece of deflate stream that needs nothing before it (a fresh stream, ended by
// a sync flush, so byte-aligned), and each such run is written as a copy of that piece. Before
// a copy the stream is flushed to a byte boundary and deflate is reset, so that nothing after
// it refers back across the copy. The CRC of the copied zeros is computed, not summed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

namespace tarvo::leak_monitor {

class GzipFile {
 public:
  static constexpr size_t kZeroBlock = 64 * 1024;

  GzipFile() = default;
  ~GzipFile();  // ends the deflate stream, unmaps, closes the file (keeps it on disk)
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;

  // Creates (or truncates) `path` and starts a gzip stream in it.
  bool Open(const char* path);
  // Compresses the next bytes into the file.
  bool Write(const uint8_t* data, size_t size);
  // Ends the gzip stream (trailer with CRC and length) and closes the file.
  bool Finish();
  // Empties the file and starts a fresh gzip stream in it.
  bool Restart();
  // Closes the file and removes it: a file that would not hold a whole dump is not left.
  void Discard();

  uint64_t compressed_bytes() const { return compressed_; }
  uint64_t zero_blocks() const { return zero_blocks_; }  // runs written as copies
  const char* error() const { return error_; }

 private:
  static void* Allocate(void* opaque, unsigned items, unsigned size);
  static void Release(void*, void*) {}  // the arena is freed as a whole
  bool Deflate(const uint8_t* data, size_t size, int flush);
  bool Feed(const uint8_t* data, size_t size);  // through deflate, CRC and length counted
  bool FeedZeros(uint64_t count);
  bool EmitZeros(uint64_t count);  // copies for whole blocks, deflate for the rest
  bool MakeZeroBlock();
  bool WriteHeader();
  bool WriteOut(const uint8_t* data, size_t size);
  bool Fail(const char* why);
  void Close();

  int fd_ = -1;
  char path_[4096] = {};
  uint8_t* mapping_ = nullptr;
  size_t arena_used_ = 0;
  uint8_t* out_ = nullptr;         // deflate's output
  const uint8_t* zeros_ = nullptr; // kZeroBlock bytes never written
  uint8_t* zero_block_ = nullptr;  // the compressed run
  size_t zero_block_size_ = 0;     // 0: none (every zero goes through deflate)
  uint32_t zero_block_crc_[32] = {};  // the CRC register's operator for kZeroBlock zeros
  z_stream stream_ = {};
  bool stream_ready_ = false;
  bool fed_since_reset_ = false;
  uint64_t pending_zeros_ = 0;     // zeros seen at the end of the input, not yet written
  uint32_t crc_ = 0;
  uint32_t length_ = 0;            // of the input, modulo 2^32 as gzip keeps it
  uint64_t compressed_ = 0;
  uint64_t zero_blocks_ = 0;
  const char* error_ = "";
};

}  // namespace tarvo::leak_monitor
