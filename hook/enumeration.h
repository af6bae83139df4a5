// What the engine may assume about the records of semi_dl_iterate_phdr.
#pragma once

#include <link.h>
#include <stdint.h>

#include <vector>

#include "util.h"

namespace vorlap::enumeration {

// Whether records come from the loader, which keeps every library it reports loaded while
// the callback runs; the memory-map walk of older platforms keeps nothing loaded.
bool from_loader();

// semi_dl_iterate_phdr for a callback that skips records with no name itself: the loader's
// records reach it with no wrapping call each, which a pass would pay for every library.
int iterate_with_unnamed(int (*callback)(dl_phdr_info*, size_t, void*), void* data);

// The records one pass walks, made before the pass takes the engine's locks. From the
// loader they are its own, enumerated live; the memory-map walk asks the loader (dladdr)
// whether each mapping is a library it loaded, which must not happen under vl_pass_lock (a
// constructor inside dlopen holds the loader's lock and may wait for a pass), so its
// records are read here, copied, and walked by the pass later.
class Source {
 public:
  Source();
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  bool from_loader() const { return from_loader_; }
  int iterate(int (*callback)(dl_phdr_info*, size_t, void*), void* data) const;
  int iterate_with_unnamed(int (*callback)(dl_phdr_info*, size_t, void*), void* data) const;

 private:
  bool from_loader_;
  std::vector<dl_phdr_info> records_;  // names owned: freed with the source
};

// One line of the memory map as the walk of older platforms reads it (at most 511 bytes,
// zero-terminated): true, with `record` filled, when it is the first mapping of a library the
// loader knows. The record's name points into `line`, whose newline is cut off.
bool legacy_record(char* line, dl_phdr_info* record);

// Visits the program headers of a record, read without faulting: a library whose file was
// truncated, or one the memory-map walk reports and another thread unloads, ends the walk.
template <typename Visit>
void for_each_phdr(const dl_phdr_info* info, Visit visit) {
  constexpr uint16_t kChunk = 16;
  Elf64_Phdr chunk[kChunk];
  for (uint16_t at = 0; at < info->dlpi_phnum; at = static_cast<uint16_t>(at + kChunk)) {
    uint16_t count = info->dlpi_phnum - at < kChunk ? static_cast<uint16_t>(info->dlpi_phnum - at) : kChunk;
    if (!util::read_memory_safely(chunk, reinterpret_cast<uintptr_t>(info->dlpi_phdr + at), count * sizeof(Elf64_Phdr)))
      return;
    for (uint16_t i = 0; i < count; i++) visit(chunk[i]);
    if (info->dlpi_phnum - at <= kChunk) return;
  }
}

}  // namespace vorlap::enumeration
