// A heap block of bytes whose allocation failures are results, not aborts: the library is built
// without exceptions, and what it decodes from a file may ask for more than is free.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

namespace tarvo::linker {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { free(data_); }
  ByteBuffer(ByteBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      free(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes the buffer `size` bytes long, keeping its first bytes; false, and the buffer as it
  // was, when it must grow and the memory cannot be had. Shrinking always succeeds.
  bool Resize(size_t size) {
    if (size == 0) {
      free(data_);
      data_ = nullptr;
      size_ = 0;
      return true;
    }
    void* grown = realloc(data_, size);
    if (grown == nullptr) {
      if (size > size_) return false;
      size_ = size;  // the allocator kept the larger block
      return true;
    }
    data_ = static_cast<uint8_t*>(grown);
    size_ = size;
    return true;
  }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tarvo::linker
