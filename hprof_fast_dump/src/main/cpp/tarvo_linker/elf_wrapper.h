// An ELF image the reader works on: a library file mapped read-only, or a buffer in memory
// (the decompressed debug data of a library).
#pragma once

#include <stdint.h>

#include <string>

#include "byte_buffer.h"

namespace tarvo::linker {

class ElfWrapper {
 public:
  virtual ~ElfWrapper() {}
  virtual bool IsValid() = 0;

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 protected:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Maps the whole file read-only; unmaps and closes it on destruction.
class FileElfWrapper : public ElfWrapper {
 public:
  explicit FileElfWrapper(const char* path);
  ~FileElfWrapper() override;
  FileElfWrapper(const FileElfWrapper&) = delete;
  FileElfWrapper& operator=(const FileElfWrapper&) = delete;
  bool IsValid() override;

 private:
  int fd_ = -1;
};

// Takes over the caller's buffer, which is left empty. Not copyable: a copy would describe the
// original's buffer, which dies with the original.
class MemoryElfWrapper : public ElfWrapper {
 public:
  explicit MemoryElfWrapper(std::string& buffer);
  explicit MemoryElfWrapper(ByteBuffer&& buffer);
  MemoryElfWrapper(const MemoryElfWrapper&) = delete;
  MemoryElfWrapper& operator=(const MemoryElfWrapper&) = delete;
  bool IsValid() override;

 private:
  std::string buffer_;
  ByteBuffer block_;  // the decoder's output, which is never copied into a string
};

}  // namespace tarvo::linker
