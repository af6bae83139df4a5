// The requests applied to one library, per symbol, as a stack of layers: the bottom layer
// replaced the original function, every other one the replacement of the layer below it.
// Each layer remembers what it replaced, which is what its request's previous variable
// holds, so that a layer withdrawn from the middle can be skipped by re-linking the one
// above it, and a stack emptied gives the slots their original back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace vorlap::layers {

struct Layer {
  uint64_t request;      // the request's serial number
  void* replacement;
  void** previous_out;   // the request's previous variable, may be null
  void* previous;        // what this layer replaced; null when not known
};

struct SymbolLayers {
  std::string symbol;
  std::vector<Layer> stack;  // bottom first
  void* original;            // what the bottom layer replaced; null when not known
};

// What the slots of `layers` must hold: the top replacement, else the original (null when
// not known: the slots are then left as they are).
void* slot_value(const SymbolLayers& layers);

// Whether `request` is a layer already, or `replacement` is anywhere in the chain (applying
// it again would make calling `previous` run in a circle).
bool holds_request(const SymbolLayers& layers, uint64_t request);
bool in_chain(const SymbolLayers& layers, const void* replacement);

// Puts a layer on top; `previous` is what the slots held before it (null: not known).
void push(SymbolLayers* layers, const Layer& layer);

// Takes out the layer at `index`. The layer above it, if any, now replaces what the
// withdrawn one replaced, and its previous variable is told so.
void withdraw(SymbolLayers* layers, size_t index);

class LayerTable {
 public:
  SymbolLayers* find(const char* symbol);
  SymbolLayers* find_or_add(const char* symbol);
  void remove_empty();
  void clear() { symbols_.clear(); }
  bool empty() const { return symbols_.empty(); }
  std::vector<SymbolLayers>& symbols() { return symbols_; }

 private:
  std::vector<SymbolLayers> symbols_;
};

}  // namespace vorlap::layers
