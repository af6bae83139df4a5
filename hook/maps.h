// Internal view of the maps cache: which file a cached mapping shows.
#pragma once

#include <stdint.h>

namespace vorlap::maps {

struct FileIdentity {
  uint32_t major;
  uint32_t minor;
  uint64_t inode;
};

struct MappingView {
  uintptr_t start;
  uintptr_t end;
  char perms[4];
  FileIdentity file;
  bool path_is_expected;  // see mapping_of_file
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.inode == b.inode && a.major == b.major && a.minor == b.minor;
}

// The cached mapping that holds `addr` (a binary search); false when none does.
bool mapping_at(uintptr_t addr, MappingView* view);

// The same, also telling whether the cached mapping carries `path` (a library's mapping
// normally does; one that does not may be a stale entry of an unloaded library).
bool mapping_of_file(uintptr_t addr, const char* path, MappingView* view);

}  // namespace vorlap::maps
