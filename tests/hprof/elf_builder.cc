/*
 * Lays out ELF images in strings and makes the XZ streams that can go inside them. BuildElf
 * renders each table as a section's data, then places the sections one after another and writes
 * their headers at the end, when the offsets are known. A StringTable ties names to symbols and
 * must have received the names before its data is copied. SectionHeader and ElfHeader give
 * pointers into a finished image so that a test can edit it. XzCompress encodes given data, while
 * XzZeros puts a stream together from its parts.
 */
#include "elf_builder.h"

#include <lzma.h>
#include <stdlib.h>
#include <string.h>

#include <gtest/gtest.h>

namespace tarvo::testing {
namespace {

// The GNU hash, h * 33 + c modulo 2^32, so "a" gives 5381 * 33 + 97 = 177670. Bytes are read as
// unsigned, or those above 0x7f would count as negative where char is signed.
uint32_t GnuHashOf(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

class StringTable {
 public:
  // Offset 0 is the empty name, which the null symbol uses. After it, Add("ab") returns 1 and the
  // next Add returns 4; equal texts are stored twice.
  StringTable() : data_(1, '\0') {}
  uint32_t Add(const std::string& text) {
    uint32_t at = static_cast<uint32_t>(data_.size());
    data_ += text;
    data_ += '\0';
    return at;
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

template <typename T>
std::string Bytes(const std::vector<T>& items) {
  return std::string(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
}

std::string SymbolTable(const std::vector<SymbolDef>& symbols, StringTable* names) {
  // Index 0 is the null symbol, so symbols[i] ends up at index i + 1; the hash and version tables
  // count the same way.
  std::vector<Elf64_Sym> table(1, Elf64_Sym{});
  for (const SymbolDef& s : symbols) {
    Elf64_Sym sym{};
    sym.st_name = names->Add(s.name);
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, s.type);
    sym.st_shndx = s.section;
    sym.st_value = s.value;
    table.push_back(sym);
  }
  return Bytes(table);
}

// One bucket, one bloom word; the chain runs over the hashed symbols in table order.
std::string GnuHashTable(const ElfLayout& layout) {
  uint32_t count = static_cast<uint32_t>(layout.dynamic.size()) + 1;
  // Must be at least 1, because the loop reads dynamic[i - 1]. When it equals count, nothing is
  // hashed: the chain stays empty and the bucket is 0.
  uint32_t first = layout.gnu_first_hashed;
  const uint32_t shift = layout.gnu_bloom_shift;
  uint64_t bloom = 0;
  std::vector<uint32_t> chain;
  for (uint32_t i = first; i < count; i++) {
    uint32_t h = GnuHashOf(layout.dynamic[i - 1].name);
    // Shifting a 32-bit value by 32 or more is undefined, so such a shift counts as 0 here, while
    // the table still states the shift asked for.
    bloom |= (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((shift < 32 ? h >> shift : 0) % 64));
    // The low bit marks the chain's end and is not part of the stored hash: 0x1235 is stored as
    // 0x1234, or as 0x1235 when it is last.
    chain.push_back((h & ~1u) | (i + 1 == count ? 1u : 0u));
  }
  if (layout.gnu_bloom_empty) bloom = 0;
  // Bucket count, first hashed index, bloom word count and shift; then the 64-bit bloom word, low
  // half first, so the bucket is word 6. Tests that damage the table rely on these positions.
  std::vector<uint32_t> words = {1, first, 1, shift};
  words.push_back(static_cast<uint32_t>(bloom));
  words.push_back(static_cast<uint32_t>(bloom >> 32));
  words.push_back(chain.empty() ? 0 : first);
  words.insert(words.end(), chain.begin(), chain.end());
  return Bytes(words);
}

std::string VersionTable(const std::vector<SymbolDef>& symbols) {
  std::vector<uint16_t> versions(1, 0);
  for (const SymbolDef& s : symbols) versions.push_back(s.version);
  return Bytes(versions);
}

bool AnyVersioned(const std::vector<SymbolDef>& symbols) {
  for (const SymbolDef& s : symbols)
    if (s.version != 1) return true;
  return false;
}

// One bucket; every symbol chained to the next.
std::string SysvHashTable(const ElfLayout& layout) {
  uint32_t count = static_cast<uint32_t>(layout.dynamic.size()) + 1;
  // Bucket count, chain length, the bucket, then chain[0]. Two symbols give {1, 3, 1, 0, 2, 0}:
  // the bucket leads to 1, 1 leads to 2, and 0 ends the walk.
  std::vector<uint32_t> words = {1, count, count > 1 ? 1u : 0u, 0};
  for (uint32_t i = 1; i < count; i++) words.push_back(i + 1 < count ? i + 1 : 0);
  return Bytes(words);
}

struct Section {
  std::string name;
  uint32_t type;
  std::string data;
  uint64_t entry_size = 0;
};

}  // namespace

std::string BuildElf(const ElfLayout& layout) {
  std::vector<Section> sections;
  // .text comes first and so has section index 1, the default of SymbolDef::section.
  sections.push_back({".text", SHT_PROGBITS, std::string(16, '\xc3')});
  if (!layout.dynamic.empty()) {
    StringTable dynstr;
    sections.push_back({".dynsym", SHT_DYNSYM, SymbolTable(layout.dynamic, &dynstr), sizeof(Elf64_Sym)});
    sections.push_back({".dynstr", SHT_STRTAB, dynstr.data()});
    if (layout.gnu_hash) sections.push_back({".gnu.hash", SHT_GNU_HASH, GnuHashTable(layout)});
    if (layout.sysv_hash) sections.push_back({".hash", SHT_HASH, SysvHashTable(layout), 4});
    if (AnyVersioned(layout.dynamic))
      sections.push_back({".gnu.version", SHT_GNU_versym, VersionTable(layout.dynamic), 2});
  }
  if (!layout.full.empty()) {
    StringTable strtab;
    sections.push_back({".symtab", SHT_SYMTAB, SymbolTable(layout.full, &strtab), sizeof(Elf64_Sym)});
    sections.push_back({".strtab", SHT_STRTAB, strtab.data()});
  }
  if (!layout.debug_data.empty()) sections.push_back({".gnu_debugdata", SHT_PROGBITS, layout.debug_data});
  StringTable shstrtab;
  std::vector<uint32_t> name_offsets;
  for (const Section& s : sections) name_offsets.push_back(shstrtab.Add(s.name));
  uint32_t shstrtab_name = shstrtab.Add(".shstrtab");
  sections.push_back({".shstrtab", SHT_STRTAB, shstrtab.data()});
  name_offsets.push_back(shstrtab_name);

  std::string image(sizeof(Elf64_Ehdr), '\0');
  std::vector<Elf64_Shdr> headers(1, Elf64_Shdr{});
  for (size_t i = 0; i < sections.size(); i++) {
    // Rounds up to a multiple of 8, the alignment of the structures inside: 81 becomes 88, 80
    // stays.
    image.resize((image.size() + 7) & ~size_t{7}, '\0');
    Elf64_Shdr h{};
    h.sh_name = name_offsets[i];
    h.sh_type = sections[i].type;
    h.sh_offset = image.size();
    h.sh_size = sections[i].data.size();
    h.sh_entsize = sections[i].entry_size;
    headers.push_back(h);
    image += sections[i].data;
  }
  image.resize((image.size() + 7) & ~size_t{7}, '\0');
  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_ehsize = sizeof(Elf64_Ehdr);
  eh.e_shoff = image.size();
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<uint16_t>(headers.size());
  eh.e_shstrndx = static_cast<uint16_t>(headers.size() - 1);
  memcpy(&image[0], &eh, sizeof eh);
  image += Bytes(headers);
  return image;
}

Elf64_Ehdr* ElfHeader(std::string& image) { return reinterpret_cast<Elf64_Ehdr*>(&image[0]); }

// The pointer leads into the string and dies when the image is resized. The search reads the image
// as it now is, so edits to e_shoff, e_shstrndx or .shstrtab belong after other lookups. A missing
// name fails the test but yields the null header, which a caller can still write to.
Elf64_Shdr* SectionHeader(std::string& image, const char* name) {
  Elf64_Ehdr* eh = ElfHeader(image);
  auto* headers = reinterpret_cast<Elf64_Shdr*>(&image[eh->e_shoff]);
  const char* names = &image[headers[eh->e_shstrndx].sh_offset];
  for (int i = 0; i < eh->e_shnum; i++)
    if (strcmp(names + headers[i].sh_name, name) == 0) return &headers[i];
  ADD_FAILURE() << "no section " << name;
  return &headers[0];
}

namespace {

// Rewrites the LZMA2 dictionary size in the header of the stream's one block and its CRC32;
// the header keeps its size (the dictionary size is one byte either way), so nothing moves.
void DeclareDictionary(std::string& stream, uint32_t dictionary) {
  auto* header = reinterpret_cast<uint8_t*>(&stream[LZMA_STREAM_HEADER_SIZE]);
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(header[0]);
  ASSERT_EQ(lzma_block_header_decode(&block, nullptr, header), LZMA_OK);
  ASSERT_EQ(filters[0].id, LZMA_FILTER_LZMA2);
  static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dictionary;
  // lzma_block_header_size overwrites header_size with the least that is needed, so the real size
  // is kept and put back. The stream's index records the block's size, and a header of another
  // length would contradict it.
  uint32_t size = block.header_size;
  ASSERT_EQ(lzma_block_header_size(&block), LZMA_OK);
  ASSERT_LE(block.header_size, size);
  block.header_size = size;  // the rest is padding
  ASSERT_EQ(lzma_block_header_encode(&block, header), LZMA_OK);
  // The decoder allocated the options with malloc, as no allocator was given.
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; i++) free(filters[i].options);
}

}  // namespace

std::string XzCompress(const std::string& data, const XzOptions& options) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  lzma_ret result = lzma_easy_buffer_encode(
      options.preset, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
      data.size(), reinterpret_cast<uint8_t*>(&out[0]), &written, out.size());
  EXPECT_EQ(result, LZMA_OK);
  out.resize(written);
  if (options.declared_dictionary != 0) DeclareDictionary(out, options.declared_dictionary);
  return out;
}

namespace {

// Raw LZMA2 data of `size` zeros without its end marker. It starts with a dictionary reset, so
// copies of it may follow one another.
std::string Lzma2Zeros(size_t size, lzma_filter* filters) {
  std::string zeros(size, '\0'), raw(size + 4096, '\0');
  size_t written = 0;
  EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(zeros.data()), size,
                                   reinterpret_cast<uint8_t*>(&raw[0]), &written, raw.size()),
            LZMA_OK);
  // The last byte is the end marker; XzZeros adds a single one after the last piece.
  raw.resize(written - 1);
  return raw;
}

std::string LittleEndian64(uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; i++) bytes += static_cast<char>(value >> (8 * i));
  return bytes;
}

}  // namespace

std::string XzZeros(uint64_t size) {
  const size_t piece = 1 << 20;
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 0);
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string body;
  std::string run = Lzma2Zeros(piece, filters);
  uint64_t crc = 0;
  std::string zeros(piece, '\0');
  for (uint64_t done = 0; done < size;) {
    // For 64 MiB + 1 this gives 64 full pieces, which reuse run, and one of a single byte, encoded
    // anew. The CRC carries on from piece to piece, so it covers the whole output.
    size_t n = size - done < piece ? static_cast<size_t>(size - done) : piece;
    body += n == piece ? run : Lzma2Zeros(n, filters);
    crc = lzma_crc64(reinterpret_cast<const uint8_t*>(zeros.data()), n, crc);
    done += n;
  }
  body += '\0';  // end of the LZMA2 data

  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_CRC64;
  block.filters = filters;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
  std::string header(block.header_size, '\0');
  EXPECT_EQ(lzma_block_header_encode(&block, reinterpret_cast<uint8_t*>(&header[0])), LZMA_OK);
  // Taken before the padding, which the index leaves out of this size; 8 is the CRC64 that follows
  // the data.
  uint64_t unpadded = header.size() + body.size() + 8;
  body.resize((body.size() + 3) & ~size_t{3}, '\0');

  lzma_index* index = lzma_index_init(nullptr);
  EXPECT_EQ(lzma_index_append(index, nullptr, unpadded, size), LZMA_OK);
  std::string index_bytes(lzma_index_size(index), '\0');
  size_t index_pos = 0;
  EXPECT_EQ(lzma_index_buffer_encode(index, reinterpret_cast<uint8_t*>(&index_bytes[0]), &index_pos,
                                     index_bytes.size()),
            LZMA_OK);
  lzma_index_end(index, nullptr);

  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_CRC64;
  flags.backward_size = index_bytes.size();
  std::string stream_header(LZMA_STREAM_HEADER_SIZE, '\0'), stream_footer(LZMA_STREAM_HEADER_SIZE, '\0');
  EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(&stream_header[0])), LZMA_OK);
  EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<uint8_t*>(&stream_footer[0])), LZMA_OK);
  return stream_header + header + body + LittleEndian64(crc) + index_bytes + stream_footer;
}

}  // namespace tarvo::testing
