/*
 * Supplies the bytes of an ELF image from a mapped file or from a buffer taken over from the
 * caller. Constructors report no failure, so callers must ask IsValid before using data().
 */
#include "elf_wrapper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace tarvo::linker {

FileElfWrapper::FileElfWrapper(const char* path) {
  if (path == nullptr) return;
  fd_ = open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  off_t end = lseek(fd_, 0, SEEK_END);
  if (end <= 0) return;
  size_ = static_cast<uint64_t>(end);
  // A failed mapping is stored as MAP_FAILED, which is not null, so the destructor and IsValid
  // test for both.
  void* mapped = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
  data_ = static_cast<const uint8_t*>(mapped);
}

FileElfWrapper::~FileElfWrapper() {
  if (data_ != nullptr && data_ != MAP_FAILED && size_ != 0)
    munmap(const_cast<uint8_t*>(data_), size_);
  if (fd_ >= 0) close(fd_);
}

bool FileElfWrapper::IsValid() {
  return fd_ >= 0 && data_ != nullptr && data_ != MAP_FAILED && size_ != 0;
}

MemoryElfWrapper::MemoryElfWrapper(std::string& buffer) {
  buffer_.swap(buffer);
  buffer.clear();
  if (!buffer_.empty()) {
    // Taken after the swap, because a short string may keep its characters inside the object
    // itself.
    data_ = reinterpret_cast<const uint8_t*>(buffer_.data());
    size_ = buffer_.size();
  }
}

MemoryElfWrapper::MemoryElfWrapper(ByteBuffer&& buffer) : block_(std::move(buffer)) {
  if (block_.size() != 0) {
    data_ = block_.data();
    size_ = block_.size();
  }
}

bool MemoryElfWrapper::IsValid() { return size_ != 0 && data_ != nullptr; }

}  // namespace tarvo::linker
