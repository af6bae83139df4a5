#include "libraries.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <new>

#include "enumeration.h"
#include "util.h"

namespace vorlap::libraries {

struct RejectedPath {
  char* pathname;
  uint64_t decided_at;
  uint64_t seen_in;
};

namespace {

// Paths compared byte by byte as unsigned characters, as strcmp does.
struct PathLess {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};
using RejectedMap = std::map<const char*, RejectedPath*, PathLess>;

// Never destroyed: the worker and late callers may outlive static destruction.
RejectedMap& rejected() {
  static auto* map = new RejectedMap();
  return *map;
}

void release(Library* library) {
  free(library->pathname);
  delete library;
}

void release(RejectedPath* record) {
  free(record->pathname);
  free(record);
}

bool slot_in_image(const dl_phdr_info* info, uintptr_t slot) {
  for (uint16_t i = 0; i < info->dlpi_phnum; i++) {
    const Elf64_Phdr& ph = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && ph.p_memsz >= sizeof(void*) && slot >= start &&
        slot - start <= ph.p_memsz - sizeof(void*))
      return true;
  }
  return false;
}

template <typename Map, typename Release>
void sweep_map(Map* map, uint64_t pass, Release release_one) {
  for (auto it = map->begin(); it != map->end();) {
    if (pass != 0 && it->second->seen_in == pass) {
      ++it;
      continue;
    }
    release_one(it->second);
    it = map->erase(it);
  }
}

}  // namespace

LibraryMap& all() {
  static auto* map = new LibraryMap();
  return *map;
}

Library* create(const char* path, const dl_phdr_info* info) {
  auto* library = new (std::nothrow) Library();
  if (library == nullptr) return nullptr;
  library->pathname = strdup(path);
  if (library->pathname == nullptr) {
    delete library;
    return nullptr;
  }
  take_record(library, info);
  return library;
}

void forget(LibraryMap::iterator at) {
  release(at->second);
  all().erase(at);
}

void take_record(Library* library, const dl_phdr_info* info) {
  library->reported_name = info->dlpi_name;
  library->load_bias = info->dlpi_addr;
  library->phdr = info->dlpi_phdr;
  library->phdr_count = info->dlpi_phnum;
  uintptr_t start = UINTPTR_MAX, end = 0;
  enumeration::for_each_phdr(info, [&](const Elf64_Phdr& ph) {
    if (ph.p_type != PT_LOAD) return;
    if (info->dlpi_addr + ph.p_vaddr < start) start = info->dlpi_addr + ph.p_vaddr;
    if (info->dlpi_addr + ph.p_vaddr + ph.p_memsz > end) end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
  });
  library->image_start = start == UINTPTR_MAX ? 0 : start;
  library->image_end = end;
}

namespace {

// The witness holds `value`, not what the engine wrote: whether another writer put it there.
bool another_writer_was_here(const Library& library, void* value, const ReloadEvidence& evidence) {
  const chains::SymbolLayers* layers = library.layers.find(library.witness_symbol.c_str());
  if (layers == nullptr || value == layers->original) return false;
  uintptr_t address = reinterpret_cast<uintptr_t>(value);
  // A library listed before the loader relocated it holds no function yet.
  if (!evidence.is_code(evidence.context, address)) return false;
  for (const chains::Layer& layer : layers->stack)
    if (layer.replacement == value) return true;
  return evidence.nothing_unloaded || !evidence.is_definition(evidence.context, layers->symbol.c_str(), address);
}

}  // namespace

// A library unloaded and loaded again at the same address has fresh slots: the witness no
// longer holds the replacement the engine wrote (an original would look the same). Records
// from the loader keep the library loaded while it is read, once the slot is known to lie in
// its image; the memory-map walk keeps nothing loaded, so the slot is then read without faulting.
bool still_hooked_elsewhere(Library& library, const dl_phdr_info* info, bool from_loader,
                            const ReloadEvidence& evidence) {
  uintptr_t slot = library.writer.witness_slot;
  void* value = nullptr;
  if (from_loader) {
    if (!slot_in_image(info, slot)) return false;
    value = *reinterpret_cast<void* const volatile*>(slot);
  } else if (!util::read_memory_safely(&value, slot, sizeof value)) {
    return false;
  }
  if (value == library.writer.witness_value) return true;
  if (!another_writer_was_here(library, value, evidence)) return false;
  library.writer.witness_value = value;  // what the slot holds now tells the next reload
  return true;
}

// With nothing unloaded since the last pass, the loader's name text and program headers where
// they were are the same library, without comparing the text (paths share long prefixes, and
// every pass meets every library); after an unload another library may sit at that address
// with its name at the same place, so the text is compared.
bool same_library(Library* library, const dl_phdr_info* info, bool names_stable) {
  if (names_stable && info->dlpi_name == library->reported_name && info->dlpi_phdr == library->phdr &&
      info->dlpi_phnum == library->phdr_count)
    return true;
  if (strcmp(library->pathname, info->dlpi_name) != 0) return false;
  library->reported_name = info->dlpi_name;
  return true;
}

void keep_witness(Library* library, uintptr_t slot, void* value, bool cut_short) {
  if (library->writer.witness_slot == 0 && cut_short) {
    library->writer.witness_slot = slot;
    library->writer.witness_value = value;
  }
  if (library->layers.empty()) library->writer.witness_slot = 0;
  const std::string* symbol = library->layers.symbol_replaced_by(library->writer.witness_value);
  if (symbol != nullptr) library->witness_symbol = *symbol;
}

void mark_seen(RejectedPath* record, uint64_t pass);

RejectedPath* known_rejected(uint64_t generation, uint64_t pass, const char* path) {
  auto known = rejected().find(path);
  if (known == rejected().end()) return nullptr;
  return still_rejected(known->second, generation, pass) ? known->second : nullptr;
}

// How many rejected paths the pass numbered g_counted_pass saw, to skip a sweep with nothing to forget.
uint64_t g_counted_pass = 0;
size_t g_rejected_seen = 0;

void mark_seen(RejectedPath* record, uint64_t pass) {
  if (record->seen_in == pass) return;
  if (g_counted_pass != pass) {
    g_counted_pass = pass;
    g_rejected_seen = 0;
  }
  g_rejected_seen++;
  record->seen_in = pass;
}

const char* rejected_path(const RejectedPath* record) { return record->pathname; }
bool rejected_at(const RejectedPath* record, uint64_t generation) { return record->decided_at == generation; }

bool still_rejected(RejectedPath* record, uint64_t generation, uint64_t pass) {
  if (record->decided_at != generation) return false;
  mark_seen(record, pass);
  return true;
}

RejectedPath* remember_rejected(uint64_t generation, uint64_t pass, const char* path) {
  auto known = rejected().find(path);
  if (known != rejected().end()) {
    known->second->decided_at = generation;
    mark_seen(known->second, pass);
    return known->second;
  }
  auto* record = static_cast<RejectedPath*>(calloc(1, sizeof(RejectedPath)));
  if (record == nullptr) return nullptr;
  record->pathname = strdup(path);
  if (record->pathname == nullptr) {
    free(record);
    return nullptr;
  }
  record->decided_at = generation;
  mark_seen(record, pass);
  rejected().emplace(record->pathname, record);
  return record;
}

void sweep(uint64_t pass, size_t seen) {
  if (pass != 0 && seen == all().size()) return;  // every record was seen: nothing to forget
  sweep_map(&all(), pass, [](Library* library) { release(library); });
}

void sweep_rejected(uint64_t pass) {
  if (pass != 0 && g_counted_pass == pass && g_rejected_seen == rejected().size()) return;
  sweep_map(&rejected(), pass, [](RejectedPath* record) { release(record); });
}

}  // namespace vorlap::libraries
