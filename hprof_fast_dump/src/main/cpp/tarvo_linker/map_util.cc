/*
 * Two ways to locate a loaded library are implemented here, each stopping at the first path that
 * ends with the wanted name. One asks the loader through dl_iterate_phdr and takes the bias it
 * reports. The other walks /proc/self/maps, pairs an executable mapping with the one holding the
 * ELF header, and computes the bias from the program headers there. Header fields are read through
 * a bounds-checked copy, so a damaged header ends in false, not in a read outside the mapping.
 */
#include "map_util.h"

#include <elf.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "checked_range.h"

namespace tarvo::linker {
namespace {

struct DlMatch {
  const char* wanted;
  const char* name = nullptr;
  ElfW(Addr) address = 0;
};

int TakeFirstEndingWith(dl_phdr_info* info, size_t, void* data) {
  auto* match = static_cast<DlMatch*>(data);
  if (info->dlpi_name == nullptr || !MapUtil::EndsWith(info->dlpi_name, match->wanted)) return 0;
  match->name = info->dlpi_name;
  match->address = info->dlpi_addr;
  return 1;
}

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

// Where the ELF header of the library of `executable` is mapped: that mapping itself when it
// maps file offset 0, else the read-only mapping of offset 0 just before it.
MapUtil::MapEntry* HeaderMapping(MapUtil::MapEntry& executable, MapUtil::MapEntry& previous,
                                 const char* name) {
  if (executable.offset == 0) return &executable;
  // Flags must equal kReadable exactly, so a mapping that is also executable is not taken as the
  // header; the write bit is not recorded.
  if (MapUtil::EndsWith(previous.path.c_str(), name) && previous.offset == 0 &&
      previous.flags == MapUtil::kReadable)
    return &previous;
  return nullptr;
}

}  // namespace

bool MapUtil::EndsWith(const char* text, const char* suffix) {
  if (text == nullptr || suffix == nullptr) return false;
  const char* found = strstr(text, suffix);
  return found != nullptr && strlen(found) == strlen(suffix);
}

bool MapUtil::ParseMapsLine(const char* line, MapEntry* entry) {
  unsigned long start = 0, end = 0, offset = 0;
  char permissions[5] = {};
  int path_at = -1;
  // %n is not counted in the result, so path_at must be checked separately: it stays -1 when the
  // line ends before the inode. The space before %n skips the padding, and also the newline of a
  // line without a path, which then gives an empty path.
  if (sscanf(line, "%lx-%lx %4s %lx %*x:%*x %*d %n", &start, &end, permissions, &offset,
             &path_at) < 4 ||
      path_at < 0)
    return false;
  entry->start = start;
  entry->end = end;
  entry->offset = offset;
  entry->flags = (permissions[0] == 'r' ? kReadable : 0) | (permissions[2] == 'x' ? kExecutable : 0);
  entry->path = line + path_at;
  if (!entry->path.empty() && entry->path.back() == '\n') entry->path.pop_back();
  return true;
}

template <typename T>
bool MapUtil::GetVal(MapEntry& entry, unsigned long address, T* out) {
  // The comparisons come before the unsigned subtractions, which would otherwise wrap to huge
  // values.
  if ((entry.flags & kReadable) == 0 || address < entry.start || entry.end < entry.start ||
      address % sizeof(T) != 0 ||
      !RangeFits(address - entry.start, 1, sizeof(T), entry.end - entry.start))
    return false;
  memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}

// The template body is visible only in this file, so other files can link against just these three
// instantiations.
template bool MapUtil::GetVal<uint16_t>(MapEntry&, unsigned long, uint16_t*);
template bool MapUtil::GetVal<uint32_t>(MapEntry&, unsigned long, uint32_t*);
template bool MapUtil::GetVal<uint64_t>(MapEntry&, unsigned long, uint64_t*);

bool MapUtil::ReadLoadBias(MapEntry& entry, unsigned long long* link_address_of_offset_0) {
  uint32_t magic = 0;
  uint16_t count = 0;
  uint64_t table = 0;
  if (!GetVal(entry, entry.start, &magic) || memcmp(&magic, ELFMAG, SELFMAG) != 0 ||
      !GetVal(entry, entry.start + offsetof(Elf64_Ehdr, e_phnum), &count) ||
      !GetVal(entry, entry.start + offsetof(Elf64_Ehdr, e_phoff), &table))
    return false;
  for (uint16_t i = 0; i < count; i++) {
    // Wrapping sums only lead to addresses GetVal refuses.
    unsigned long header = entry.start + table + uint64_t{i} * sizeof(Elf64_Phdr);
    uint32_t type = 0, flags = 0;
    uint64_t file_offset = 0, vaddr = 0;
    if (!GetVal(entry, header + offsetof(Elf64_Phdr, p_type), &type) ||
        !GetVal(entry, header + offsetof(Elf64_Phdr, p_flags), &flags) ||
        !GetVal(entry, header + offsetof(Elf64_Phdr, p_offset), &file_offset))
      return false;
    if (type != PT_LOAD || (flags & PF_X) == 0) continue;
    // With p_vaddr 0x5000 and p_offset 0x4000 the result is 0x1000; code mapped from offset 0x4000
    // at 0x7000005000 then has bias 0x7000000000.
    if (!GetVal(entry, header + offsetof(Elf64_Phdr, p_vaddr), &vaddr)) return false;
    *link_address_of_offset_0 = vaddr - file_offset;
    return true;
  }
  return false;
}

bool MapUtil::GetLoadInfoByDl(const std::string& name, unsigned long long* load_bias,
                              std::string& path) {
  DlMatch match{name.c_str()};
  dl_iterate_phdr(TakeFirstEndingWith, &match);
  // A matching object with load address 0 counts as not found.
  if (match.name == nullptr || match.address == 0) return false;
  *load_bias = match.address;
  path = match.name;
  return true;
}

bool MapUtil::GetLoadInfoByMaps(const std::string& name, unsigned long long* load_bias,
                                std::string& path) {
  std::unique_ptr<FILE, FileCloser> maps(fopen("/proc/self/maps", "re"));
  if (!maps) return false;
  char line[1024];
  MapEntry previous;
  for (MapEntry entry; fgets(line, sizeof line, maps.get()) != nullptr;) {
    // Mappings without read or execute permission never reach `previous`, so an inaccessible gap
    // between header and code does not hide the header.
    if (!ParseMapsLine(line, &entry) || entry.flags == 0) continue;
    if ((entry.flags & kExecutable) != 0 && EndsWith(entry.path.c_str(), name.c_str())) {
      MapEntry* header = HeaderMapping(entry, previous, name.c_str());
      unsigned long long link_address = 0;
      if (header != nullptr && ReadLoadBias(*header, &link_address)) {
        *load_bias = entry.start - entry.offset - link_address;
        path = entry.path;
        return true;
      }
    }
    previous = entry;
  }
  return false;
}

}  // namespace tarvo::linker
