// Internal view of the maps cache: which file a cached mapping shows.
#pragma once

#include <stdint.h>

namespace vorlap::maps {

struct FileIdentity {
  uint32_t major;
  uint32_t minor;
  uint64_t inode;
};

// The file of the cached mapping that holds `addr`; false when none does. Usable from
// callbacks of vl_maps_iterate (the thread's lock is reused).
bool identity_at(uintptr_t addr, FileIdentity* file);

}  // namespace vorlap::maps
