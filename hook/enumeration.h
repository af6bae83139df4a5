// What the engine may assume about the records of semi_dl_iterate_phdr.
#pragma once

#include <link.h>
#include <stdint.h>

#include "util.h"

namespace vorlap::enumeration {

// Whether records come from the loader, which keeps every library it reports loaded while
// the callback runs; the memory-map walk of older platforms keeps nothing loaded.
bool from_loader();

// semi_dl_iterate_phdr for a callback that skips records with no name itself: the loader's
// records reach it with no wrapping call each, which a pass would pay for every library.
int iterate_with_unnamed(int (*callback)(dl_phdr_info*, size_t, void*), void* data);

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
