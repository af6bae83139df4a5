/*
 * Indexes an ELF image once and then answers symbol searches from that index. Init checks the file
 * header, the section headers and the section name table in that order, since each step reads
 * through the one before, and then files the sections it recognises into the fields. Those fields
 * point into the image instead of copying it, so image_ must live as long as the reader.
 * LookupSymbol tries one dynamic hash table, then the full symbol table, then a second reader
 * built over the decompressed debug data.
 */
#include "elf_reader.h"

#include <string.h>

#include <new>
#include <utility>

#include "checked_range.h"
#include "xz_decoder.h"

namespace tarvo::linker {
namespace {

constexpr uint32_t kElfMagic = 0x464c457f;  // "\177ELF" read as a little-endian word

constexpr uint16_t kHiddenVersion = 0x8000;  // VERSYM_HIDDEN: name@VERSION, not the default

// A null `actual` stands for a name whose offset lay outside its string table and matches nothing;
// `wanted` must not be null.
bool NameIs(const char* actual, const char* wanted) {
  return actual != nullptr && strcmp(actual, wanted) == 0;
}

// A symbol whose value is an address in this library: a defined function or object. An IFUNC
// symbol's value is its resolver, a TLS symbol's an offset, an undefined one's not ours.
bool IsDefinedAddress(const Elf64_Sym& symbol) {
  int type = ELF64_ST_TYPE(symbol.st_info);
  return (type == STT_FUNC || type == STT_OBJECT) && symbol.st_shndx != SHN_UNDEF;
}

}  // namespace

// An invalid image is dropped here, so image_ is either null or usable, and Init fails on null
// through IsValidElf.
ElfReader::ElfReader(const std::shared_ptr<ElfWrapper>& image) {
  if (image && image->IsValid()) image_ = image;
}

ElfReader::~ElfReader() = default;

bool ElfReader::IsValidElf() {
  if (!image_ || !RangeFits(0, 1, sizeof(uint32_t), image_->size())) return false;
  uint32_t magic;
  memcpy(&magic, image_->data(), sizeof magic);
  return magic == kElfMagic;
}

// An offset equal to the image size is accepted, so this tests a position, not that a byte can be
// read there.
bool ElfReader::IsValidRange(long offset) {
  return image_ && offset >= 0 && static_cast<uint64_t>(offset) <= image_->size();
}

// Sections are told apart partly by name, so the name table must be in place before ReadSections
// runs. An unusable individual section does not fail Init; its table stays absent and the searches
// skip it.
bool ElfReader::Init() {
  if (!(ReadElfHeader() && ReadSectionHeaders() && ReadSectionNames())) return false;
  ReadSections();
  return true;
}

bool ElfReader::ReadElfHeader() {
  if (!IsValidElf() || !RangeFits(0, 1, sizeof(Elf64_Ehdr), image_->size())) return false;
  header_ = reinterpret_cast<const Elf64_Ehdr*>(image_->data());
  return header_->e_ehsize <= image_->size();
}

bool ElfReader::ReadSectionHeaders() {
  // The headers are indexed as an array of Elf64_Shdr, so the entry size in the file must match
  // the struct exactly and the offset must suit its alignment.
  if (header_->e_shentsize != sizeof(Elf64_Shdr) ||
      !RangeFits(header_->e_shoff, header_->e_shnum, sizeof(Elf64_Shdr), image_->size(),
                 alignof(Elf64_Shdr))) {
    section_headers_ = nullptr;
    return false;
  }
  section_headers_ = reinterpret_cast<const Elf64_Shdr*>(image_->data() + header_->e_shoff);
  return true;
}

bool ElfReader::ReadSectionNames() {
  // Checked before the index is used; with no section headers at all, every index fails here.
  if (header_->e_shstrndx >= header_->e_shnum) return false;
  const Elf64_Shdr& names = section_headers_[header_->e_shstrndx];
  if (!RangeFits(names.sh_offset, names.sh_size, 1, image_->size())) return false;
  const char* table = reinterpret_cast<const char*>(image_->data() + names.sh_offset);
  if (!IsStringTable(table, names.sh_size)) return false;
  section_names_ = table;
  section_names_size_ = names.sh_size;
  return true;
}

void ElfReader::ReadSections() {
  for (uint32_t i = 0; i < header_->e_shnum; i++) {
    // An empty section has no bytes to point at, and skipping it leaves its fields at their absent
    // values.
    if (section_headers_[i].sh_size != 0) ReadSection(section_headers_[i]);
  }
}

const uint8_t* ElfReader::SectionData(const Elf64_Shdr& section, uint64_t alignment) const {
  if (!RangeFits(section.sh_offset, section.sh_size, 1, image_->size(), alignment)) return nullptr;
  return image_->data() + section.sh_offset;
}

const char* ElfReader::SectionName(const Elf64_Shdr& section) const {
  return StringAt(section_names_, section_names_size_, section.sh_name);
}

void ElfReader::ReadSection(const Elf64_Shdr& section) {
  const char* name = SectionName(section);
  switch (section.sh_type) {
    case SHT_PROGBITS:
      // The size is kept in 32 bits, so a larger section is treated as absent instead of being
      // truncated.
      if (NameIs(name, ".gnu_debugdata") && section.sh_size <= UINT32_MAX) {
        debug_data_ = SectionData(section, 1);
        debug_data_size_ = debug_data_ ? static_cast<uint32_t>(section.sh_size) : 0;
      }
      break;
    case SHT_SYMTAB:
      symbol_table_ = reinterpret_cast<const Elf64_Sym*>(SectionData(section, alignof(Elf64_Sym)));
      // A foreign entry size or a count beyond 32 bits gives zero symbols. For example, 240 bytes
      // of 24-byte entries give 10.
      symbol_count_ = symbol_table_ && section.sh_entsize == sizeof(Elf64_Sym) &&
                              section.sh_size / sizeof(Elf64_Sym) <= UINT32_MAX
                          ? static_cast<uint32_t>(section.sh_size / sizeof(Elf64_Sym))
                          : 0;
      // Clears the pointer along with the count, so that LookupInSymbolTable needs only the null
      // test to see that the table is absent.
      if (symbol_count_ == 0) symbol_table_ = nullptr;
      break;
    case SHT_STRTAB: {
      // A table without its final NUL counts as absent.
      const char* table = reinterpret_cast<const char*>(SectionData(section, 1));
      if (!IsStringTable(table, section.sh_size)) break;
      if (NameIs(name, ".dynstr")) {
        dynamic_strings_ = table;
        dynamic_strings_size_ = section.sh_size;
      } else if (NameIs(name, ".strtab")) {
        string_table_ = table;
        string_table_size_ = section.sh_size;
      }
      break;
    }
    case SHT_GNU_versym:
      ReadVersions(section);
      break;
    case SHT_HASH:
      BuildHash(reinterpret_cast<const uint32_t*>(SectionData(section, alignof(uint32_t))),
                section.sh_size);
      break;
    case SHT_DYNSYM:
      dynamic_symbols_ = reinterpret_cast<const Elf64_Sym*>(SectionData(section, alignof(Elf64_Sym)));
      dynamic_symbol_count_ = dynamic_symbols_ ? section.sh_size / sizeof(Elf64_Sym) : 0;
      break;
    default:
      // The GNU hash section is recognised by name, not by type. It is asked for at 8-byte
      // alignment because its bloom filter is read as 64-bit words.
      if (NameIs(name, ".gnu.hash"))
        BuildGnuHash(reinterpret_cast<const uint32_t*>(SectionData(section, alignof(uint64_t))),
                     section.sh_size);
      break;
  }
}

void ElfReader::ReadVersions(const Elf64_Shdr& section) {
  versions_ = reinterpret_cast<const uint16_t*>(SectionData(section, alignof(uint16_t)));
  version_count_ = versions_ ? section.sh_size / sizeof(uint16_t) : 0;
}

// The layout is two count words, the buckets, then the chains. With 3 buckets and 5 chains the
// table needs 10 words, or 40 bytes, with buckets at word 2 and chains at word 5.
void ElfReader::BuildHash(const uint32_t* table, uint64_t size) {
  if (table == nullptr || !RangeFits(0, 2, sizeof(uint32_t), size)) return;
  uint32_t buckets = table[0], chains = table[1];
  // Zero buckets would make the lookup divide by zero. The sum starts from a 64-bit 2, so two
  // large 32-bit counts cannot wrap to a small total.
  if (buckets == 0 || !RangeFits(0, uint64_t{2} + buckets + chains, sizeof(uint32_t), size)) return;
  sysv_bucket_count_ = buckets;
  sysv_chain_count_ = chains;
  sysv_buckets_ = table + 2;
  sysv_chains_ = sysv_buckets_ + buckets;
  sysv_hash_present_ = true;
}

void ElfReader::BuildGnuHash(const uint32_t* table, uint64_t size) {
  if (table == nullptr || !RangeFits(0, 4, sizeof(uint32_t), size)) return;
  uint32_t buckets = table[0], first_symbol = table[1], bloom_size = table[2], shift = table[3];
  uint64_t header = 4 * sizeof(uint32_t);
  // The bloom filter's second bit is hash >> shift, which a 32-bit hash cannot give for a
  // shift of 32 or more.
  if (buckets == 0 || bloom_size == 0 || shift >= 32 ||
      !RangeFits(header, bloom_size, sizeof(uint64_t), size))
    return;
  // With 2 bloom words and 3 buckets, the buckets start at byte 16 + 16 = 32 and the chains at 32
  // + 12 = 44. The table does not state its chain length, so whatever remains is taken: a 64-byte
  // table has (64 - 44) / 4 = 5 entries.
  uint64_t buckets_offset = header + uint64_t{bloom_size} * sizeof(uint64_t);
  if (!RangeFits(buckets_offset, buckets, sizeof(uint32_t), size)) return;
  uint64_t chains_offset = buckets_offset + uint64_t{buckets} * sizeof(uint32_t);
  gnu_bucket_count_ = buckets;
  gnu_first_symbol_ = first_symbol;
  gnu_bloom_mask_ = bloom_size - 1;
  gnu_bloom_shift_ = shift;
  gnu_bloom_ = reinterpret_cast<const uint64_t*>(table + 4);
  gnu_buckets_ = table + buckets_offset / sizeof(uint32_t);
  gnu_chains_ = table + chains_offset / sizeof(uint32_t);
  gnu_chain_count_ = (size - chains_offset) / sizeof(uint32_t);
  // Set last, once every field is filled in; a table rejected above leaves the flag as it was.
  gnu_hash_present_ = true;
}

uint32_t ElfReader::ElfHash::Hash(const unsigned char* name) {
  uint32_t h = 0;
  for (; *name != 0; name++) {
    h = (h << 4) + *name;
    // The top four bits are folded into bits 4 to 7 and then cleared, so the hash stays below
    // 2^28. Short names never reach them: "ab" gives 0x61 * 16 + 0x62 = 0x672.
    uint32_t g = h & 0xf0000000;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t ElfReader::GnuHash::Hash(const unsigned char* name) {
  // Unsigned 32-bit wrap-around is part of this hash. "a" gives 5381 * 33 + 97 = 177670.
  uint32_t h = 5381;
  for (; *name != 0; name++) h = h * 33 + *name;
  return h;
}

bool ElfReader::DynamicSymbolIs(uint32_t index, const char* name) const {
  // The index comes from a hash table in the file, so it is checked against the symbol table
  // before use.
  if (index >= dynamic_symbol_count_) return false;
  const Elf64_Sym& symbol = dynamic_symbols_[index];
  // Without a version table every symbol is in its only version.
  if (versions_ != nullptr && index < version_count_ && (versions_[index] & kHiddenVersion) != 0)
    return false;
  return IsDefinedAddress(symbol) &&
         NameIs(StringAt(dynamic_strings_, dynamic_strings_size_, symbol.st_name), name);
}

uint64_t ElfReader::LookupByGnuHash(const char* name) {
  if (!gnu_hash_present_ || dynamic_symbols_ == nullptr || dynamic_strings_ == nullptr) return 0;
  uint32_t h = GnuHash::Hash(reinterpret_cast<const unsigned char*>(name));
  // The mask is one less than the word count, so the index cannot leave the filter. For hash
  // 177670, h / 64 is 2776 before masking and the first bit is 6; with a shift of 6 the second bit
  // is 2776 % 64 = 24.
  uint64_t word = gnu_bloom_[(h / 64) & gnu_bloom_mask_];
  // Either bit clear proves the name absent and saves the chain walk; both set only means it may
  // be there.
  if (((word >> (h % 64)) & (word >> ((h >> gnu_bloom_shift_) % 64)) & 1) == 0) return 0;
  uint32_t n = gnu_buckets_[h % gnu_bucket_count_];
  if (n == 0) return 0;
  // Chains run until an entry with bit 0 set; a chain that leaves its table or the
  // symbol table ends the search.
  for (; n >= gnu_first_symbol_ && n - gnu_first_symbol_ < gnu_chain_count_; n++) {
    uint32_t c = gnu_chains_[n - gnu_first_symbol_];
    // Bit 0 of a chain entry marks the end of the chain, so it is left out of the hash comparison.
    // Equal hashes can belong to different names, hence the check of the symbol itself.
    if ((c | 1) == (h | 1) && DynamicSymbolIs(n, name)) return dynamic_symbols_[n].st_value;
    if ((c & 1) != 0) break;
  }
  return 0;
}

uint64_t ElfReader::LookupByElfHash(const char* name) {
  if (!sysv_hash_present_ || dynamic_symbols_ == nullptr || dynamic_strings_ == nullptr) return 0;
  uint32_t h = ElfHash::Hash(reinterpret_cast<const unsigned char*>(name));
  // Buckets and chains both hold symbol indices, and index 0 ends a chain.
  uint32_t n = sysv_buckets_[h % sysv_bucket_count_];
  // At most one visit per chain entry, so a cyclic chain cannot hold the search.
  for (uint32_t steps = 0; n != 0 && n < sysv_chain_count_ && steps < sysv_chain_count_; steps++) {
    if (DynamicSymbolIs(n, name)) return dynamic_symbols_[n].st_value;
    n = sysv_chains_[n];
  }
  return 0;
}

void* ElfReader::LookupSymbol(const char* name, unsigned long long load_bias, bool dynamic_only) {
  if (name == nullptr) return nullptr;
  // The SysV table is a fallback for a library without a usable GNU table, not a second try after
  // a miss. A value of 0 means not found.
  uint64_t value = gnu_hash_present_ ? LookupByGnuHash(name) : LookupByElfHash(name);
  if (value != 0) return reinterpret_cast<void*>(load_bias + value);
  if (dynamic_only) return nullptr;
  if (void* found = LookupInSymbolTable(name, load_bias)) return found;
  return LookupInDebugData(name, load_bias);
}

// A linear scan over the full table, which also covers local symbols that the dynamic table lacks;
// the first defined match wins.
void* ElfReader::LookupInSymbolTable(const char* name, unsigned long long load_bias) const {
  if (symbol_table_ == nullptr || string_table_ == nullptr) return nullptr;
  for (uint32_t i = 0; i < symbol_count_; i++) {
    const Elf64_Sym& symbol = symbol_table_[i];
    if (!IsDefinedAddress(symbol)) continue;
    if (NameIs(StringAt(string_table_, string_table_size_, symbol.st_name), name))
      return reinterpret_cast<void*>(load_bias + symbol.st_value);
  }
  return nullptr;
}

void* ElfReader::LookupInDebugData(const char* name, unsigned long long load_bias) {
  if (!debug_data_opened_) {
    // Set before the attempt, so a failed decompression is not repeated by later searches.
    debug_data_opened_ = true;
    debug_reader_ = OpenDebugData();
  }
  // The embedded file describes this same library, with the same link-time addresses.
  return debug_reader_ ? debug_reader_->LookupSymbol(name, load_bias, false) : nullptr;
}

std::unique_ptr<ElfReader> ElfReader::OpenDebugData() const {
  ByteBuffer decoded;
  if (debug_data_ == nullptr || debug_data_size_ == 0 ||
      !DecompressXz(debug_data_, debug_data_size_, decoded))
    return nullptr;
  // The decoded bytes move into the wrapper, and the new reader shares its ownership, which keeps
  // them alive for the tables that point into them. Any failure from here on frees everything and
  // returns null.
  std::shared_ptr<ElfWrapper> embedded(new (std::nothrow) MemoryElfWrapper(std::move(decoded)));
  if (!embedded) return nullptr;
  std::unique_ptr<ElfReader> reader(new (std::nothrow) ElfReader(embedded));
  if (!reader || !reader->Init()) return nullptr;
  reader->debug_data_opened_ = true;  // one level only: debug data inside debug data is not followed
  return reader;
}

// Decodes afresh on each call, independently of debug_reader_, and leaves `out` untouched on
// failure.
bool ElfReader::DecGnuDebugdata(std::string& out) {
  ByteBuffer decoded;
  if (debug_data_ == nullptr || debug_data_size_ == 0 ||
      !DecompressXz(debug_data_, debug_data_size_, decoded))
    return false;
  out.assign(reinterpret_cast<const char*>(decoded.data()), decoded.size());
  return true;
}

}  // namespace tarvo::linker
