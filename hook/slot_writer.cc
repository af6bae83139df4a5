// Rewriting of the import slots that the dynamic linker filled for one symbol, and the page
// protections that writing them takes: a slot's page is opened for writing here and given
// its protection back here, nowhere else.
#include "slot_writer.h"

#include <errno.h>
#include <link.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "arch.h"
#include "elf_image.h"
#include "export.h"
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

bool span_covers(const OpenSpan& open, const util::PageSpan& span) {
  return span.start >= open.start && span.start + span.length <= open.start + open.length;
}

void close_span(const OpenSpan& open) {
  if (open.restore_needed &&
      mprotect(reinterpret_cast<void*>(open.start), open.length, static_cast<int>(open.restore_prot)) != 0)
    VL_LOGW("restore addr prot failed. ret: %d", errno);
  arch::flush_instruction_cache(open.start, open.start + open.length);
}

// Protection of the slot's page(s), opened for writing unless the writer holds them open
// already; when the writer holds as many spans as it can, the oldest is restored first.
int open_slot_page(SlotWriter* writer, uintptr_t slot_addr) {
  util::PageSpan span = util::slot_pages(slot_addr, util::page_size());
  for (int i = 0; i < writer->open_count; i++)
    if (span_covers(writer->open[i], span)) return 0;
  if (!writer->identity_known && writer->find_identity != nullptr) {
    writer->find_identity(writer, writer->find_identity_context);
    writer->find_identity = nullptr;
  }
  unsigned int old_prot = 0;
  int result = util::range_protection(slot_addr, sizeof(void*), writer->identity_known ? &writer->identity : nullptr,
                                      &old_prot);
  if (result != 0) {
    VL_LOGE("get addr prot failed. ret: %d", result);
    return result;
  }
  bool writable = (old_prot & (PROT_READ | PROT_WRITE)) == (PROT_READ | PROT_WRITE);
  if (!writable) {
    result = vl_util_set_addr_protect(slot_addr, PROT_READ | PROT_WRITE);
    if (result != 0) {
      VL_LOGE("set addr prot failed. ret: %d", result);
      return result;
    }
  }
  if ((old_prot & PROT_READ) == 0) {
    VL_LOGW("old addr has no read permission, it's not usual and may cause segment fault.");
    old_prot |= PROT_READ;
  }
  if (writer->open_count == SlotWriter::kOpenSpans) {
    close_span(writer->open[0]);
    memmove(&writer->open[0], &writer->open[1], sizeof(OpenSpan) * (SlotWriter::kOpenSpans - 1));
    writer->open_count--;
  }
  writer->open[writer->open_count++] = {span.start, span.length, old_prot, !writable};
  return 0;
}

// A memory map read while the library was still being loaded shows its slot pages as they
// were before the loader made them read-only; when a page taken as writable was not, it is
// read again once and the page opened for real.
bool reopen_with_fresh_protection(SlotWriter* writer, uintptr_t slot_addr) {
  util::PageSpan span = util::slot_pages(slot_addr, util::page_size());
  for (int i = 0; i < writer->open_count; i++) {
    if (!span_covers(writer->open[i], span)) continue;
    if (writer->open[i].restore_needed) return false;  // opened here: the map was right
    memmove(&writer->open[i], &writer->open[i + 1], sizeof(OpenSpan) * (writer->open_count - i - 1));
    writer->open_count--;
    break;
  }
  vl_maps_invalidate();
  return open_slot_page(writer, slot_addr) == 0;
}

// The first aligned slot met, with what it holds last: a later layer may write it again, and
// the reload check reads it back as a whole word.
void note_witness(SlotWriter* writer, uintptr_t slot_addr, void* value) {
  if (!writer->witness_allowed || !is_aligned(slot_addr, alignof(void*))) return;
  if (writer->witness_slot != 0 && writer->witness_slot != slot_addr) return;
  writer->witness_slot = slot_addr;
  writer->witness_value = value;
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
  void** slot = reinterpret_cast<void**>(slot_addr);
  // An absolute slot holds its symbol's address plus the addend; it keeps that offset from
  // the replacement, and hands back the symbol's address without it.
  uint64_t addend = type_of(reloc) == arch::kAbsoluteType ? reloc.r_addend : 0;
  void* wanted = offset_by(target.replacement, addend);
  if (target.outcome != nullptr) target.outcome->slots++;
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

  int result = open_slot_page(writer, slot_addr);
  if (result != 0) {
    writer->failures++;
    return replace_failed(target, section, result);
  }
  void* previous = slot_value(slot_addr);
  if (target.previous_out != nullptr) __atomic_store_n(target.previous_out, offset_by(previous, 0 - addend), __ATOMIC_RELEASE);
  if (target.outcome != nullptr && !target.outcome->rewritten) {  // the first slot: the PLT slot comes first
    target.outcome->rewritten = true;
    target.outcome->previous = offset_by(previous, 0 - addend);
  }
  if (writer->self == 0) writer->self = util::self_pid();
  if (util::write_memory_safely(writer->self, slot, &wanted, sizeof(void*)) != sizeof(void*) &&
      (!reopen_with_fresh_protection(writer, slot_addr) ||
       util::write_memory_safely(writer->self, slot, &wanted, sizeof(void*)) != sizeof(void*))) {
    VL_LOGE("Fail to write new address into GOT/Data item, dest_address: %p", slot);
    writer->failures++;
    return replace_failed(target, section, VL_RESULT_FAULT);
  }
  note_witness(writer, slot_addr, wanted);
  VL_LOGI("VL_HK_OK %p: %p -> %p %s %s\n", slot, previous, wanted, target.symbol, self->pathname);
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
  int result = hook_symbol(self, symbol, replacement, previous_out, &writer);
  close_writer(&writer);
  return result;
}
