// Finds where a library is loaded (its path and load bias), from the loader's list of
// loaded objects or from the process memory map.
#pragma once

#include <stdint.h>

#include <string>

namespace tarvo::linker {

class MapUtil {
 public:
  // One line of /proc/self/maps.
  struct MapEntry {
    std::string path;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    int flags = 0;  // kReadable | kExecutable
  };
  static constexpr int kReadable = 1;
  static constexpr int kExecutable = 4;

  // Both leave `load_bias` and `path` untouched when they return false.
  static bool GetLoadInfoByDl(const std::string& name, unsigned long long* load_bias,
                              std::string& path);
  static bool GetLoadInfoByMaps(const std::string& name, unsigned long long* load_bias,
                                std::string& path);

  // Reads the ELF header mapped at `entry.start` and gives, for its first executable
  // loadable segment, the link-time address that file offset 0 would have in that segment
  // (p_vaddr - p_offset); the executable mapping of file offset X at address A then has the
  // load bias A - X - that value, whether or not the segment starts on a page boundary.
  static bool ReadLoadBias(MapEntry& entry, unsigned long long* link_address_of_offset_0);

  // Copies the T at `address` when the entry is readable and holds all of it, aligned.
  template <typename T>
  static bool GetVal(MapEntry& entry, unsigned long address, T* out);

  // Whether the first occurrence of `suffix` in `text` is at its very end.
  static bool EndsWith(const char* text, const char* suffix);

  // Parses one line of /proc/self/maps; false when it lacks the address range, permissions
  // or offset.
  static bool ParseMapsLine(const char* line, MapEntry* entry);
};

}  // namespace tarvo::linker
