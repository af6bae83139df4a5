// Chains of previous values: the one owner of every write the engine makes to a request's
// previous variable, and of the invariants of the chains they form.
//
// Each library's requests for one symbol are a stack of layers: the bottom layer replaced the
// original function, every other one the replacement of the layer below it; each remembers
// what it replaced, which is what its previous variable (or, for the engine's loader hooks,
// the library's own previous value) holds.
//
// Invariants, under vl_pass_lock:
// - No chain loops. A previous variable is one location, shared by every library its request
//   is applied to, so the layers of every library follow one order per symbol: a variable
//   that has layers somewhere has a rank, and a request applied to a library where it is new
//   is put at its rank (in the middle of the stack if need be), not on top; a variable with
//   no layer anywhere goes above all. A variable is therefore only ever given a value lower in
//   that order, and a write that would still close a loop is refused (the layer is left out).
// - Every chain ends at an original: a slot's value is taken as "previous" only when it
//   points into code of a loaded image (or is a value the stack itself put there); a slot that
//   does not yet (its library is still being relocated) is left for a later pass.
// - A library's witness of reload is a slot that holds a replacement, never an original.
//
// Lifetimes: LibraryLayers belongs to one library record and dies with it; its destruction
// (or reset() for a library loaded again) drops its layers from the order without writing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "enumeration.h"
#include "registry.h"
#include "slot_writer.h"
#include "vorlap/vl_elf.h"

namespace vorlap::chains {

// What identifies a layer's place in the order of its symbol: its previous variable, or the
// request itself when it has none.
struct OrderKey {
  uintptr_t value;
  bool own;  // value is a request serial
  bool operator==(const OrderKey& other) const { return value == other.value && own == other.own; }
};

struct Layer {
  uint64_t request;     // the request's serial number
  void* replacement;
  void** previous_out;  // may be null
  registry::PerLibraryPrevious per_library;
  OrderKey key;
  void* previous;       // what this layer replaced; null when not known
};

struct SymbolLayers {
  std::string symbol;
  std::vector<Layer> stack;  // bottom first
  void* original;            // what the bottom layer replaced; null when not known
};

// Executable segments of the loaded images, gathered once per pass when a slot is first
// about to be written.
class CodeRanges {
 public:
  // The records of the pass's own source (null: semi_dl_iterate_phdr's).
  void use(const enumeration::Source* source) { source_ = source; }
  bool contains(uintptr_t address);
  void reset() { built_ = false; ranges_.clear(); }

 private:
  void build();
  const enumeration::Source* source_ = nullptr;
  bool built_ = false;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges_;  // sorted [start, end)
};

// The library being brought up to date, while its slots can be written.
struct LibraryAccess {
  vl_elf_image* elf;
  elf::SlotWriter* writer;
  uintptr_t image_start;
  uintptr_t image_end;
  CodeRanges* code;
  // Whether the loader has relocated the library, asked when a slot is first about to be
  // written (0 not asked yet, 1 yes, -1 no: nothing is written, not even page protections).
  int relocated;
};

class LibraryLayers {
 public:
  LibraryLayers() = default;
  ~LibraryLayers() { reset(); }
  LibraryLayers(const LibraryLayers&) = delete;
  LibraryLayers& operator=(const LibraryLayers&) = delete;

  // The library's slots are fresh (loaded again): its layers are gone, nothing is written.
  void reset();
  bool empty() const { return symbols_.empty(); }

  // Takes out the layers whose requests are no longer registered, then gives every symbol's
  // slots what its stack calls for (which also mends slots a failed write left behind).
  void withdraw_released(LibraryAccess* access);
  // Puts `request` into its symbol's stack at its place in the order, unless it is there.
  void apply(LibraryAccess* access, const registry::HookRequest& request);

  const SymbolLayers* find(const char* symbol) const;
  // The symbol one of whose layers has `replacement`; null when none.
  const std::string* symbol_replaced_by(const void* replacement) const;

  // What each previous variable was given in this library.
  template <typename Visit>
  void for_each_previous(Visit visit) const {
    for (const SymbolLayers& layers : symbols_)
      for (const Layer& layer : layers.stack)
        if (layer.previous_out != nullptr && layer.previous != nullptr) visit(layers.symbol, layer.previous_out, layer.previous);
  }

 private:
  SymbolLayers* find(const char* symbol);
  SymbolLayers* find_or_add(const char* symbol);
  void remove_layer(SymbolLayers* layers, size_t index, LibraryAccess* access);
  void insert_layer(SymbolLayers* layers, size_t index, const Layer& layer, LibraryAccess* access);

  std::vector<SymbolLayers> symbols_;
  // Replacements of the layers withdraw_released took out of one stack. Kept here, not on the
  // stack of a guarded section, which a fault leaves without running destructors.
  std::vector<void*> taken_out_;
  uintptr_t image_start_ = 0;
  uintptr_t image_end_ = 0;
};

// After a whole pass in which layers went (withdrawn, or their library unloaded): a shared
// previous variable last written for one of them may still name a replacement that is gone
// from its chains. Each such variable is given what one of its remaining layers replaced.
struct Candidates {
  const std::string* symbol;
  void** variable;
  std::vector<void*> values;
};
bool relink_needed();
void relink(const std::vector<Candidates>& candidates);

template <typename ForEachLibrary>
void relink_shared_variables(ForEachLibrary for_each_library) {
  if (!relink_needed()) return;
  std::vector<Candidates> candidates;
  for_each_library([&](const LibraryLayers& library) {
    library.for_each_previous([&](const std::string& symbol, void** variable, void* previous) {
      for (Candidates& known : candidates)
        if (known.variable == variable) return known.values.push_back(previous);
      candidates.push_back({&symbol, variable, {previous}});
    });
  });
  relink(candidates);
}

// After a whole pass (its sweep of unloaded libraries included): the places of variables
// whose layers all went with their libraries are given up.
void end_of_pass();

// Layers left out since the last call because their previous variable would have closed a
// loop (two replacements for one symbol sharing a variable, both applied to one library).
size_t take_refusals();

}  // namespace vorlap::chains
