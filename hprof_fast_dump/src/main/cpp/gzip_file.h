// A gzip file written through the platform's zlib (deflate only), for the dump child: every
// byte of memory it uses, zlib's state included, comes from one mapping made when it opens,
// so it never calls malloc and its footprint is fixed whatever the dump's size.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

namespace tarvo::leak_monitor {

class GzipFile {
 public:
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
  const char* error() const { return error_; }

 private:
  static void* Allocate(void* opaque, unsigned items, unsigned size);
  static void Release(void*, void*) {}  // the arena is freed as a whole
  bool Deflate(int flush);
  bool WriteOut(const uint8_t* data, size_t size);
  bool Fail(const char* why);
  void Close();

  int fd_ = -1;
  char path_[4096] = {};
  uint8_t* mapping_ = nullptr;
  size_t arena_used_ = 0;
  uint8_t* out_ = nullptr;  // deflate's output, inside the mapping
  z_stream stream_ = {};
  bool stream_ready_ = false;
  uint64_t compressed_ = 0;
  const char* error_ = "";
};

}  // namespace tarvo::leak_monitor
