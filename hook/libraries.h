// Library records: one per admitted library load address, with what the last pass that
// hooked it found (its image, its slot writer's witness, its layers), the paths no request
// applied to, and the detection of a library loaded again at the same address.
//
// Lifetimes: records live under vl_pass_lock, from the pass that admits a library to the
// first whole pass that does not see it (its layers go with it, nothing is written), or to a
// record of another library at the same address. A clear keeps them: their layers are the
// engine's knowledge of what the slots hold.
#pragma once

#include <link.h>
#include <stdint.h>

#include <string>
#include <unordered_map>

#include "chains.h"
#include "slot_writer.h"
#include "vorlap/vl_elf.h"

namespace vorlap::libraries {

struct Library {
  char* pathname;                // owned copy of the enumeration's name
  const char* reported_name;     // the enumeration's own name pointer when last seen
  uintptr_t load_bias;
  const Elf64_Phdr* phdr;
  uint16_t phdr_count;
  uintptr_t image_start;         // lowest and end of highest loadable segment
  uintptr_t image_end;
  vl_elf_image elf;
  uint64_t decided_at;           // registry generation of the last applicability test
  uint64_t seen_in;              // last pass that admitted it
  elf::SlotWriter writer;        // its file, its witness, failures and deferrals of the last hooking
  bool retry;                    // something was left: hook again next pass
  uint64_t applied_generation;   // registry generation its layers were brought up to
  chains::LibraryLayers layers;
  std::string witness_symbol;    // the symbol whose slot is the witness
  bool hooked_subs_known;        // the loader's unload count when it was last hooked
  uint64_t hooked_subs;
};

// What a pass knows when a witness slot no longer holds what the engine wrote there.
struct ReloadEvidence {
  // The loader's counters show no unload since the library was last hooked: it was not
  // loaded again.
  bool nothing_unloaded;
  // Whether `value` points into code of a loaded image, and whether it is the definition of
  // `symbol` in a loaded library (what the loader writes into a fresh slot).
  bool (*is_code)(void* context, uintptr_t value);
  bool (*is_definition)(void* context, const char* symbol, uintptr_t value);
  void* context;
};

// Keyed by load address: one path may be loaded more than once (linker namespaces). A hash
// table: a pass that walks every library looks each one up.
using LibraryMap = std::unordered_map<uintptr_t, Library*>;
LibraryMap& all();

Library* create(const char* path, const dl_phdr_info* info);  // null when memory is short
void forget(LibraryMap::iterator at);
void take_record(Library* library, const dl_phdr_info* info);

// Whether the library at the record's address is the one the record was made for and its
// slots still hold what the engine wrote (a witness slot that holds a replacement).
// A pass asks it of each library it does not find settled in the order it kept (which holds
// a copy of the witness for the common case): a record from the loader with the program
// headers where they were, so the slot found in them before is still inside, is read inline;
// still_hooked_elsewhere takes a witness slot with any other record, or with another value.
//
// A witness that holds another value is a reload only when that value is what the loader
// writes: the original the engine replaced, or (after an unload) the definition of the
// symbol. Any other function there is another writer's (a second copy of the engine, say)
// put over the engine's layer: the library keeps its layers and the engine does not chain
// on top of it again, which would close a loop through the other writer's previous value.
bool still_hooked_elsewhere(Library& library, const dl_phdr_info* info, bool from_loader,
                            const ReloadEvidence& evidence);
inline bool still_hooked(Library& library, const dl_phdr_info* info, bool from_loader,
                         const ReloadEvidence& evidence) {
  uintptr_t slot = library.writer.witness_slot;
  if (slot == 0) return true;  // no layer: nothing that could be stale
  if (from_loader && info->dlpi_phdr == library.phdr && info->dlpi_phnum == library.phdr_count &&
      *reinterpret_cast<void* const volatile*>(slot) == library.writer.witness_value)
    return true;
  return still_hooked_elsewhere(library, info, from_loader, evidence);
}
// Whether the record is of the library the record was made for (its path).
// `names_stable`: nothing was unloaded since the last pass (see pass.cc).
bool same_library(Library* library, const dl_phdr_info* info, bool names_stable);
// After a hooking: the witness is the first slot met holding a replacement; the previous one
// stays when the hooking was cut short.
void keep_witness(Library* library, uintptr_t slot, void* value, bool cut_short);

// Paths no request applied to at a registry generation, so that passes with an unchanged
// registry need not match them against every pattern again.
struct RejectedPath;
// The record of `path` when it was rejected at `generation` (marked as seen by `pass`), else null.
RejectedPath* known_rejected(uint64_t generation, uint64_t pass, const char* path);
RejectedPath* remember_rejected(uint64_t generation, uint64_t pass, const char* path);
// The same for a record already at hand.
bool still_rejected(RejectedPath* record, uint64_t generation, uint64_t pass);
const char* rejected_path(const RejectedPath* record);
bool rejected_at(const RejectedPath* record, uint64_t generation);

// Forgets the records the pass numbered `pass` did not see (all of them for 0); `seen` is how
// many it saw.
void sweep(uint64_t pass, size_t seen);
void sweep_rejected(uint64_t pass);

}  // namespace vorlap::libraries
