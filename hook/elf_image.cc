// The dynamic data of a loaded library, read from its memory: its tables, its symbols, and
// whether the loader has relocated it yet. Writing the slots is slot_writer.cc's job.
//
// Bounds: the dynamic data of a loaded library lies in its loadable segments. Every table
// that is read here is therefore limited to the end of the PT_LOAD segment that holds its
// start (segment_limit); hash indices are checked against their tables, and names against
// the string table's segment, so a malformed table is reported as "not found" rather than
// read past. A segment that its program header claims but that is not mapped still faults;
// that is what the refresh engine's guarded sections are for.
#include "elf_image.h"

#include <link.h>
#include <string.h>

#include "arch.h"
#include "export.h"
#include "log.h"
#include "slot_writer.h"
#include "util.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vorlap.h"

namespace vorlap::elf {

size_t segment_limit(const vl_elf_image* self, uintptr_t addr) {
  if (self->phdr == nullptr || self->ehdr == 0) return 0;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(self->ehdr);
  for (uint16_t i = 0; i < ehdr->e_phnum; i++) {
    const Elf64_Phdr& ph = self->phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start, end;
    if (__builtin_add_overflow(self->bias_addr, ph.p_vaddr, &start)) continue;
    if (__builtin_add_overflow(start, ph.p_memsz, &end)) continue;
    if (addr >= start && addr < end) return end - addr;
  }
  return 0;
}

uint64_t image_slots(const vl_elf_image* self) {
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(self->ehdr);
  uintptr_t highest_end = self->base_addr;
  for (uint16_t i = 0; i < ehdr->e_phnum; i++) {
    const Elf64_Phdr& ph = self->phdr[i];
    uintptr_t start, end;
    if (ph.p_type != PT_LOAD || __builtin_add_overflow(self->bias_addr, ph.p_vaddr, &start) ||
        __builtin_add_overflow(start, ph.p_memsz, &end))
      continue;
    if (end > highest_end) highest_end = end;
  }
  return (highest_end - self->base_addr) / sizeof(void*);
}

void* slot_value(uintptr_t slot_addr) {
  void* value;
  memcpy(&value, reinterpret_cast<const void*>(slot_addr), sizeof value);
  return value;
}

Relocation relocation_at(uintptr_t entry, bool rela) {
  if (rela) {
    const auto* r = reinterpret_cast<const Elf64_Rela*>(entry);
    return {r->r_offset, r->r_info, static_cast<uint64_t>(r->r_addend)};
  }
  const auto* r = reinterpret_cast<const Elf64_Rel*>(entry);
  return {r->r_offset, r->r_info, 0};
}

namespace {

constexpr uint64_t kAndroidRel = 0x6000000F;
constexpr uint64_t kAndroidRelSize = 0x60000010;
constexpr uint64_t kAndroidRela = 0x60000011;
constexpr uint64_t kAndroidRelaSize = 0x60000012;
constexpr uint32_t kAndroidSignatureSize = 4;

uint32_t low32(uint64_t value) { return static_cast<uint32_t>(value); }

// --- bounds helpers ----------------------------------------------------------------------

// Entries of `entry_size` bytes that fit between `table` and the end of its segment.
size_t table_capacity(const vl_elf_image* self, const void* table, size_t entry_size) {
  return segment_limit(self, reinterpret_cast<uintptr_t>(table)) / entry_size;
}

bool index_in_table(uint64_t index, size_t capacity) { return index < capacity; }

// The symbol tables as far as their segments allow.
struct SymbolView {
  const Elf64_Sym* symbols;
  size_t symbol_capacity;
  const char* strings;
  size_t string_limit;
};

SymbolView symbol_view(const vl_elf_image* self) {
  return {self->symtab, table_capacity(self, self->symtab, sizeof(Elf64_Sym)), self->strtab,
          segment_limit(self, reinterpret_cast<uintptr_t>(self->strtab))};
}

// Whole-text comparison that never reads past the string table's segment.
bool symbol_name_is(const SymbolView& view, uint32_t index, const char* name, size_t name_length) {
  if (!index_in_table(index, view.symbol_capacity)) return false;
  uint64_t offset = view.symbols[index].st_name;
  if (offset >= view.string_limit || view.string_limit - offset < name_length + 1) return false;
  return memcmp(view.strings + offset, name, name_length + 1) == 0;
}

// --- set-up --------------------------------------------------------------------------------

const Elf64_Phdr* first_phdr_of_type(const Elf64_Phdr* phdr, size_t count, uint32_t type) {
  for (size_t i = 0; i < count; i++)
    if (phdr[i].p_type == type) return &phdr[i];
  return nullptr;
}

void use_elf_hash(vl_elf_image* self, uintptr_t table) {
  const auto* words = reinterpret_cast<const uint32_t*>(table);
  self->bucket_count = words[0];
  self->chain_count = words[1];
  self->bucket = words + 2;
  self->chain = self->bucket + self->bucket_count;
}

void use_gnu_hash(vl_elf_image* self, uintptr_t table) {
  const auto* words = reinterpret_cast<const uint32_t*>(table);
  self->bucket_count = words[0];
  self->sym_offset = words[1];
  self->bloom_size = words[2];
  self->bloom_shift = words[3];
  self->bloom = reinterpret_cast<const uint64_t*>(table + 16);
  self->bucket = reinterpret_cast<const uint32_t*>(self->bloom + self->bloom_size);
  self->chain = self->bucket + self->bucket_count;
  self->uses_gnu_hash = 1;
}

bool is_pointer_tag(uint64_t tag) {
  switch (tag) {
    case DT_HASH: case DT_STRTAB: case DT_SYMTAB: case DT_RELA: case DT_REL: case DT_JMPREL:
    case kAndroidRel: case kAndroidRela: case DT_GNU_HASH:
      return true;
    default:
      return false;
  }
}

// The address a pointer-valued dynamic entry designates: load bias plus the value.
bool dynamic_pointer(const vl_elf_image* self, uint64_t value, uintptr_t* addr) {
  bool relative_ok = !__builtin_add_overflow(self->bias_addr, value, addr);
#if defined(__GLIBC__)
  // glibc's loader rewrites these entries of a loaded library in place to absolute addresses
  // (bionic leaves them relative). A value that lies in the image itself is such an address.
  if ((!relative_ok || segment_limit(self, *addr) == 0) && segment_limit(self, value) != 0) {
    *addr = value;
    return true;
  }
#endif
  return relative_ok;
}

// Minimum bytes that must lie in a segment before a table's header words are read.
size_t header_bytes_of(uint64_t tag) {
  switch (tag) {
    case DT_HASH: return 8;
    case DT_GNU_HASH: return 16;
    default: return 0;
  }
}

// One dynamic entry; false when a pointer lies below the image's base or its table header
// lies outside the loadable segments.
// What the dynamic section says about the relocation entry format. A library without PLT
// relocations (-fno-plt, or GNU ld's .plt.got) has no DT_PLTREL, so every tag that names a
// format counts; all of them must agree, and stated entry sizes must be the format's.
struct RelocFormat {
  bool rela_named = false;
  bool rel_named = false;
  bool size_mismatch = false;
};

void note_reloc_format(RelocFormat* format, uint64_t tag, uint64_t value) {
  switch (tag) {
    case DT_RELA: case DT_RELASZ: case kAndroidRela: case kAndroidRelaSize:
      format->rela_named = true;
      break;
    case DT_REL: case DT_RELSZ: case kAndroidRel: case kAndroidRelSize:
      format->rel_named = true;
      break;
    case DT_RELAENT:
      format->rela_named = true;
      if (value != sizeof(Elf64_Rela)) format->size_mismatch = true;
      break;
    case DT_RELENT:
      format->rel_named = true;
      if (value != sizeof(Elf64_Rel)) format->size_mismatch = true;
      break;
    case DT_PLTREL:
      if (value == DT_RELA) format->rela_named = true;
      else if (value == DT_REL) format->rel_named = true;
      else format->size_mismatch = true;
      break;
    default:
      break;
  }
}

// RELA unless only REL tags were seen; no tag at all means the machine's format (RELA on
// both machines served here).
bool settle_reloc_format(vl_elf_image* self, const RelocFormat& format) {
  if (format.size_mismatch || (format.rela_named && format.rel_named)) {
    VL_LOGE("relocation tables of mixed or unknown entry format. %s", self->pathname);
    return false;
  }
  self->uses_rela = format.rel_named ? 0 : 1;
  return true;
}

// Alignment of the records of the table a pointer-valued entry designates.
size_t alignment_of(uint64_t tag) {
  switch (tag) {
    case DT_HASH: return alignof(uint32_t);
    case DT_SYMTAB: case DT_RELA: case DT_REL: case DT_JMPREL: case DT_GNU_HASH: return alignof(uint64_t);
    default: return 1;
  }
}

bool read_dynamic_entry(vl_elf_image* self, const Elf64_Dyn& entry) {
  uint64_t tag = static_cast<uint64_t>(entry.d_tag);
  uintptr_t addr = 0;
  if (is_pointer_tag(tag)) {
    if (!dynamic_pointer(self, entry.d_un.d_ptr, &addr)) return false;
    if (addr < self->base_addr || !is_aligned(addr, alignment_of(tag))) return false;
    if (segment_limit(self, addr) < header_bytes_of(tag)) return false;
  }
  switch (tag) {
    case DT_PLTRELSZ: self->plt_rel_size = low32(entry.d_un.d_val); break;
    case DT_HASH: if (self->uses_gnu_hash == 0) use_elf_hash(self, addr); break;
    case DT_STRTAB: self->strtab = reinterpret_cast<const char*>(addr); break;
    case DT_SYMTAB: self->symtab = reinterpret_cast<const Elf64_Sym*>(addr); break;
    case DT_RELA: case DT_REL: self->dyn_rel = addr; break;
    case DT_RELASZ: case DT_RELSZ: self->dyn_rel_size = low32(entry.d_un.d_val); break;
    case DT_JMPREL: self->plt_rel = addr; break;
    case kAndroidRel: case kAndroidRela: self->android_rel = reinterpret_cast<const uint8_t*>(addr); break;
    case kAndroidRelSize: case kAndroidRelaSize: self->android_rel_size = low32(entry.d_un.d_val); break;
    case DT_GNU_HASH: use_gnu_hash(self, addr); break;
    default: break;
  }
  return true;
}

bool read_dynamic_section(vl_elf_image* self) {
  size_t bytes = segment_limit(self, reinterpret_cast<uintptr_t>(self->dyn));
  if (self->dyn_size < bytes) bytes = self->dyn_size;
  size_t count = bytes / sizeof(Elf64_Dyn);
  RelocFormat format;
  for (size_t i = 0; i < count; i++) {
    const Elf64_Dyn& entry = self->dyn[i];
    if (entry.d_tag == DT_NULL) break;
    if (!read_dynamic_entry(self, entry)) return false;
    note_reloc_format(&format, static_cast<uint64_t>(entry.d_tag), entry.d_un.d_val);
  }
  return settle_reloc_format(self, format);
}

bool skip_android_signature(vl_elf_image* self) {
  if (self->android_rel == nullptr) return true;
  bool signed_stream = self->android_rel_size >= kAndroidSignatureSize &&
                       segment_limit(self, reinterpret_cast<uintptr_t>(self->android_rel)) >=
                           self->android_rel_size &&
                       memcmp(self->android_rel, "APS2", kAndroidSignatureSize) == 0;
  if (!signed_stream) {
    VL_LOGE("android rel/rela format error\n");
    return false;
  }
  self->android_rel += kAndroidSignatureSize;
  self->android_rel_size -= kAndroidSignatureSize;
  return true;
}

// A program linked to a fixed address is loaded with a bias of 0: its first loadable
// segment is not at address 0 and holds an ELF header of type ET_EXEC (read without faulting:
// the program headers may be anyone's).
bool is_fixed_address_program(const Elf64_Phdr* phdr, uint16_t phdr_count) {
  const Elf64_Phdr* load = phdr == nullptr ? nullptr : first_phdr_of_type(phdr, phdr_count, PT_LOAD);
  if (load == nullptr || load->p_vaddr == 0) return false;
  Elf64_Ehdr ehdr;
  return util::read_memory_safely(&ehdr, load->p_vaddr, sizeof ehdr) && memcmp(ehdr.e_ident, ELFMAG, SELFMAG) == 0 &&
         ehdr.e_type == ET_EXEC;
}

bool report_incomplete(const vl_elf_image* self, const char* what) {
  VL_LOGE("%s", what);
  VL_LOGE("elf init check failed. %s", self->pathname);
  return false;
}

bool check_complete(const vl_elf_image* self) {
  if (self->base_addr == 0) return report_incomplete(self, "base_addr == 0\n");
  if (self->bias_addr == 0 && reinterpret_cast<const Elf64_Ehdr*>(self->ehdr)->e_type != ET_EXEC)
    return report_incomplete(self, "bias_addr == 0\n");
  if (self->phdr == nullptr) return report_incomplete(self, "phdr == NULL\n");
  if (self->strtab == nullptr) return report_incomplete(self, "strtab == NULL\n");
  if (self->symtab == nullptr) return report_incomplete(self, "symtab == NULL\n");
  if (self->bucket == nullptr) return report_incomplete(self, "bucket == NULL\n");
  if (self->chain == nullptr) return report_incomplete(self, "chain == NULL\n");
  if (self->uses_gnu_hash && self->bloom == nullptr) return report_incomplete(self, "bloom == NULL\n");
  return true;
}

// --- symbol lookup -------------------------------------------------------------------------

uint32_t gnu_hash(const char* name) {
  uint32_t h = 5381;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++)
    h = h * 33 + *p;
  return h;
}

uint32_t elf_hash(const char* name) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; p++) {
    uint32_t t = h * 16 + *p;
    h = (t & 0x0FFFFFFF) ^ ((t >> 24) & 0xF0);
  }
  return h;
}

bool bloom_admits(const vl_elf_image* self, uint32_t h) {
  uint64_t word = self->bloom[(h / 64) % self->bloom_size];
  uint64_t mask = (uint64_t{1} << (h % 64)) | (uint64_t{1} << ((h >> self->bloom_shift) % 64));
  return (word & mask) == mask;
}

// Symbols the library defines, through the GNU hash chain of their bucket.
bool find_gnu_defined(const vl_elf_image* self, const SymbolView& view, const char* name,
                      size_t length, uint32_t h, uint32_t* index) {
  if (!bloom_admits(self, h)) return false;
  uint32_t i = self->bucket[h % self->bucket_count];
  if (i < self->sym_offset) return false;
  size_t chain_capacity = table_capacity(self, self->chain, sizeof(uint32_t));
  for (;; i++) {
    uint64_t chain_index = uint64_t{i} - self->sym_offset;
    if (!index_in_table(chain_index, chain_capacity)) return false;
    uint32_t v = self->chain[chain_index];
    if ((v | 1) == (h | 1) && symbol_name_is(view, i, name, length)) {
      *index = i;
      return true;
    }
    if ((v & 1) != 0 || i == UINT32_MAX) return false;
  }
}

// Imported symbols lie below sym_offset, where the GNU hash table does not reach. A table that
// hashes no symbol at all (GNU ld for an arm64 program that exports nothing) may still give a
// sym_offset of 1, with the imports after it: they are then bounded by the highest symbol any
// relocation names, since a symbol no relocation names has no slot.
uint32_t highest_relocated_symbol(const vl_elf_image* self) {
  bool rela = self->uses_rela != 0;
  size_t entry_size = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  uint32_t highest = 0;
  const uintptr_t tables[] = {self->plt_rel, self->dyn_rel};
  const size_t sizes[] = {self->plt_rel_size, self->dyn_rel_size};
  for (size_t t = 0; t < 2; t++) {
    if (tables[t] == 0) continue;
    size_t bytes = segment_limit(self, tables[t]);
    if (sizes[t] < bytes) bytes = sizes[t];
    for (size_t i = 0; i < bytes / entry_size; i++) {
      uint32_t symidx = static_cast<uint32_t>(ELF64_R_SYM(relocation_at(tables[t] + i * entry_size, rela).r_info));
      if (symidx > highest) highest = symidx;
    }
  }
  return highest;
}

bool hashes_nothing(const vl_elf_image* self) {
  for (uint32_t b = 0; b < self->bucket_count; b++)
    if (self->bucket[b] != 0) return false;
  return true;
}

bool find_gnu_undefined(const vl_elf_image* self, const SymbolView& view, const char* name,
                        size_t length, uint32_t* index) {
  for (uint32_t i = 0; i < self->sym_offset && index_in_table(i, view.symbol_capacity); i++) {
    if (symbol_name_is(view, i, name, length)) {
      *index = i;
      return true;
    }
  }
  if (!hashes_nothing(self)) return false;
  uint32_t highest = highest_relocated_symbol(self);
  for (uint32_t i = self->sym_offset; i <= highest && index_in_table(i, view.symbol_capacity); i++) {
    if (view.symbols[i].st_shndx == SHN_UNDEF && symbol_name_is(view, i, name, length)) {
      *index = i;
      return true;
    }
  }
  return false;
}

// A shift of 32 or more has no meaning for 32-bit hashes (and is undefined in C++).
bool gnu_tables_fit(const vl_elf_image* self) {
  return self->bucket_count != 0 && self->bloom_size != 0 && self->bloom_shift < 32 &&
         table_capacity(self, self->bloom, sizeof(uint64_t)) >= self->bloom_size &&
         table_capacity(self, self->bucket, sizeof(uint32_t)) >= self->bucket_count;
}

int find_by_gnu_hash(const vl_elf_image* self, const char* name, uint32_t* out) {
  if (!gnu_tables_fit(self)) return VL_RESULT_SYMBOL_NOT_FOUND;
  SymbolView view = symbol_view(self);
  size_t length = strlen(name);
  uint32_t index;
  if (find_gnu_defined(self, view, name, length, gnu_hash(name), &index)) {
    VL_LOGI("found %s at symidx: %u (GNU_HASH DEF)\n", name, index);
  } else if (find_gnu_undefined(self, view, name, length, &index)) {
    VL_LOGI("found %s at symidx: %u (GNU_HASH UNDEF)\n", name, index);
  } else {
    return VL_RESULT_SYMBOL_NOT_FOUND;
  }
  *out = index;
  return 0;
}

int find_by_elf_hash(const vl_elf_image* self, const char* name, uint32_t* out) {
  if (self->bucket_count == 0 ||
      table_capacity(self, self->bucket, sizeof(uint32_t)) < self->bucket_count)
    return VL_RESULT_SYMBOL_NOT_FOUND;
  SymbolView view = symbol_view(self);
  size_t length = strlen(name);
  size_t chain_capacity = table_capacity(self, self->chain, sizeof(uint32_t));
  if (self->chain_count < chain_capacity) chain_capacity = self->chain_count;
  uint32_t i = self->bucket[elf_hash(name) % self->bucket_count];
  // A chain visits each index at most once; more steps than entries means a cycle.
  for (size_t steps = 0; i != 0 && steps <= chain_capacity; steps++) {
    if (symbol_name_is(view, i, name, length)) {
      VL_LOGI("found %s at symidx: %u (ELF_HASH)\n", name, i);
      *out = i;
      return 0;
    }
    if (!index_in_table(i, chain_capacity)) break;
    i = self->chain[i];
  }
  return VL_RESULT_SYMBOL_NOT_FOUND;
}

}  // namespace

bool symbol_is_weak_undefined(const vl_elf_image* self, uint32_t symidx) {
  SymbolView view = symbol_view(self);
  if (!index_in_table(symidx, view.symbol_capacity)) return false;
  const Elf64_Sym& sym = view.symbols[symidx];
  return sym.st_shndx == SHN_UNDEF && ELF64_ST_BIND(sym.st_info) == STB_WEAK;
}

namespace {

enum class Told { kApplied, kNotApplied, kCannotTell };

// What one relocation's slot tells. A data slot of a weak import that nothing defines holds
// null before and after the loader relocates it: it cannot tell.
Told slot_tells(const vl_elf_image* self, const Relocation& reloc, bool (*is_code)(void*, uintptr_t), void* context) {
  uintptr_t slot_addr;
  if (__builtin_add_overflow(self->bias_addr, reloc.r_offset, &slot_addr) || segment_limit(self, slot_addr) < sizeof(void*))
    return Told::kApplied;
  void* value = slot_value(slot_addr);
  uint32_t type = type_of(reloc);
  if (type == arch::kRelativeType)
    return reinterpret_cast<uintptr_t>(value) == self->bias_addr + reloc.r_addend ? Told::kApplied : Told::kNotApplied;
  if (type != arch::kPltSlotType && type != arch::kGlobDatType && type != arch::kAbsoluteType) return Told::kApplied;
  uint32_t symidx = static_cast<uint32_t>(ELF64_R_SYM(reloc.r_info));
  if (value == nullptr) {
    if (!symbol_is_weak_undefined(self, symidx)) return Told::kNotApplied;
    // An unapplied PLT slot holds the address of its lazy stub, never null.
    return type == arch::kPltSlotType ? Told::kApplied : Told::kCannotTell;
  }
  // A function's slot points into code (a lazy one into the library's own PLT); a data
  // slot at least no longer holds the link-time zero.
  return type != arch::kPltSlotType || is_code(context, reinterpret_cast<uintptr_t>(value)) ? Told::kApplied
                                                                                           : Told::kNotApplied;
}

}  // namespace

bool relocations_applied(const vl_elf_image* self, bool (*is_code)(void* context, uintptr_t value), void* context) {
  bool rela = self->uses_rela != 0;
  size_t entry_size = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  uintptr_t table = self->plt_rel;
  size_t size = self->plt_rel_size;
  if (table == 0 || size < entry_size) {
    table = self->dyn_rel;
    size = self->dyn_rel_size;
  }
  size_t bytes = segment_limit(self, table);
  if (table == 0 || size < bytes) bytes = size;
  if (table == 0 || bytes < entry_size) return true;
  // The loader applies a table in order: the last entry whose slot can tell decides.
  for (size_t i = bytes / entry_size; i-- > 0;) {
    Told told = slot_tells(self, relocation_at(table + i * entry_size, rela), is_code, context);
    if (told != Told::kCannotTell) return told == Told::kApplied;
  }
  return true;  // only weak imports nothing defines: no slot to hook either way
}

}  // namespace vorlap::elf

using namespace vorlap::elf;

VL_EXPORT int vl_elf_check_elfheader(uintptr_t ehdr_addr) {
  if (ehdr_addr == 0) return VL_RESULT_BAD_ELF;
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(ehdr_addr);
  bool ok = memcmp(ehdr->e_ident, ELFMAG, SELFMAG) == 0 && ehdr->e_ident[EI_CLASS] == ELFCLASS64 &&
            ehdr->e_ident[EI_DATA] == ELFDATA2LSB && ehdr->e_ident[EI_VERSION] == EV_CURRENT &&
            (ehdr->e_type == ET_EXEC || ehdr->e_type == ET_DYN) &&
            ehdr->e_machine == vorlap::arch::kElfMachine && ehdr->e_version == EV_CURRENT;
  return ok ? 0 : VL_RESULT_BAD_ELF;
}

VL_EXPORT int vl_elf_init(vl_elf_image* self, uintptr_t bias_addr, const Elf64_Phdr* phdr,
                          uint16_t phdr_count, const char* pathname) {
  if (self == nullptr || pathname == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  if (bias_addr == 0 && !is_fixed_address_program(phdr, phdr_count)) return VL_RESULT_INVALID_ARGUMENT;
  memset(self, 0, sizeof *self);
  self->bias_addr = bias_addr;
  self->pathname = pathname;
  self->phdr = phdr;
  VL_LOGD("vl_elf_init: pathname: %s, phdr: %p, phdr_count: %u", pathname, phdr,
          static_cast<unsigned>(phdr_count));

  const Elf64_Phdr* load = phdr == nullptr ? nullptr : first_phdr_of_type(phdr, phdr_count, PT_LOAD);
  if (load == nullptr) {
    VL_LOGE("Can NOT found the first load segment. %s", pathname);
    return VL_RESULT_BAD_ELF;
  }
  if (__builtin_add_overflow(bias_addr, load->p_vaddr, &self->base_addr)) return VL_RESULT_BAD_ELF;
  self->ehdr = self->base_addr;

  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(self->ehdr);
  const Elf64_Phdr* dynamic = first_phdr_of_type(phdr, ehdr->e_phnum, PT_DYNAMIC);
  if (dynamic == nullptr) {
    VL_LOGE("Can NOT found dynamic segment. %s", pathname);
    return VL_RESULT_BAD_ELF;
  }
  uintptr_t dyn_addr;
  if (__builtin_add_overflow(bias_addr, dynamic->p_vaddr, &dyn_addr) ||
      !is_aligned(dyn_addr, alignof(Elf64_Dyn)))
    return VL_RESULT_BAD_ELF;
  self->dyn = reinterpret_cast<const Elf64_Dyn*>(dyn_addr);
  self->dyn_size = low32(dynamic->p_memsz);

  if (!read_dynamic_section(self)) return VL_RESULT_BAD_ELF;
  if (!skip_android_signature(self)) return VL_RESULT_BAD_ELF;
  if (!check_complete(self)) return VL_RESULT_BAD_ELF;
  VL_LOGI("init OK: %s (%s %s PLT:%u DYN:%u ANDROID:%u)\n", pathname,
          self->uses_rela ? "RELA" : "REL", self->uses_gnu_hash ? "GNU_HASH" : "ELF_HASH",
          self->plt_rel_size, self->dyn_rel_size, self->android_rel_size);
  return 0;
}

VL_EXPORT int vl_elf_find_symidx_by_name(vl_elf_image* self, const char* symbol, uint32_t* symidx) {
  if (self == nullptr || symbol == nullptr || symidx == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  if (self->pathname == nullptr) return VL_RESULT_ELF_NOT_READY;
  return self->uses_gnu_hash ? find_by_gnu_hash(self, symbol, symidx)
                             : find_by_elf_hash(self, symbol, symidx);
}

