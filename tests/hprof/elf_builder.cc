#include "elf_builder.h"

#include <lzma.h>
#include <string.h>

#include <gtest/gtest.h>

namespace tarvo::testing {
namespace {

uint32_t GnuHashOf(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

class StringTable {
 public:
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
  uint32_t first = layout.gnu_first_hashed;
  const uint32_t shift = 6;
  uint64_t bloom = 0;
  std::vector<uint32_t> chain;
  for (uint32_t i = first; i < count; i++) {
    uint32_t h = GnuHashOf(layout.dynamic[i - 1].name);
    bloom |= (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((h >> shift) % 64));
    chain.push_back((h & ~1u) | (i + 1 == count ? 1u : 0u));
  }
  if (layout.gnu_bloom_empty) bloom = 0;
  std::vector<uint32_t> words = {1, first, 1, shift};
  words.push_back(static_cast<uint32_t>(bloom));
  words.push_back(static_cast<uint32_t>(bloom >> 32));
  words.push_back(chain.empty() ? 0 : first);
  words.insert(words.end(), chain.begin(), chain.end());
  return Bytes(words);
}

// One bucket; every symbol chained to the next.
std::string SysvHashTable(const ElfLayout& layout) {
  uint32_t count = static_cast<uint32_t>(layout.dynamic.size()) + 1;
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
  sections.push_back({".text", SHT_PROGBITS, std::string(16, '\xc3')});
  if (!layout.dynamic.empty()) {
    StringTable dynstr;
    sections.push_back({".dynsym", SHT_DYNSYM, SymbolTable(layout.dynamic, &dynstr), sizeof(Elf64_Sym)});
    sections.push_back({".dynstr", SHT_STRTAB, dynstr.data()});
    if (layout.gnu_hash) sections.push_back({".gnu.hash", SHT_GNU_HASH, GnuHashTable(layout)});
    if (layout.sysv_hash) sections.push_back({".hash", SHT_HASH, SysvHashTable(layout), 4});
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

Elf64_Shdr* SectionHeader(std::string& image, const char* name) {
  Elf64_Ehdr* eh = ElfHeader(image);
  auto* headers = reinterpret_cast<Elf64_Shdr*>(&image[eh->e_shoff]);
  const char* names = &image[headers[eh->e_shstrndx].sh_offset];
  for (int i = 0; i < eh->e_shnum; i++)
    if (strcmp(names + headers[i].sh_name, name) == 0) return &headers[i];
  ADD_FAILURE() << "no section " << name;
  return &headers[0];
}

std::string XzCompress(const std::string& data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  size_t written = 0;
  lzma_ret result = lzma_easy_buffer_encode(
      6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
      reinterpret_cast<uint8_t*>(&out[0]), &written, out.size());
  EXPECT_EQ(result, LZMA_OK);
  out.resize(written);
  return out;
}

}  // namespace tarvo::testing
