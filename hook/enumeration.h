// What the engine may assume about the records of semi_dl_iterate_phdr.
#pragma once

#include <link.h>

namespace vorlap::enumeration {

// Whether records come from the loader, which keeps every library it reports loaded while
// the callback runs; the memory-map walk of older platforms keeps nothing loaded.
bool from_loader();

// One line of the memory map as the walk of older platforms reads it (at most 511 bytes,
// zero-terminated): true, with `record` filled, when it is the first mapping of a library the
// loader knows. The record's name points into `line`, whose newline is cut off.
bool legacy_record(char* line, dl_phdr_info* record);

}  // namespace vorlap::enumeration
