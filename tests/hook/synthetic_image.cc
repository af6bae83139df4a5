/*
 * Builds a small 64-bit ELF shared-library image inside a private mapping of a zero-filled
 * temporary file, so code that parses or hooks loaded libraries can be run against a chosen
 * layout. The constructor maps the file, then passes a Writer over the mapping to one helper per
 * table. The helpers share nothing but the fixed offsets and the symbol order, imports before
 * definitions, which the hash tables and relocation indices must agree on. Bytes no helper writes
 * stay zero, and the tables rely on that.
 */
#include "synthetic_image.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hook_testing {
namespace {

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "a" gives 5381 * 33 + 97 = 177670. The
// bytes are read as unsigned so that those above 0x7f are not sign-extended.
uint32_t gnu_hash_of(const std::string& name) {
  uint32_t h = 5381;
  for (unsigned char c : name) h = h * 33 + c;
  return h;
}

// Copies of a Writer share the same base. Nothing checks bounds, so callers must keep each table
// inside its region.
struct Writer {
  uint8_t* base;
  template <typename T>
  void put(size_t offset, const T& value) { memcpy(base + offset, &value, sizeof value); }
};

// Entry 0 is left zeroed as the null symbol. The names must fit in 1024 bytes and the table in 42
// entries, null included, before the next region begins.
void write_symbols(Writer w, const SyntheticLayout& layout) {
  size_t str = SyntheticImage::kStrtab + 1;  // offset 0 is the empty name
  size_t index = 1;
  auto add = [&](const std::string& name, bool defined) {
    Elf64_Sym sym = {};
    sym.st_name = static_cast<uint32_t>(str - SyntheticImage::kStrtab);
    sym.st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    sym.st_shndx = defined ? 1 : SHN_UNDEF;
    // The value follows the index, so definitions are distinguishable: index 2 gets 0x200.
    sym.st_value = defined ? 0x100 * index : 0;
    memcpy(w.base + str, name.c_str(), name.size() + 1);
    str += name.size() + 1;
    w.put(SyntheticImage::kSymtab + index * sizeof(Elf64_Sym), sym);
    index++;
  };
  for (const auto& name : layout.imports) add(name, false);
  for (const auto& name : layout.defined) add(name, true);
}

// A single bucket chains all symbols in index order, so no name needs hashing. With 3 symbols the
// bucket holds 1 and the chain is 0, 2, 0.
void write_sysv_hash(Writer w, uint32_t symbols) {
  size_t at = SyntheticImage::kSysvHash;
  w.put<uint32_t>(at, 1);
  w.put<uint32_t>(at + 4, symbols);
  w.put<uint32_t>(at + 8, symbols > 1 ? 1 : 0);
  for (uint32_t i = 0; i < symbols; i++)
    w.put<uint32_t>(at + 12 + 4 * i, i >= 1 && i + 1 < symbols ? i + 1 : 0);
}

void write_gnu_hash(Writer w, const SyntheticLayout& layout) {
  size_t at = SyntheticImage::kGnuHash;
  // This table covers just the definitions, which is why they must form the tail of the symbol
  // table.
  uint32_t sym_offset = static_cast<uint32_t>(1 + layout.imports.size());
  w.put<uint32_t>(at, 1);             // buckets
  w.put<uint32_t>(at + 4, sym_offset);
  w.put<uint32_t>(at + 8, 1);         // bloom words
  w.put<uint32_t>(at + 12, 6);        // bloom shift
  uint64_t bloom = 0;
  for (const auto& name : layout.defined) {
    uint32_t h = gnu_hash_of(name);
    bloom |= uint64_t{1} << (h % 64);
    // The shift by 6 must match the bloom shift stored above. For "a" (177670) the two bits are 6
    // and 24.
    bloom |= uint64_t{1} << ((h >> 6) % 64);
  }
  w.put<uint64_t>(at + 16, bloom);
  w.put<uint32_t>(at + 24, layout.defined.empty() ? 0 : sym_offset);
  for (size_t i = 0; i < layout.defined.size(); i++) {
    // The low bit of a chain word marks the end of the chain, so it is cleared here and set on the
    // last entry: a lone "a" is stored as 177671.
    uint32_t h = gnu_hash_of(layout.defined[i]) & ~1u;
    if (i + 1 == layout.defined.size()) h |= 1;
    w.put<uint32_t>(at + 28 + 4 * i, h);
  }
}

void write_relocs(Writer w, size_t at, const std::vector<SyntheticLayout::Reloc>& relocs, bool rela) {
  for (const auto& r : relocs) {
    uint64_t info = ELF64_R_INFO(r.symbol, r.type);
    if (rela) {
      // The target is an offset from the image start; slot 3 gives 6144 + 24 = 6168.
      Elf64_Rela entry = {SyntheticImage::slot_offset(r.slot), info, 0};
      w.put(at, entry);
      at += sizeof entry;
    } else {
      Elf64_Rel entry = {SyntheticImage::slot_offset(r.slot), info};
      w.put(at, entry);
      at += sizeof entry;
    }
  }
}

void write_dynamic(Writer w, const SyntheticLayout& layout) {
  std::vector<Elf64_Dyn> dyn;
  auto tag = [&](int64_t t, uint64_t v) { dyn.push_back(Elf64_Dyn{t, {v}}); };
  using Hash = SyntheticLayout::Hash;
  // Tag order matters to a case, since a reader may keep whichever hash table it meets first or
  // last.
  bool gnu_first = layout.hash == Hash::kGnu || layout.hash == Hash::kGnuThenSysv;
  if (layout.hash != Hash::kSysv && gnu_first) tag(DT_GNU_HASH, SyntheticImage::kGnuHash);
  if (layout.hash != Hash::kGnu) tag(DT_HASH, SyntheticImage::kSysvHash);
  if (layout.hash == Hash::kSysvThenGnu) tag(DT_GNU_HASH, SyntheticImage::kGnuHash);
  tag(DT_STRTAB, SyntheticImage::kStrtab);
  tag(DT_SYMTAB, SyntheticImage::kSymtab);
  size_t entry = layout.rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  if (!layout.plt.empty()) {
    tag(DT_JMPREL, SyntheticImage::kPltRel);
    // Sizes are in bytes, not entries: two Elf64_Rela entries give 48.
    tag(DT_PLTRELSZ, layout.plt.size() * entry);
  }
  if (layout.pltrel_tag) tag(DT_PLTREL, layout.rela ? DT_RELA : DT_REL);
  if (!layout.dyn.empty()) {
    tag(layout.rela ? DT_RELA : DT_REL, SyntheticImage::kDynRel);
    tag(layout.rela ? DT_RELASZ : DT_RELSZ, layout.dyn.size() * entry);
  }
  if (!layout.android.empty()) {
    tag(layout.rela ? 0x60000011 : 0x6000000F, SyntheticImage::kAndroid);
    tag(layout.rela ? 0x60000012 : 0x60000010, layout.android.size());
  }
  tag(DT_NULL, 0);
  for (size_t i = 0; i < dyn.size(); i++) w.put(SyntheticImage::kDynamic + i * sizeof(Elf64_Dyn), dyn[i]);

  Elf64_Phdr dynamic = {};
  dynamic.p_type = PT_DYNAMIC;
  dynamic.p_flags = PF_R | PF_W;
  dynamic.p_vaddr = SyntheticImage::kDynamic;
  dynamic.p_memsz = dyn.size() * sizeof(Elf64_Dyn);
  // Fills the second program header; write_headers fills the first.
  w.put(SyntheticImage::kPhdr + sizeof(Elf64_Phdr), dynamic);
}

void write_headers(Writer w) {
  Elf64_Ehdr ehdr = {};
  memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_DYN;
#if defined(__aarch64__)
  ehdr.e_machine = EM_AARCH64;
#else
  ehdr.e_machine = EM_X86_64;
#endif
  ehdr.e_version = EV_CURRENT;
  ehdr.e_phoff = SyntheticImage::kPhdr;
  ehdr.e_phentsize = sizeof(Elf64_Phdr);
  ehdr.e_phnum = 2;
  ehdr.e_ehsize = sizeof ehdr;
  w.put(0, ehdr);
  Elf64_Phdr load = {};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R | PF_W;
  // p_vaddr stays 0, which makes the load bias equal to the mapping's start. The guard page is
  // outside the segment.
  load.p_memsz = load.p_filesz = SyntheticImage::kSize;
  load.p_align = 4096;
  w.put(SyntheticImage::kPhdr, load);
}

}  // namespace

SyntheticImage::SyntheticImage(const SyntheticLayout& layout) {
  path_ = dir_.file("libsynthetic.so");
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  mapped_ = kSize + page;
  std::vector<uint8_t> zeros(mapped_, 0);
  tarvo::testing::write_file(path_, std::string(zeros.begin(), zeros.end()));
  int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  void* mapping = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  close(fd);
  EXPECT_NE(mapping, MAP_FAILED);
  base_ = static_cast<uint8_t*>(mapping);
  mprotect(base_ + kSize, page, PROT_NONE);

  Writer w{base_};
  write_headers(w);
  write_symbols(w, layout);
  uint32_t symbols = static_cast<uint32_t>(1 + layout.imports.size() + layout.defined.size());
  write_sysv_hash(w, symbols);
  write_gnu_hash(w, layout);
  write_relocs(w, kPltRel, layout.plt, layout.rela);
  write_relocs(w, kDynRel, layout.dyn, layout.rela);
  if (!layout.android.empty()) memcpy(base_ + kAndroid, layout.android.data(), layout.android.size());
  // These go in after the packed stream, which therefore has 512 bytes before it would reach the
  // slots.
  for (size_t i = 0; i < 64; i++) *slot(i) = initial(i);
  write_dynamic(w, layout);
}

SyntheticImage::~SyntheticImage() {
  if (base_ != nullptr) munmap(base_, mapped_);
}

// Appends seven bits at a time, low bits first. It stops once the rest is pure sign and bit 0x40
// of the last byte agrees: 64 becomes 0xC0 0x00, because 0x40 alone would decode as -64, while -1
// is just 0x7F.
void append_sleb(std::vector<uint8_t>* out, int64_t value) {
  bool more = true;
  while (more) {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    more = !((value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0));
    out->push_back(more ? (byte | 0x80) : byte);
  }
}

}  // namespace hook_testing
