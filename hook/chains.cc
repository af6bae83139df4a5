#include "chains.h"

#include <link.h>
#include <string.h>

#include <algorithm>

#include "enumeration.h"
#include "log.h"
#include "util.h"
#include "vorlap/semi_dlfcn.h"

namespace vorlap::chains {
namespace {

using elf::SlotVerdict;
using elf::SlotVetter;

// Previous variables are the clients' plain pointers, read by their replacements on any
// thread while passes write them: whole-word atomic stores, released after what they name.
void store_previous(void** variable, void* value) { __atomic_store_n(variable, value, __ATOMIC_RELEASE); }
void* load_previous(void** variable) { return __atomic_load_n(variable, __ATOMIC_ACQUIRE); }

// --- the order of each symbol's layers across libraries ------------------------------------

struct OrderEntry {
  OrderKey key;
  size_t layers;  // in all libraries
  void* replacement;
  void** previous_out;
};

struct SymbolOrder {
  std::string symbol;
  std::vector<OrderEntry> entries;  // bottom first
};

// Under vl_pass_lock; never destroyed (passes may run during static destruction).
std::vector<SymbolOrder>& orders() {
  static auto* all = new std::vector<SymbolOrder>();
  return *all;
}

SymbolOrder* order_of(const std::string& symbol, bool create) {
  for (SymbolOrder& order : orders())
    if (order.symbol == symbol) return &order;
  if (!create) return nullptr;
  orders().push_back(SymbolOrder{symbol, {}});
  return &orders().back();
}

OrderKey key_of(const registry::HookRequest& request) {
  if (request.previous_out != nullptr) return {reinterpret_cast<uintptr_t>(request.previous_out), false};
  return {static_cast<uintptr_t>(request.serial), true};
}

// Position of `key` in the order of `symbol`; -1 when it has no layer anywhere.
long rank_of(const std::string& symbol, const OrderKey& key) {
  SymbolOrder* order = order_of(symbol, false);
  if (order == nullptr) return -1;
  for (size_t i = 0; i < order->entries.size(); i++)
    if (order->entries[i].key == key) return static_cast<long>(i);
  return -1;
}

void count_in(const std::string& symbol, const Layer& layer) {
  SymbolOrder* order = order_of(symbol, true);
  for (OrderEntry& entry : order->entries)
    if (entry.key == layer.key) {
      if (entry.layers++ == 0) {  // a place kept for a library loaded again
        entry.replacement = layer.replacement;
        entry.previous_out = layer.previous_out;
      }
      return;
    }
  order->entries.push_back({layer.key, 1, layer.replacement, layer.previous_out});  // a new variable goes on top
}

bool g_relink_needed = false;
size_t g_refusals = 0;

// A withdrawn layer gives up its variable's place at once (registered again, it goes on top);
// one that went with its library (unloaded, or loaded again) keeps it to the end of the pass,
// so that the library loaded again gets its layers in the order they had.
void count_out(const std::string& symbol, const OrderKey& key, bool keep_place) {
  g_relink_needed = true;
  SymbolOrder* order = order_of(symbol, false);
  if (order == nullptr) return;
  for (size_t i = 0; i < order->entries.size(); i++) {
    if (!(order->entries[i].key == key)) continue;
    if (--order->entries[i].layers == 0 && !keep_place) order->entries.erase(order->entries.begin() + static_cast<long>(i));
    return;
  }
}

// Whether giving `variable` the value `value` would close a loop: walking from `value`
// through the previous variables of the replacements met comes back to `variable`.
bool closes_loop(const std::string& symbol, void** variable, void* value) {
  SymbolOrder* order = order_of(symbol, false);
  if (order == nullptr) return false;
  std::vector<void*> pending = {value};
  std::vector<void**> visited;
  while (!pending.empty()) {
    void* at = pending.back();
    pending.pop_back();
    for (const OrderEntry& entry : order->entries) {
      if (entry.replacement != at || entry.previous_out == nullptr) continue;
      if (entry.previous_out == variable) return true;
      if (std::find(visited.begin(), visited.end(), entry.previous_out) != visited.end()) continue;
      visited.push_back(entry.previous_out);
      pending.push_back(load_previous(entry.previous_out));
    }
  }
  return false;
}

// The only place a previous variable is written. False (nothing written) when the write
// would close a loop.
bool set_previous(const std::string& symbol, const Layer& layer, void* value, const LibraryAccess& access) {
  if (layer.previous_out != nullptr) {
    if (value == layer.replacement || closes_loop(symbol, layer.previous_out, value)) {
      VL_LOGW("previous of %s in %s left out: it would close a loop", symbol.c_str(), access.elf->pathname);
      g_refusals++;
      return false;
    }
    store_previous(layer.previous_out, value);
  }
  if (layer.per_library != nullptr) layer.per_library(access.image_start, access.image_end, value);
  return true;
}

void* slot_value(const SymbolLayers& layers) {
  return layers.stack.empty() ? layers.original : layers.stack.back().replacement;
}

bool in_chain(const SymbolLayers& layers, const void* replacement) {
  if (replacement == layers.original) return true;
  for (const Layer& layer : layers.stack)
    if (layer.replacement == replacement || layer.previous == replacement) return true;
  return false;
}

bool holds(const SymbolLayers& layers, uint64_t request, const OrderKey& key) {
  for (const Layer& layer : layers.stack)
    if (layer.request == request || layer.key == key) return true;
  return false;
}

// A slot's value can be a "previous" when it points into code of a loaded image, or is what
// the stack itself put there.
bool plausible(const SymbolLayers* layers, LibraryAccess* access, void* value) {
  if (layers != nullptr && (value == slot_value(*layers) || value == layers->original)) return true;
  return access->code->contains(reinterpret_cast<uintptr_t>(value));
}

bool is_code(void* code, uintptr_t value) { return static_cast<CodeRanges*>(code)->contains(value); }

// glibc lists a library before it relocates it: such a library is left whole for a later pass.
bool relocated(LibraryAccess* access) {
  if (access->relocated == 0) access->relocated = elf::relocations_applied(access->elf, is_code, access->code) ? 1 : -1;
  return access->relocated > 0;
}

struct MendContext {
  const SymbolLayers* layers;
  const std::vector<void*>* taken_out;  // replacements of the layers withdrawn just now
  LibraryAccess* access;
};

// A slot that holds a function the stack never had was written by someone else (another copy
// of the engine, say, over the top layer): it is left alone, or that writer's layer would go.
bool written_by_others(const MendContext& mend, void* current) {
  if (in_chain(*mend.layers, current)) return false;
  if (std::find(mend.taken_out->begin(), mend.taken_out->end(), current) != mend.taken_out->end()) return false;
  return mend.access->code->contains(reinterpret_cast<uintptr_t>(current));
}

SlotVerdict vet_mend(void* context, void* current, bool) {
  auto* mend = static_cast<MendContext*>(context);
  if (!relocated(mend->access) || !plausible(mend->layers, mend->access, current)) return SlotVerdict::kDefer;
  return written_by_others(*mend, current) ? SlotVerdict::kRefuse : SlotVerdict::kWrite;
}

struct TopContext {
  const std::string* symbol;
  const SymbolLayers* layers;  // may be null
  Layer* layer;
  LibraryAccess* access;
};

SlotVerdict vet_top(void* context, void* current, bool first) {
  auto* top = static_cast<TopContext*>(context);
  if (!relocated(top->access) || !plausible(top->layers, top->access, current)) return SlotVerdict::kDefer;
  // The variable gets its value before the slot sends calls to the replacement.
  if (first && !set_previous(*top->symbol, *top->layer, current, *top->access)) return SlotVerdict::kRefuse;
  return SlotVerdict::kWrite;
}

// Writes `value` into the slots of `symbol` through the vetter given.
void write_slots(LibraryAccess* access, const char* symbol, void* value, const SlotVetter& vetter, bool replacement,
                 elf::SymbolOutcome* outcome) {
  elf::SlotWriter* writer = access->writer;
  writer->vetter = &vetter;
  writer->witness_allowed = replacement;
  elf::hook_symbol(access->elf, symbol, value, nullptr, writer, outcome);
  writer->vetter = nullptr;
  writer->witness_allowed = false;
}

int code_range_callback(dl_phdr_info* info, size_t, void* data) {
  auto* ranges = static_cast<std::vector<std::pair<uintptr_t, uintptr_t>>*>(data);
  enumeration::for_each_phdr(info, [&](const Elf64_Phdr& ph) {
    uintptr_t start, end;
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0 || __builtin_add_overflow(info->dlpi_addr, ph.p_vaddr, &start) ||
        __builtin_add_overflow(start, ph.p_memsz, &end))
      return;
    ranges->emplace_back(start, end);
  });
  return 0;
}

}  // namespace

bool relink_needed() { return g_relink_needed; }

void end_of_pass() {
  for (SymbolOrder& order : orders())
    order.entries.erase(std::remove_if(order.entries.begin(), order.entries.end(),
                                       [](const OrderEntry& entry) { return entry.layers == 0; }),
                        order.entries.end());
}

void relink(const std::vector<Candidates>& candidates) {
  g_relink_needed = false;
  for (const Candidates& known : candidates) {
    if (std::find(known.values.begin(), known.values.end(), load_previous(known.variable)) != known.values.end())
      continue;
    for (void* value : known.values)
      if (!closes_loop(*known.symbol, known.variable, value)) {
        store_previous(known.variable, value);
        break;
      }
  }
}

size_t take_refusals() {
  size_t refusals = g_refusals;
  g_refusals = 0;
  return refusals;
}

// --- code of the loaded images -----------------------------------------------------------------

void CodeRanges::build() {
  ranges_.clear();
  if (source_ != nullptr)
    source_->iterate(code_range_callback, &ranges_);
  else
    semi_dl_iterate_phdr(code_range_callback, &ranges_);
  std::sort(ranges_.begin(), ranges_.end());
  built_ = true;
}

bool CodeRanges::contains(uintptr_t address) {
  if (!built_) build();
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::make_pair(address, UINTPTR_MAX));
  return after != ranges_.begin() && address < std::prev(after)->second;
}

// --- one library's stacks --------------------------------------------------------------------

void LibraryLayers::reset() {
  for (SymbolLayers& layers : symbols_)
    for (const Layer& layer : layers.stack) {
      count_out(layers.symbol, layer.key, true);
      if (layer.per_library != nullptr) layer.per_library(image_start_, image_end_, nullptr);
    }
  symbols_.clear();
}

const SymbolLayers* LibraryLayers::find(const char* symbol) const {
  for (const SymbolLayers& layers : symbols_)
    if (layers.symbol == symbol) return &layers;
  return nullptr;
}

const std::string* LibraryLayers::symbol_replaced_by(const void* replacement) const {
  for (const SymbolLayers& layers : symbols_)
    for (const Layer& layer : layers.stack)
      if (layer.replacement == replacement) return &layers.symbol;
  return nullptr;
}

SymbolLayers* LibraryLayers::find(const char* symbol) {
  for (SymbolLayers& layers : symbols_)
    if (layers.symbol == symbol) return &layers;
  return nullptr;
}

SymbolLayers* LibraryLayers::find_or_add(const char* symbol) {
  if (SymbolLayers* known = find(symbol)) return known;
  symbols_.push_back(SymbolLayers{symbol, {}, nullptr});
  return &symbols_.back();
}

// The layer above the one taken out now replaces what that one replaced.
void LibraryLayers::remove_layer(SymbolLayers* layers, size_t index, LibraryAccess* access) {
  Layer removed = layers->stack[index];
  if (index + 1 < layers->stack.size()) {
    Layer& above = layers->stack[index + 1];
    above.previous = removed.previous;
    if (above.previous != nullptr) set_previous(layers->symbol, above, above.previous, *access);
  }
  if (removed.per_library != nullptr) removed.per_library(access->image_start, access->image_end, nullptr);
  count_out(layers->symbol, removed.key, false);
  layers->stack.erase(layers->stack.begin() + static_cast<long>(index));
}

// Below the top: the slots keep their value; the new layer replaces the one below it and is
// what the one above it now replaces.
void LibraryLayers::insert_layer(SymbolLayers* layers, size_t index, const Layer& layer, LibraryAccess* access) {
  void* below = index == 0 ? layers->original : layers->stack[index - 1].replacement;
  if (below == nullptr) return;
  Layer placed = layer;
  placed.previous = below;
  Layer& above = layers->stack[index];
  if (above.previous_out != nullptr && closes_loop(layers->symbol, above.previous_out, placed.replacement)) return;
  if (!set_previous(layers->symbol, placed, below, *access)) return;
  above.previous = placed.replacement;
  set_previous(layers->symbol, above, placed.replacement, *access);
  layers->stack.insert(layers->stack.begin() + static_cast<long>(index), placed);
  count_in(layers->symbol, placed);
}

void LibraryLayers::withdraw_released(LibraryAccess* access) {
  image_start_ = access->image_start;
  image_end_ = access->image_end;
  for (SymbolLayers& layers : symbols_) {
    taken_out_.clear();
    for (size_t i = layers.stack.size(); i-- > 0;)
      if (!registry::registered(layers.stack[i].request)) {
        taken_out_.push_back(layers.stack[i].replacement);
        remove_layer(&layers, i, access);
      }
    void* value = slot_value(layers);
    if (value == nullptr) continue;
    MendContext context = {&layers, &taken_out_, access};
    SlotVetter vetter = {vet_mend, &context};
    write_slots(access, layers.symbol.c_str(), value, vetter, !layers.stack.empty(), nullptr);
  }
  symbols_.erase(std::remove_if(symbols_.begin(), symbols_.end(),
                                [](const SymbolLayers& layers) { return layers.stack.empty(); }),
                 symbols_.end());
}

void LibraryLayers::apply(LibraryAccess* access, const registry::HookRequest& request) {
  image_start_ = access->image_start;
  image_end_ = access->image_end;
  Layer layer = {request.serial, request.replacement, request.previous_out, request.per_library, key_of(request),
                 nullptr};
  SymbolLayers* layers = find(request.symbol);
  if (layers != nullptr && holds(*layers, request.serial, layer.key)) {
    // The variable is in this stack already, for another replacement: one variable cannot
    // hold two places of one chain.
    for (const Layer& there : layers->stack)
      if (there.key == layer.key && there.request != request.serial && there.replacement != request.replacement) {
        VL_LOGW("previous of %s in %s left out: it would close a loop", request.symbol, access->elf->pathname);
        g_refusals++;
        break;
      }
    return;
  }
  if (layers != nullptr && in_chain(*layers, request.replacement)) return;
  long rank = rank_of(request.symbol, layer.key);
  if (layers != nullptr && rank >= 0) {
    for (size_t i = 0; i < layers->stack.size(); i++)
      if (rank_of(request.symbol, layers->stack[i].key) > rank) return insert_layer(layers, i, layer, access);
  }
  std::string symbol = request.symbol;
  TopContext context = {&symbol, layers, &layer, access};
  SlotVetter vetter = {vet_top, &context};
  elf::SymbolOutcome outcome = {};
  write_slots(access, request.symbol, request.replacement, vetter, true, &outcome);
  void* previous = nullptr;
  if (outcome.rewritten) {
    previous = outcome.previous;
  } else if (outcome.held > 0 && outcome.deferred == 0 && !outcome.refused) {
    // Slots that held the replacement already (hooked by hand): what it replaced is what its
    // previous variable was given then.
    previous = request.previous_out != nullptr ? load_previous(request.previous_out) : nullptr;
  } else {
    return;
  }
  layers = find_or_add(request.symbol);
  layer.previous = previous;
  if (layers->stack.empty()) layers->original = previous;
  layers->stack.push_back(layer);
  count_in(layers->symbol, layer);
}

}  // namespace vorlap::chains
