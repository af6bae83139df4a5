// Rewriting of the import slots that the dynamic linker filled for one symbol, and the page
// protections that writing them takes: a slot's page is opened for writing here and given
// its protection back here, nowhere else.
#include "slot_writer.h"

#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "arch.h"
#include "elf_image.h"
#include "export.h"
#include "fault_guard.h"
#include "log.h"
#include "packed_relocs.h"
#include "util.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vl_util.h"
#include "vorlap/vorlap.h"

namespace vorlap::elf {
namespace {

enum class SlotKind { kPlt, kData };

struct HookTarget {
  const char* symbol;
  void* replacement;
  void** previous_out;
  uint32_t symidx;
  SymbolOutcome* outcome;  // may be null
};

bool type_fits(SlotKind kind, uint32_t type) {
  if (kind == SlotKind::kPlt) return type == arch::kPltSlotType;
  return type == arch::kGlobDatType || type == arch::kAbsoluteType;
}

int replace_failed(const HookTarget& target, const char* section, int result) {
  VL_LOGE("replace function failed: %s at %s\n", target.symbol, section);
  return result;
}

void* offset_by(void* address, uint64_t offset) {
  return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) + offset);
}

// --- page protections ----------------------------------------------------------------------
//
// The protection a page gets back is the one the loader gave it: the flags of the loadable
// segment that holds it, without write access inside PT_GNU_RELRO. It is read from the
// image's own program headers while the library is kept mapped (the caller runs inside the
// loader's enumeration, or the write is made inside one of its own), so it is never another
// library's. The memory map is only asked whether the page shows the library's file.

bool page_in(uintptr_t page_start, uintptr_t start, uintptr_t end) { return page_start >= start && page_start < end; }

bool image_protection(const vl_elf_image* self, uintptr_t page_start, size_t page, unsigned int* prot) {
  if (self->phdr == nullptr || self->ehdr == 0) return false;
  uintptr_t mask = ~static_cast<uintptr_t>(page - 1);
  const auto* ehdr = reinterpret_cast<const Elf64_Ehdr*>(self->ehdr);
  bool found = false, relro = false;
  for (uint16_t i = 0; i < ehdr->e_phnum; i++) {
    const Elf64_Phdr& ph = self->phdr[i];
    uintptr_t start, end;
    if (__builtin_add_overflow(self->bias_addr, ph.p_vaddr, &start) || __builtin_add_overflow(start, ph.p_memsz, &end) ||
        end > UINTPTR_MAX - page)
      continue;
    if (ph.p_type == PT_LOAD && page_in(page_start, start & mask, (end + page - 1) & mask)) {
      // Segments that share a page: the one mapped last (the later header) holds it.
      *prot = ((ph.p_flags & PF_R) != 0 ? PROT_READ : 0) | ((ph.p_flags & PF_W) != 0 ? PROT_WRITE : 0) |
              ((ph.p_flags & PF_X) != 0 ? PROT_EXEC : 0);
      found = true;
    } else if (ph.p_type == PT_GNU_RELRO) {
#if defined(__BIONIC__)
      uintptr_t relro_end = (end + page - 1) & mask;  // bionic protects the last partial page too
#else
      uintptr_t relro_end = end & mask;  // glibc leaves it writable
#endif
      relro = relro || page_in(page_start, start & mask, relro_end);
    }
  }
  if (found && relro) *prot &= ~static_cast<unsigned int>(PROT_WRITE);
  return found;
}

const OpenSpan* open_span_of(const SlotWriter* writer, uintptr_t page_start) {
  for (int i = 0; i < writer->open_count; i++)
    if (writer->open[i].start == page_start) return &writer->open[i];
  return nullptr;
}

void close_span(const OpenSpan& open) {
  if (open.restore_needed &&
      mprotect(reinterpret_cast<void*>(open.start), open.length, static_cast<int>(open.restore_prot)) != 0)
    VL_LOGW("restore addr prot failed. ret: %d", errno);
  arch::flush_instruction_cache(open.start, open.start + open.length);
}

void add_span(SlotWriter* writer, const OpenSpan& span) {
  if (writer->open_count == SlotWriter::kOpenSpans) {
    close_span(writer->open[0]);
    memmove(&writer->open[0], &writer->open[1], sizeof(OpenSpan) * (SlotWriter::kOpenSpans - 1));
    writer->open_count--;
  }
  writer->open[writer->open_count++] = span;
}

// One page of the image opened for writing (what it executes stays executable: code may
// share the page), unless the writer holds it open already or its segment is writable.
int open_page(SlotWriter* writer, const vl_elf_image* self, uintptr_t page_start, size_t page) {
  if (open_span_of(writer, page_start) != nullptr) return 0;
  unsigned int prot = 0;
  if (!image_protection(self, page_start, page, &prot)) {
    VL_LOGE("no loadable segment holds page %p", reinterpret_cast<void*>(page_start));
    return VL_RESULT_FAULT;
  }
  bool writable = (prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE);
  if (!writable && mprotect(reinterpret_cast<void*>(page_start), page, static_cast<int>(prot | PROT_READ | PROT_WRITE)) != 0) {
    int error = errno;
    VL_LOGE("set addr prot failed. ret: %d", error);
    return error != 0 ? error : VL_RESULT_FAILED;
  }
  add_span(writer, {page_start, page, prot, !writable});
  return 0;
}

void find_identity(SlotWriter* writer) {
  if (writer->identity_known || writer->find_identity == nullptr) return;
  writer->find_identity(writer, writer->find_identity_context);
  writer->find_identity = nullptr;
}

// The slot's page(s), opened for writing; when the writer holds as many pages as it can,
// the oldest is restored first. The memory map must show the library's file there (read
// again once when the cache predates the mapping).
int open_slot_page(SlotWriter* writer, const vl_elf_image* self, uintptr_t slot_addr) {
  size_t page = util::page_size();
  util::PageSpan span = util::slot_pages(slot_addr, page);
  bool all_open = true;
  for (uintptr_t at = span.start; at < span.start + span.length; at += page)
    all_open = all_open && open_span_of(writer, at) != nullptr;
  if (all_open) return 0;
  find_identity(writer);
  unsigned int mapped_prot = 0;
  int result = util::range_protection(slot_addr, sizeof(void*), writer->identity_known ? &writer->identity : nullptr,
                                      &mapped_prot);
  if (result != 0) {
    VL_LOGE("get addr prot failed. ret: %d", result);
    return result;
  }
  for (uintptr_t at = span.start; at < span.start + span.length; at += page) {
    result = open_page(writer, self, at, page);
    if (result != 0) return result;
  }
  return 0;
}

// A page whose segment is writable may have been made read-only by someone else (an app
// that protects its own data): once a write there failed it is opened for real, and left
// read-only again afterwards.
bool reopen_as_read_only(SlotWriter* writer, uintptr_t slot_addr) {
  size_t page = util::page_size();
  util::PageSpan span = util::slot_pages(slot_addr, page);
  for (uintptr_t at = span.start; at < span.start + span.length; at += page) {
    for (int i = 0; i < writer->open_count; i++) {
      OpenSpan& open = writer->open[i];
      if (open.start != at) continue;
      if (open.restore_needed) return false;  // opened here already: the write failed for another reason
      if (mprotect(reinterpret_cast<void*>(at), page, static_cast<int>(open.restore_prot | PROT_READ | PROT_WRITE)) != 0)
        return false;
      open.restore_prot &= ~static_cast<unsigned int>(PROT_WRITE);
      open.restore_needed = true;
    }
  }
  return true;
}

// --- writes under the loader's lock ----------------------------------------------------------
//
// A writer that does not run inside the loader's enumeration (the memory-map walk, a hook
// through a handle, the low-level interface, the export hook) makes each write inside one:
// the loader cannot unmap the library before the write and the restore are both done. The
// loader's counters, read before the slot's value was judged, must not have moved: else a
// library was closed or loaded meanwhile and the judgement may be of another one.

#pragma weak dl_iterate_phdr

// Bytes of a loader record up to and with its load and unload counters.
constexpr size_t kRecordWithCounters = offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);

struct LoaderCounters {
  bool known;
  unsigned long long adds;
  unsigned long long subs;
};

int first_record_counters(dl_phdr_info* info, size_t size, void* data) {
  auto* counters = static_cast<LoaderCounters*>(data);
  counters->known = size >= kRecordWithCounters;
  if (counters->known) {
    counters->adds = info->dlpi_adds;
    counters->subs = info->dlpi_subs;
  }
  return 1;
}

LoaderCounters loader_counters() {
  LoaderCounters counters = {false, 0, 0};
  if (dl_iterate_phdr != nullptr) dl_iterate_phdr(first_record_counters, &counters);
  return counters;
}

enum class Pinned { kNotSeen, kWritten, kOther, kMoved };

struct PinnedWrite {
  SlotWriter* writer;
  const vl_elf_image* self;
  uintptr_t addr;
  LoaderCounters before;
  int (*write)(SlotWriter* writer, void* context);
  void* context;
  bool first;
  Pinned state;
  int result;
};

int write_open_and_close(SlotWriter* writer, const vl_elf_image* self, uintptr_t addr,
                         int (*write)(SlotWriter*, void*), void* context) {
  int result = open_slot_page(writer, self, addr);
  if (result == 0) result = write(writer, context);
  close_writer(writer);
  return result;
}

bool record_holds(const dl_phdr_info* info, uintptr_t addr) {
  for (uint16_t i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && addr >= info->dlpi_addr + ph.p_vaddr && addr < info->dlpi_addr + ph.p_vaddr + ph.p_memsz)
      return true;
  }
  return false;
}

// Calls nothing that may wait for the loader, and no callback of the caller's.
int pinned_write_callback(dl_phdr_info* info, size_t size, void* data) {
  auto* pin = static_cast<PinnedWrite*>(data);
  if (pin->first) {
    pin->first = false;
    if (pin->before.known && size >= kRecordWithCounters &&
        (info->dlpi_adds != pin->before.adds || info->dlpi_subs != pin->before.subs)) {
      pin->state = Pinned::kMoved;
      return 1;
    }
  }
  // The loader's own record of the library (its program headers may be a copy elsewhere).
  if (info->dlpi_addr == pin->self->bias_addr && (info->dlpi_phdr == pin->self->phdr || record_holds(info, pin->addr))) {
    pin->state = Pinned::kWritten;
    pin->result = write_open_and_close(pin->writer, pin->self, pin->addr, pin->write, pin->context);
    return 1;
  }
  if (record_holds(info, pin->addr)) {
    pin->state = Pinned::kOther;
    return 1;
  }
  return 0;
}

// How many times a write is tried again when the loader's counters moved under it.
constexpr int kPinAttempts = 3;

// Whether every page of the slot at `addr` is writable as the loader left it.
bool slot_pages_writable(const vl_elf_image* self, uintptr_t addr) {
  size_t page = util::page_size();
  util::PageSpan span = util::slot_pages(addr, page);
  for (uintptr_t at = span.start; at < span.start + span.length; at += page) {
    unsigned int prot = 0;
    if (!image_protection(self, at, page, &prot) || (prot & PROT_WRITE) == 0) return false;
  }
  return true;
}

// `write` runs with the page(s) of `addr` open, under the loader's lock for the library; never
// when another library the loader reports holds that range now (VL_RESULT_FAULT).
// VL_RESULT_ELF_NOT_READY when the loader's counters moved since `before`: judge again.
// Without an enumeration (the oldest platforms) only slots in writable pages are written:
// no protection is changed where no lock keeps the library mapped.
int write_pinned(SlotWriter* writer, const vl_elf_image* self, uintptr_t addr, int (*write)(SlotWriter*, void*),
                 void* context, const LoaderCounters& before) {
  if (dl_iterate_phdr == nullptr)
    return slot_pages_writable(self, addr) ? write_open_and_close(writer, self, addr, write, context) : VL_RESULT_FAULT;
  guard::Paused unguarded;  // a fault inside the loader's callback must not jump out of it
  PinnedWrite pin = {writer, self, addr, before, write, context, true, Pinned::kNotSeen, 0};
  dl_iterate_phdr(pinned_write_callback, &pin);
  switch (pin.state) {
    case Pinned::kWritten: return pin.result;
    case Pinned::kNotSeen:
      // Memory the caller owns; or a library of another linker namespace, which glibc's
      // enumeration does not show: written when the memory map, read now, still shows its
      // file there (without the loader's lock: a namespace's loads are the program's own).
      if (!writer->any_memory) vl_maps_invalidate();
      return write_open_and_close(writer, self, addr, write, context);
    case Pinned::kOther: return VL_RESULT_FAULT;
    case Pinned::kMoved: break;
  }
  return VL_RESULT_ELF_NOT_READY;  // the caller judges again
}

// The first aligned slot met, with what it holds last: a later layer may write it again, and
// the reload check reads it back as a whole word.
void note_witness(SlotWriter* writer, uintptr_t slot_addr, void* value) {
  if (!writer->witness_allowed || !is_aligned(slot_addr, alignof(void*))) return;
  if (writer->witness_slot != 0 && writer->witness_slot != slot_addr) return;
  writer->witness_slot = slot_addr;
  writer->witness_value = value;
}

struct SlotStore {
  const HookTarget* target;
  const char* section;
  uintptr_t slot_addr;
  uint64_t addend;
  void* wanted;
  void* previous;
};

// With the slot's page(s) open: hands out what the slot held, then writes it.
int store_slot(SlotWriter* writer, void* context) {
  auto& store = *static_cast<SlotStore*>(context);
  const HookTarget& target = *store.target;
  void* previous = slot_value(store.slot_addr);
  store.previous = previous;
  if (target.previous_out != nullptr)
    __atomic_store_n(target.previous_out, offset_by(previous, 0 - store.addend), __ATOMIC_RELEASE);
  if (target.outcome != nullptr && !target.outcome->rewritten) {  // the first slot: the PLT slot comes first
    target.outcome->rewritten = true;
    target.outcome->previous = offset_by(previous, 0 - store.addend);
  }
  if (writer->self == 0) writer->self = util::self_pid();
  void* slot = reinterpret_cast<void*>(store.slot_addr);
  if (util::write_memory_safely(writer->self, slot, &store.wanted, sizeof(void*)) == sizeof(void*)) return 0;
  if (reopen_as_read_only(writer, store.slot_addr) &&
      util::write_memory_safely(writer->self, slot, &store.wanted, sizeof(void*)) == sizeof(void*))
    return 0;
  VL_LOGE("Fail to write new address into GOT/Data item, dest_address: %p", slot);
  return VL_RESULT_FAULT;
}

int vl_elf_patch_slot(vl_elf_image* self, const char* section, SlotKind kind, const HookTarget& target,
                      const Relocation& reloc, SlotWriter* writer, bool* found = nullptr) {
  if (found != nullptr) *found = false;
  if (ELF64_R_SYM(reloc.r_info) != target.symidx) return 0;
  if (!type_fits(kind, type_of(reloc))) return 0;
  VL_LOGI("found %s at %s offset: %p\n", target.symbol, section,
          reinterpret_cast<void*>(reloc.r_offset));
  if (found != nullptr) *found = true;

  uintptr_t slot_addr;
  if (__builtin_add_overflow(self->bias_addr, reloc.r_offset, &slot_addr) ||
      slot_addr < self->base_addr || segment_limit(self, slot_addr) < sizeof(void*))
    return VL_RESULT_BAD_ELF;
  // An absolute slot holds its symbol's address plus the addend; it keeps that offset from
  // the replacement, and hands back the symbol's address without it.
  uint64_t addend = type_of(reloc) == arch::kAbsoluteType ? reloc.r_addend : 0;
  void* wanted = offset_by(target.replacement, addend);
  if (target.outcome != nullptr) target.outcome->slots++;
  SlotStore store = {&target, section, slot_addr, addend, wanted, nullptr};
  int result = VL_RESULT_ELF_NOT_READY;
  for (int attempt = 0; attempt < kPinAttempts && result == VL_RESULT_ELF_NOT_READY; attempt++) {
    LoaderCounters before = writer->under_loader_lock ? LoaderCounters{} : loader_counters();
    void* current = slot_value(slot_addr);
    if (current == wanted) {
      if (target.outcome != nullptr) target.outcome->held++;
      note_witness(writer, slot_addr, wanted);
      return 0;
    }
    if (writer->vetter != nullptr) {
      // A weak import nothing defines stays null: there is no function to call on.
      if (current == nullptr && symbol_is_weak_undefined(self, target.symidx)) return 0;
      bool first = target.outcome == nullptr || !target.outcome->rewritten;
      switch (writer->vetter->vet(writer->vetter->context, offset_by(current, 0 - addend), first)) {
        case SlotVerdict::kWrite:
          break;
        case SlotVerdict::kDefer:
          writer->deferred++;
          if (target.outcome != nullptr) target.outcome->deferred++;
          return 0;
        case SlotVerdict::kRefuse:
          if (target.outcome != nullptr) target.outcome->refused = true;
          return 0;
      }
    }
    if (writer->under_loader_lock) {
      result = open_slot_page(writer, self, slot_addr);
      if (result == 0) result = store_slot(writer, &store);
    } else {
      find_identity(writer);  // the memory map is read before the loader's lock is taken
      result = write_pinned(writer, self, slot_addr, store_slot, &store, before);
    }
  }
  if (result == VL_RESULT_ELF_NOT_READY && writer->vetter != nullptr) {  // the loader kept changing
    writer->deferred++;
    if (target.outcome != nullptr) target.outcome->deferred++;
    return 0;
  }
  if (result != 0) {
    writer->failures++;
    return replace_failed(target, section, result == VL_RESULT_ELF_NOT_READY ? VL_RESULT_FAULT : result);
  }
  note_witness(writer, slot_addr, wanted);
  VL_LOGI("VL_HK_OK %p: %p -> %p %s %s\n", reinterpret_cast<void*>(slot_addr), store.previous, wanted, target.symbol,
          self->pathname);
  return 0;
}

// Walks one REL/RELA table; the PLT table stops at its first slot for the symbol.
int hook_table(vl_elf_image* self, uintptr_t table, uint32_t size, SlotKind kind,
               const HookTarget& target, SlotWriter* writer) {
  bool rela = self->uses_rela != 0;
  size_t entry_size = rela ? sizeof(Elf64_Rela) : sizeof(Elf64_Rel);
  const char* section = kind == SlotKind::kPlt ? (rela ? ".rela.plt" : ".rel.plt")
                                               : (rela ? ".rela.dyn" : ".rel.dyn");
  size_t bytes = segment_limit(self, table);
  if (size < bytes) bytes = size;
  for (uintptr_t entry = table; entry + entry_size <= table + bytes; entry += entry_size) {
    bool found = false;
    int result = vl_elf_patch_slot(self, section, kind, target, relocation_at(entry, rela), writer, &found);
    if (result != 0) return result;
    if (found && kind == SlotKind::kPlt) break;
  }
  return 0;
}

int hook_packed_table(vl_elf_image* self, const HookTarget& target, SlotWriter* writer) {
  bool rela = self->uses_rela != 0;
  const char* section = rela ? ".rela.android" : ".rel.android";
  PackedRelocDecoder decoder(self->android_rel, self->android_rel_size, rela, image_slots(self));
  Relocation reloc;
  while (decoder.next(&reloc)) {
    int result = vl_elf_patch_slot(self, section, SlotKind::kData, target, reloc, writer);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

void start_writer(SlotWriter* writer, const maps::FileIdentity& identity) {
  memset(writer, 0, sizeof *writer);
  writer->identity_known = true;
  writer->identity = identity;
}

void start_writer(SlotWriter* writer, uintptr_t ehdr, const char* path) {
  memset(writer, 0, sizeof *writer);
  maps::MappingView mapping;
  bool found = maps::mapping_of_file(ehdr, path, &mapping);
  if (!found || !mapping.path_is_expected) {
    vl_maps_invalidate();
    found = maps::mapping_of_file(ehdr, path, &mapping);
  }
  if (found) start_writer(writer, mapping.file);
}

namespace {

struct WordStore {
  uintptr_t addr;
  uint64_t value;
};

int store_word_open(SlotWriter*, void* context) {
  auto& store = *static_cast<WordStore*>(context);
  // Readers see the old or the new value, never a mix.
  __atomic_store_n(reinterpret_cast<uint64_t*>(store.addr), store.value, __ATOMIC_RELAXED);
  return 0;
}

}  // namespace

int store_word(const vl_elf_image* image, uintptr_t addr, uint64_t value) {
  if (!is_aligned(addr, alignof(uint64_t))) return VL_RESULT_FAULT;
  SlotWriter writer;
  memset(&writer, 0, sizeof writer);
  WordStore store = {addr, value};
  int result = VL_RESULT_ELF_NOT_READY;
  for (int attempt = 0; attempt < kPinAttempts && result == VL_RESULT_ELF_NOT_READY; attempt++)
    result = write_pinned(&writer, image, addr, store_word_open, &store, loader_counters());
  return result == VL_RESULT_ELF_NOT_READY ? VL_RESULT_FAULT : result;
}

void close_writer(SlotWriter* writer) {
  // Newest first: a span opened later may lie inside a page an older one restores.
  for (int i = writer->open_count; i-- > 0;) close_span(writer->open[i]);
  writer->open_count = 0;
}

int hook_symbol(vl_elf_image* self, const char* symbol, void* replacement, void** previous_out,
                SlotWriter* writer, SymbolOutcome* outcome) {
  if (self == nullptr || self->pathname == nullptr) {
    VL_LOGE("not inited\n");
    return VL_RESULT_ELF_NOT_READY;
  }
  if (symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  VL_LOGI("hooking %s in %s\n", symbol, self->pathname);
  HookTarget target = {symbol, replacement, previous_out, 0, outcome};
  int result = vl_elf_find_symidx_by_name(self, symbol, &target.symidx);
  if (result != 0) return result;

  if (self->plt_rel != 0) {
    result = hook_table(self, self->plt_rel, self->plt_rel_size, SlotKind::kPlt, target, writer);
    if (result != 0) return result;
  }
  if (self->dyn_rel != 0) {
    result = hook_table(self, self->dyn_rel, self->dyn_rel_size, SlotKind::kData, target, writer);
    if (result != 0) return result;
  }
  if (self->android_rel != nullptr) return hook_packed_table(self, target, writer);
  return 0;
}

}  // namespace vorlap::elf

using namespace vorlap::elf;

// The slots of one call share their page's protection change; it is restored before the
// call returns.
VL_EXPORT int vl_elf_hook(vl_elf_image* self, const char* symbol, void* replacement,
                          void** previous_out) {
  if (self == nullptr || self->pathname == nullptr) return hook_symbol(self, symbol, replacement, previous_out, nullptr);
  SlotWriter writer;
  start_writer(&writer, self->ehdr, self->pathname);
  writer.any_memory = true;  // the caller's image, which the loader need not know
  int result = hook_symbol(self, symbol, replacement, previous_out, &writer);
  close_writer(&writer);
  return result;
}
