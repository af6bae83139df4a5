// Internal view of the maps cache: which file a cached mapping shows.
#pragma once

#include <stdint.h>
#include <stdio.h>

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

// Fills the cache from the lines of `maps` as from /proc/self/maps, and marks it current
// until the next invalidation: lets the fuzzer and tests feed the parser text of their own.
void parse_for_testing(FILE* maps);

// The cached mapping that holds `addr` (a binary search); false when none does.
bool mapping_at(uintptr_t addr, MappingView* view);

// The same, also telling whether the cached mapping carries `path` (a library's mapping
// normally does; one that does not may be a stale entry of an unloaded library).
bool mapping_of_file(uintptr_t addr, const char* path, MappingView* view);

// The fork rule of the cache lock (see locks.h): taken for writing before a fork unless this
// thread holds it (a callback of vl_maps_iterate), released after it in both processes.
void fork_prepare();
void fork_parent();
void fork_child();

}  // namespace vorlap::maps
