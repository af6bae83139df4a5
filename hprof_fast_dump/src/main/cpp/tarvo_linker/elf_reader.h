// Finds a symbol of a library by reading its ELF file: the dynamic symbols through their
// hash table, then the full symbol table, then the symbol table of the XZ-compressed ELF
// file the library may carry in .gnu_debugdata (MiniDebugInfo).
#pragma once

#include <elf.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "elf_wrapper.h"

namespace tarvo::linker {

class ElfReader {
 public:
  explicit ElfReader(const std::shared_ptr<ElfWrapper>& image);
  ~ElfReader();
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  bool IsValidElf();
  bool Init();
  __attribute__((visibility("default"))) bool IsValidRange(long offset);

  // The symbol's link-time value plus `load_bias`, or null; `dynamic_only` stops after the
  // dynamic hash tables.
  void* LookupSymbol(const char* name, unsigned long long load_bias, bool dynamic_only);
  // The symbol's st_value in the dynamic table, or 0.
  uint64_t LookupByGnuHash(const char* name);
  uint64_t LookupByElfHash(const char* name);
  // Decompresses the .gnu_debugdata section into `out`. The reader's own searches decode into
  // a buffer that is never copied (see LookupInDebugData).
  bool DecGnuDebugdata(std::string& out);

  // Hash tables of `size` bytes inside the image; a table too small for what its header
  // announces is left absent.
  void BuildHash(const uint32_t* table, uint64_t size);
  void BuildGnuHash(const uint32_t* table, uint64_t size);

  struct ElfHash {
    static uint32_t Hash(const unsigned char* name);
  };
  struct GnuHash {
    static uint32_t Hash(const unsigned char* name);
  };

 private:
  // Phases of Init().
  bool ReadElfHeader();
  bool ReadSectionHeaders();
  bool ReadSectionNames();
  void ReadSections();
  void ReadSection(const Elf64_Shdr& section);

  // The section's bytes when they lie inside the image (with the given alignment), or null.
  const uint8_t* SectionData(const Elf64_Shdr& section, uint64_t alignment) const;
  const char* SectionName(const Elf64_Shdr& section) const;
  void ReadVersions(const Elf64_Shdr& section);
  // Whether dynamic symbol `index` exists, is called `name` and is what an unversioned
  // reference binds to: a defined function or object in its default version.
  bool DynamicSymbolIs(uint32_t index, const char* name) const;
  void* LookupInSymbolTable(const char* name, unsigned long long load_bias) const;
  // Decodes the debug data on the first search that reaches it and keeps the embedded
  // file's reader for the searches after it: one decompression per reader.
  void* LookupInDebugData(const char* name, unsigned long long load_bias);
  std::unique_ptr<ElfReader> OpenDebugData() const;

  std::shared_ptr<ElfWrapper> image_;
  const Elf64_Ehdr* header_ = nullptr;
  const Elf64_Shdr* section_headers_ = nullptr;
  const char* section_names_ = nullptr;
  uint64_t section_names_size_ = 0;

  const Elf64_Sym* dynamic_symbols_ = nullptr;
  uint64_t dynamic_symbol_count_ = 0;
  const char* dynamic_strings_ = nullptr;
  uint64_t dynamic_strings_size_ = 0;
  const Elf64_Sym* symbol_table_ = nullptr;
  uint32_t symbol_count_ = 0;
  const char* string_table_ = nullptr;
  uint64_t string_table_size_ = 0;
  const uint8_t* debug_data_ = nullptr;
  uint32_t debug_data_size_ = 0;
  bool debug_data_opened_ = false;
  std::unique_ptr<ElfReader> debug_reader_;  // null when there is none or it did not decode

  const uint16_t* versions_ = nullptr;  // .gnu.version, one entry per dynamic symbol
  uint64_t version_count_ = 0;

  uint32_t sysv_bucket_count_ = 0;
  uint32_t sysv_chain_count_ = 0;
  const uint32_t* sysv_buckets_ = nullptr;
  const uint32_t* sysv_chains_ = nullptr;
  bool sysv_hash_present_ = false;

  uint32_t gnu_bucket_count_ = 0;
  uint32_t gnu_first_symbol_ = 0;
  uint32_t gnu_bloom_mask_ = 0;
  uint32_t gnu_bloom_shift_ = 0;
  const uint64_t* gnu_bloom_ = nullptr;
  const uint32_t* gnu_buckets_ = nullptr;
  const uint32_t* gnu_chains_ = nullptr;  // entry 0 belongs to symbol gnu_first_symbol_
  uint64_t gnu_chain_count_ = 0;
  bool gnu_hash_present_ = false;
};

}  // namespace tarvo::linker
