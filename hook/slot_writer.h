// Slot writing for one library at a time: the file the library was admitted as, the page
// kept open for writing from one slot to the next, and the first slot written, by which the
// refresh engine later recognises a library loaded again at the same address.
//
// The writer owns every page protection the engine changes: a page it opens gets back the
// protection the loader gave it, read from the image's own program headers while the loader
// keeps the library mapped (see slot_writer.cc), never one read earlier from the memory map.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "elf_image.h"
#include "maps.h"
#include "vorlap/vl_elf.h"

namespace vorlap::elf {

// A page opened for the slots, with the protection the loader gave it.
struct OpenSpan {
  uintptr_t start;
  size_t length;
  unsigned int restore_prot;
  bool restore_needed;  // false when it was writable already
};

// What a pass says about a slot before it is written, given the value it holds (its addend
// taken off): write it, leave it for a later pass (it holds no function yet: its library is
// still being relocated), or leave it alone (writing would close a loop of previous values).
enum class SlotVerdict { kWrite, kDefer, kRefuse };
struct SlotVetter {
  // `first`: no slot of this symbol was rewritten yet in this call.
  SlotVerdict (*vet)(void* context, void* current, bool first);
  void* context;
};

// Plain data: it may be abandoned by a fault in a guarded section, and is closed after it.
// A library's slots lie in a few pages (GOT, PLT GOT, relocated read-only data), so those
// stay open until the library is done instead of being opened and closed for every slot.
struct SlotWriter {
  static constexpr int kOpenSpans = 4;
  // The caller runs inside the loader's enumeration, which keeps the library mapped until
  // close_writer: pages stay open from one slot to the next. Otherwise (false, the default)
  // each slot is written, and its page restored, inside an enumeration of the writer's own.
  bool under_loader_lock;
  // The image may be memory the loader does not report (the low-level interface). Otherwise
  // such an image is written only where a fresh read of the memory map shows its file.
  bool any_memory;
  bool identity_known;
  maps::FileIdentity identity;  // the library's file; its slots' mappings must show it
  // Finds the identity when the first slot is opened (may be null): most libraries a pass
  // visits have no slot to write, and need not have the memory map read for them.
  void (*find_identity)(SlotWriter* writer, void* context);
  void* find_identity_context;
  OpenSpan open[kOpenSpans];
  int open_count;
  pid_t self;                   // this process, asked once per writer
  uintptr_t witness_slot;       // first slot that holds a replacement, 0 when none
  void* witness_value;
  bool witness_allowed;         // the value being written is a replacement (not an original)
  int failures;                 // slots that could not be written
  int deferred;                 // slots left for a later pass
  const SlotVetter* vetter;     // null: every slot is written (hooking through a handle)
};

// A writer for the library whose ELF header is at `ehdr`, taking its file from the memory
// map (read again once when the cache shows no mapping of `path` there).
void start_writer(SlotWriter* writer, uintptr_t ehdr, const char* path);
// The same with a file identity already known.
void start_writer(SlotWriter* writer, const maps::FileIdentity& identity);
// Restores the protection of the pages left open, and flushes their instruction cache.
void close_writer(SlotWriter* writer);

// Stores `value` into the aligned word at `addr` of the image (an entry of its symbol table)
// in one store, its page opened and restored as for a slot, under the loader's lock.
// 0 or VL_RESULT_FAULT (no loadable segment holds it, its range is another library's now).
int store_word(const vl_elf_image* image, uintptr_t addr, uint64_t value);

// What one hook_symbol call met: the symbol's slots, and whether one of them was rewritten
// with what the first rewritten slot held before (the addend of an absolute slot taken off).
struct SymbolOutcome {
  int slots;
  bool rewritten;
  void* previous;
  int held;      // slots that held the replacement already
  int deferred;  // slots left for a later pass
  bool refused;  // a slot the vetter refused
};

// vl_elf_hook with the slots written through `writer`; `outcome` (may be null) is added to.
int hook_symbol(vl_elf_image* self, const char* symbol, void* replacement, void** previous_out,
                SlotWriter* writer, SymbolOutcome* outcome = nullptr);

}  // namespace vorlap::elf
