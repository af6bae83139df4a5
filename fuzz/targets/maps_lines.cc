// The parsers of /proc/self/maps lines: the hook engine's map cache (filled from the input's
// lines, then searched and walked as protection queries do), the heap dump's line parser,
// plus its load-bias reader over an ELF header held in a mapping from the input, and the
// loader-free enumeration's walk of older platforms, one line at a time.
//
// Input: the first byte selects the part; the rest is the text or the mapped bytes.
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "enumeration.h"
#include "map_util.h"
#include "maps.h"
#include "vorlap/vl_maps.h"

namespace {

using tarvo::linker::MapUtil;

int CountEntry(void* data, uintptr_t start, uintptr_t end, const char* perms, uint32_t, const char* path) {
  // Every cached entry has a path of its own and four permission characters.
  if (path == nullptr || path[0] == '\0' || perms == nullptr) __builtin_trap();
  ++*static_cast<size_t*>(data);
  return 0;
}

void HookCache(const uint8_t* data, size_t size) {
  FILE* text = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (text == nullptr) return;
  vorlap::maps::parse_for_testing(text);
  fclose(text);
  size_t entries = 0;
  vl_maps_iterate(CountEntry, &entries);
  // Query the start, the last byte and the end of the first few entries, as slot queries do.
  struct Probe {
    uintptr_t starts[8];
    size_t count;
  } probe = {{}, 0};
  vl_maps_iterate(
      [](void* data, uintptr_t start, uintptr_t end, const char*, uint32_t, const char*) {
        auto* probe = static_cast<Probe*>(data);
        if (probe->count == 8) return 1;
        probe->starts[probe->count++] = start;
        return 0;
      },
      &probe);
  for (size_t i = 0; i < probe.count; i++) {
    uintptr_t start = 0, end = 0;
    const char* perms = nullptr;
    const char* path = nullptr;
    uint32_t offset = 0;
    if (vl_maps_query(probe.starts[i], &start, &end, &perms, &offset, &path) == 1 &&
        (probe.starts[i] < start || probe.starts[i] >= end))
      __builtin_trap();  // a query answers with a mapping that holds the address
    vl_maps_query(probe.starts[i] - 1, nullptr, nullptr, nullptr, nullptr, nullptr);
    vorlap::maps::MappingView view;
    vorlap::maps::mapping_at(probe.starts[i] + 7, &view);
  }
}

// Line by line, as GetLoadInfoByMaps reads the file (lines of at most 1023 bytes).
void HeapDumpLines(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t length = (end == std::string::npos ? text.size() : end + 1) - at;
    if (length > 1023) length = 1023;
    std::string line = text.substr(at, length);
    at += length;
    MapUtil::MapEntry entry;
    if (!MapUtil::ParseMapsLine(line.c_str(), &entry)) continue;
    MapUtil::EndsWith(entry.path.c_str(), "libart.so");
  }
}

// The header mapping of a library: `entry` says where it is and what it allows; the input's
// bytes are its content.
void HeapDumpLoadBias(const uint8_t* data, size_t size) {
  if (size < 1) return;
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  // The mapping's content, 8-byte aligned as a mapping's start is.
  std::string storage(content.size() + 8, '\0');
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(storage.data()) + 7) & ~uintptr_t{7};
  memcpy(reinterpret_cast<void*>(aligned), content.data(), content.size());
  MapUtil::MapEntry entry;
  entry.start = aligned;
  entry.end = aligned + content.size();
  entry.flags = (data[0] & 1) ? MapUtil::kReadable : MapUtil::kReadable | MapUtil::kExecutable;
  unsigned long long link_address = 0;
  MapUtil::ReadLoadBias(entry, &link_address);
}

// Where a line of the walk may start: the first mapping of each loaded library (so that the
// line reaches the loader's answer and the header read), a page inside one, and addresses
// that hold no library or nothing at all.
const std::vector<uintptr_t>& LineStarts() {
  static const std::vector<uintptr_t>* starts = [] {
    auto* found = new std::vector<uintptr_t>{0, 0x1000, reinterpret_cast<uintptr_t>(malloc(64))};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          for (size_t i = 0; i < info->dlpi_phnum; i++) {
            if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
            uintptr_t start = (info->dlpi_addr + info->dlpi_phdr[i].p_vaddr) & ~uintptr_t{0xfff};
            static_cast<std::vector<uintptr_t>*>(data)->push_back(start);
            static_cast<std::vector<uintptr_t>*>(data)->push_back(start + 0x1000);
            break;
          }
          return 0;
        },
        found);
    return found;
  }();
  return *starts;
}

// The second byte picks the start address, printed as the kernel does; the rest of the line
// is the input's, as fgets hands it over: at most 511 bytes, up to and with its newline.
void LegacyLine(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const std::vector<uintptr_t>& starts = LineStarts();
  char line[512];
  size_t used = static_cast<size_t>(snprintf(line, sizeof line, "%lx", starts[data[0] % starts.size()]));
  for (size_t i = 1; i < size && used + 1 < sizeof line; i++) {
    line[used++] = static_cast<char>(data[i]);
    if (data[i] == '\n') break;
  }
  line[used] = '\0';
  dl_phdr_info record;
  if (!vorlap::enumeration::legacy_record(line, &record)) return;
  // A record names a path taken from the line: never empty, never "[...]" nor under /dev/.
  const char* name = record.dlpi_name;
  if (name < line || name >= line + used || name[0] == '\0' || name[0] == '[' || strncmp(name, "/dev/", 5) == 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  switch (data[0] % 4) {
    case 0: HookCache(data + 1, size - 1); break;
    case 1: HeapDumpLines(data + 1, size - 1); break;
    case 2: HeapDumpLoadBias(data + 1, size - 1); break;
    default: LegacyLine(data + 1, size - 1); break;
  }
  return 0;
}
