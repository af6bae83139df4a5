// The early exit of a pass: the loader counts the libraries it loaded and unloaded
// (dlpi_adds, dlpi_subs); when neither count moved since a whole pass that left nothing to
// try again, and the registry did not change, a pass has nothing to do and stops at the
// first record. Records without the counters (older loaders, the engine's own record of the
// linker, the memory-map walk) cannot tell.
//
// Owned by passes: everything here is under vl_pass_lock.
#pragma once

#include <link.h>
#include <stddef.h>
#include <stdint.h>

namespace vorlap::counters {

struct Reading {
  bool valid;
  uint64_t adds;
  uint64_t subs;
  uint64_t generation;  // of the registry the pass applied
};

bool has_counters(const dl_phdr_info* info, size_t size);
// Whether the loader's records are long enough to hold the counters at all.
bool records_carry_counters(size_t size);
Reading read(const dl_phdr_info* info, uint64_t generation);
// Whether nothing was loaded, unloaded or registered since the last settled pass.
bool unchanged(const Reading& now);
// After a whole pass: its reading becomes the settled one, unless the pass left something to
// try again (a library it could not finish: the next pass must be whole as well).
void settle(const Reading& reading, bool left_something);
void unsettle();

// Whether nothing was unloaded since the last pass that read the counters (so no library can
// have been replaced by another at the same address, with its name text at the same place);
// then notes `now` for the next pass.
bool nothing_unloaded_since_last(const Reading& now);

}  // namespace vorlap::counters
