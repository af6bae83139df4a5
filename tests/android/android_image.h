// An Android binary mapped as Android's loader maps it, and left unrelocated: one address
// range reserved for the whole image, each load segment mapped from the file at its address
// with its protection (the rest of its last page and the pages beyond the file zero-filled),
// and the RELRO range made read-only, as the loader leaves it once it has relocated.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android_image {

// One relocation that names a symbol, with the slot it fills.
struct SymbolSlot {
  std::string symbol;
  uint32_t type;
  uintptr_t slot;  // address in the mapping
  int64_t addend;
};

class MappedImage {
 public:
  // Maps `path`; error() says why when it could not (then nothing is mapped).
  explicit MappedImage(const std::string& path);
  ~MappedImage();
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  uintptr_t bias() const { return bias_; }
  const Elf64_Phdr* phdr() const { return phdr_; }
  uint16_t phnum() const { return phnum_; }

  // What the dynamic table describes, read from the mapping (every index checked against its
  // table): defined dynamic symbols with their index, and every relocation naming a symbol.
  std::vector<std::pair<std::string, uint32_t>> exports() const;
  std::vector<SymbolSlot> symbol_slots() const;
  // Hides DT_GNU_HASH (its tag becomes one no reader knows), so that lookups take DT_HASH.
  // Before seal(): the dynamic table lies in the RELRO range.
  bool hide_gnu_hash();
  // Makes the RELRO range read-only, as the loader leaves it.
  bool seal();
  // The address of [vaddr, vaddr + size) in the mapping; 0 when it is not all inside.
  uintptr_t address(uint64_t vaddr, size_t size) const;

 private:
  struct Tables {
    const Elf64_Sym* symtab = nullptr;
    const char* strtab = nullptr;
    uint64_t strsz = 0, symbols = 0;
    const Elf64_Rela* rela = nullptr;
    uint64_t relasz = 0;
    const Elf64_Rela* jmprel = nullptr;
    uint64_t pltrelsz = 0;
    std::string name(uint32_t symbol) const;  // empty when out of the tables
  };
  bool map(int fd, size_t file_size);
  const Elf64_Dyn* dynamic() const;
  Tables tables() const;

  std::string path_, error_;
  uint8_t* reserved_ = nullptr;
  size_t reserved_size_ = 0;
  uintptr_t bias_ = 0;
  const Elf64_Phdr* phdr_ = nullptr;
  uint16_t phnum_ = 0;
  uint64_t relro_start_ = 0, relro_size_ = 0;
};

}  // namespace android_image
