// Layer stacks of one library's hooked symbols.
#include "layers.h"

#include <string.h>

namespace vorlap::layers {

// Keeps each symbol's chain of replacements and the callers' previous variables in step as
// requests come and go. No slot is written here: after a push or withdraw, the value to write
// comes from this function. The holds_request and in_chain checks belong before push, which makes
// none itself.
void* slot_value(const SymbolLayers& layers) {
  return layers.stack.empty() ? layers.original : layers.stack.back().replacement;
}

bool holds_request(const SymbolLayers& layers, uint64_t request) {
  for (const Layer& layer : layers.stack)
    if (layer.request == request) return true;
  return false;
}

bool in_chain(const SymbolLayers& layers, const void* replacement) {
  if (replacement == layers.original) return true;
  // With original A and a layer B over it, A and B are in the chain and C is not.
  for (const Layer& layer : layers.stack)
    if (layer.replacement == replacement || layer.previous == replacement) return true;
  return false;
}

void push(SymbolLayers* layers, const Layer& layer) {
  if (layers->stack.empty()) layers->original = layer.previous;
  layers->stack.push_back(layer);
}

void withdraw(SymbolLayers* layers, size_t index) {
  if (index >= layers->stack.size()) return;
  // With B over original A and C over B, withdrawing B links C to A and the slots keep C;
  // withdrawing C needs no re-linking.
  if (index + 1 < layers->stack.size()) {
    Layer& above = layers->stack[index + 1];
    above.previous = layers->stack[index].previous;
    if (above.previous_out != nullptr && above.previous != nullptr) *above.previous_out = above.previous;
  }
  layers->stack.erase(layers->stack.begin() + static_cast<ptrdiff_t>(index));
}

SymbolLayers* LayerTable::find(const char* symbol) {
  for (SymbolLayers& layers : symbols_)
    if (layers.symbol == symbol) return &layers;
  return nullptr;
}

SymbolLayers* LayerTable::find_or_add(const char* symbol) {
  SymbolLayers* known = find(symbol);
  if (known != nullptr) return known;
  // Growing the vector may move its entries, so pointers from earlier lookups end here.
  symbols_.push_back(SymbolLayers{symbol, {}, nullptr});
  return &symbols_.back();
}

void LayerTable::remove_empty() {
  // Going backwards, an erase shifts only entries already visited.
  for (size_t i = symbols_.size(); i-- > 0;)
    if (symbols_[i].stack.empty()) symbols_.erase(symbols_.begin() + static_cast<ptrdiff_t>(i));
}

}  // namespace vorlap::layers
