// A tiny ELF image assembled in memory for one case: header, program headers, dynamic
// section, symbol and hash tables, relocation tables and slots, in a private file-backed
// mapping (so the maps cache sees it with a path) that ends in an inaccessible guard page,
// so that any read past the image's one loadable segment faults.
#pragma once

#include <elf.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace hook_testing {

struct SyntheticLayout {
  enum class Hash { kGnu, kSysv, kGnuThenSysv, kSysvThenGnu };
  struct Reloc {
    uint32_t symbol;
    uint32_t type;
    uint32_t slot;
  };
  std::vector<std::string> imports;  // symbol indices 1..n, undefined
  std::vector<std::string> defined;  // the indices after them
  Hash hash = Hash::kGnu;
  bool rela = true;
  bool pltrel_tag = true;
  std::vector<Reloc> plt;
  std::vector<Reloc> dyn;
  std::vector<uint8_t> android;  // the whole stream, signature included; empty: no table
};

class SyntheticImage {
 public:
  // Layout of the image (offsets from its start, which is also its load bias).
  static constexpr size_t kPhdr = 64, kDynamic = 256, kStrtab = 1024, kSymtab = 2048, kSysvHash = 3072,
                          kGnuHash = 3584, kPltRel = 4096, kDynRel = 4608, kAndroid = 5632, kSlots = 6144,
                          kSize = 8192;

  explicit SyntheticImage(const SyntheticLayout& layout);
  ~SyntheticImage();
  SyntheticImage(const SyntheticImage&) = delete;
  SyntheticImage& operator=(const SyntheticImage&) = delete;

  uintptr_t bias() const { return reinterpret_cast<uintptr_t>(base_); }
  const Elf64_Phdr* phdr() const { return reinterpret_cast<const Elf64_Phdr*>(base_ + kPhdr); }
  uint16_t phnum() const { return 2; }
  const char* path() const { return path_.c_str(); }
  uint8_t* at(size_t offset) { return base_ + offset; }
  template <typename T>
  T* as(size_t offset) { return reinterpret_cast<T*>(base_ + offset); }
  void** slot(size_t index) { return reinterpret_cast<void**>(base_ + kSlots) + index; }
  static uint64_t slot_offset(size_t index) { return kSlots + 8 * index; }
  // The value every slot holds before hooking.
  static void* initial(size_t index) { return reinterpret_cast<void*>(0xab00 + index); }

 private:
  tarvo::testing::TempDir dir_;
  std::string path_;
  uint8_t* base_ = nullptr;
  size_t mapped_ = 0;
};

// Signed LEB128 encoding of packed relocation streams.
void append_sleb(std::vector<uint8_t>* out, int64_t value);

}  // namespace hook_testing
