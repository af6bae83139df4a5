// Builds small 64-bit ELF images in memory, with exactly the sections a reader test needs,
// so that each case can show one fault: wrong hash table consulted, a bad offset, a
// truncated compressed section.
#pragma once

#include <elf.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tarvo::testing {

struct SymbolDef {
  std::string name;
  uint64_t value;
  unsigned char type = STT_FUNC;
  uint16_t section = 1;  // SHN_UNDEF (0) for an undefined entry
  // .gnu.version entry of a dynamic symbol: 1 unversioned, 2 and up a version, with
  // kHiddenVersion set for a non-default one (name@VERSION rather than name@@VERSION).
  uint16_t version = 1;
};
constexpr uint16_t kHiddenVersion = 0x8000;

struct ElfLayout {
  std::vector<SymbolDef> dynamic;  // .dynsym after the null entry
  std::vector<SymbolDef> full;     // .symtab after the null entry
  bool gnu_hash = true;
  bool sysv_hash = false;
  // First .dynsym index the GNU table covers (1: all); the SysV table covers all.
  uint32_t gnu_first_hashed = 1;
  bool gnu_bloom_empty = false;
  uint32_t gnu_bloom_shift = 6;
  std::string debug_data;  // contents of .gnu_debugdata, when not empty
};

std::string BuildElf(const ElfLayout& layout);

// The header of the section called `name` inside an image made by BuildElf, for editing.
Elf64_Shdr* SectionHeader(std::string& image, const char* name);
Elf64_Ehdr* ElfHeader(std::string& image);

struct XzOptions {
  uint32_t preset = 6;
  // When not 0, the dictionary size the stream declares (the data is compressed with the
  // preset's own dictionary, which a decoder with a larger one decodes the same way).
  uint32_t declared_dictionary = 0;
};

// XZ-compresses `data` as the xz tool does (CRC64 check).
std::string XzCompress(const std::string& data, const XzOptions& options = {});

// An XZ stream of `size` zero bytes, built from one compressed MiB repeated (compressing tens of
// MiB takes seconds, and longer under an emulator).
std::string XzZeros(uint64_t size);

}  // namespace tarvo::testing
