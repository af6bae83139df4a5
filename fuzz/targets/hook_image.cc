// The hook engine's image set-up, symbol lookup and slot rewriting (vl_elf_init,
// vl_elf_find_symidx_by_name, vl_elf_hook) on a library laid out in memory from the input
// the way the loader maps one.
//
// The input is an ELF file. Its loadable segments are copied page by page into a reserved
// region, at the same page offsets a loader's file mappings would give them; everything
// else in the region stays inaccessible, so a read outside the loaded pages faults. The
// region is backed by a named memory file, so the engine's memory-map cache knows it as a
// private file mapping and the walk goes through every slot it rewrites (the writes land
// in the region). What the loader refuses to map is skipped here too: program headers that
// do not fit the file or lie outside the loaded segments, segments whose file bytes lie
// outside the file, whose offsets and addresses disagree within a page, that overlap, or
// (bound of this harness) that span more than the region.
//
// The engine trusts two things the loader hands it: the program headers (dl_iterate_phdr's
// table, which the loader finds through PT_PHDR) and the ELF header at the start of the
// first loadable segment. It reads them without bounds and relies on its guarded sections
// if they are wrong (a deliberate limit: this harness runs without those sections). So the
// first loadable segment must start at file offset 0, and the program headers found in
// memory must be the file's own.
#include <elf.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vorlap/vl_elf.h"

namespace {

constexpr size_t kRegionSize = size_t{16} << 20;
constexpr size_t kMaxProgramHeaders = 65536 / sizeof(Elf64_Phdr);  // the loader's limit
constexpr size_t kMaxNames = 12;
const char kPath[] = "/data/app/com.example/lib/arm64/libfuzzed.so";

struct Region {
  uint8_t* start = nullptr;
  size_t used = 0;      // bytes from start opened by the previous input
  int writable_fd = -1;  // the memory file behind the region
  int read_only_fd = -1; // the same file opened read-only
};

Region g_region;
size_t g_page = 0;

uintptr_t PageDown(uintptr_t value) { return value & ~(uintptr_t{g_page} - 1); }

bool PageUp(uint64_t value, uint64_t* out) {
  if (__builtin_add_overflow(value, g_page - 1, out)) return false;
  *out &= ~(uint64_t{g_page} - 1);
  return true;
}

bool FileRangeFits(uint64_t offset, uint64_t length, size_t size) {
  return offset <= size && length <= size - offset;
}

void ReserveRegion() {
  g_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  int fd = memfd_create("tarvo-fuzz-image", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, kRegionSize) != 0) abort();
  void* start = mmap(nullptr, kRegionSize, PROT_NONE, MAP_PRIVATE, fd, 0);
  if (start == MAP_FAILED) abort();
  g_region.start = static_cast<uint8_t*>(start);
  g_region.writable_fd = fd;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  g_region.read_only_fd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
  if (g_region.read_only_fd < 0) abort();
}

// Returns the region to untouched, inaccessible pages of a zeroed file.
void ClearRegion() {
  if (g_region.used == 0) return;
  fallocate(g_region.writable_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, g_region.used);
  mmap(g_region.start, g_region.used, PROT_NONE, MAP_PRIVATE | MAP_FIXED, g_region.writable_fd, 0);
  g_region.used = 0;
}

struct Layout {
  const Elf64_Ehdr* header;
  const Elf64_Phdr* phdr;  // in the file
  std::vector<const Elf64_Phdr*> loads;
  uint64_t min_vaddr;  // page-aligned
  uint64_t max_end;    // page-aligned
};

bool SegmentAcceptable(const Elf64_Phdr& ph, size_t size) {
  uint64_t end;
  return ph.p_filesz <= ph.p_memsz && FileRangeFits(ph.p_offset, ph.p_filesz, size) &&
         ph.p_offset % g_page == ph.p_vaddr % g_page && !__builtin_add_overflow(ph.p_vaddr, ph.p_memsz, &end) &&
         PageUp(end, &end);
}

bool ReadLayout(const uint8_t* data, size_t size, Layout* layout) {
  if (size < sizeof(Elf64_Ehdr)) return false;
  layout->header = reinterpret_cast<const Elf64_Ehdr*>(data);
  const Elf64_Ehdr& ehdr = *layout->header;
  if (ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 || ehdr.e_phnum > kMaxProgramHeaders ||
      ehdr.e_phoff % alignof(Elf64_Phdr) != 0 ||
      !FileRangeFits(ehdr.e_phoff, uint64_t{ehdr.e_phnum} * sizeof(Elf64_Phdr), size))
    return false;
  layout->phdr = reinterpret_cast<const Elf64_Phdr*>(data + ehdr.e_phoff);
  layout->min_vaddr = UINT64_MAX;
  layout->max_end = 0;
  for (size_t i = 0; i < ehdr.e_phnum; i++) {
    const Elf64_Phdr& ph = layout->phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    if (!SegmentAcceptable(ph, size)) return false;
    uint64_t end;
    PageUp(ph.p_vaddr + ph.p_memsz, &end);
    uint64_t start = PageDown(ph.p_vaddr);
    for (const Elf64_Phdr* other : layout->loads) {
      uint64_t other_end;
      PageUp(other->p_vaddr + other->p_memsz, &other_end);
      if (start < other_end && PageDown(other->p_vaddr) < end) return false;
    }
    layout->loads.push_back(&ph);
    if (start < layout->min_vaddr) layout->min_vaddr = start;
    if (end > layout->max_end) layout->max_end = end;
  }
  return !layout->loads.empty() && layout->loads[0]->p_offset == 0 &&
         layout->max_end - layout->min_vaddr <= kRegionSize;
}

// Where the loader finds the program headers in memory: PT_PHDR, else after the header in
// the segment that maps file offset 0; they must lie in a loaded segment's file bytes.
bool LoadedPhdrAddress(const Layout& layout, uint64_t* vaddr) {
  const Elf64_Ehdr& ehdr = *layout.header;
  *vaddr = layout.loads[0]->p_vaddr + ehdr.e_phoff;
  for (size_t i = 0; i < ehdr.e_phnum; i++)
    if (layout.phdr[i].p_type == PT_PHDR) *vaddr = layout.phdr[i].p_vaddr;
  uint64_t length = uint64_t{ehdr.e_phnum} * sizeof(Elf64_Phdr);
  if (*vaddr % alignof(Elf64_Phdr) != 0) return false;
  for (const Elf64_Phdr* ph : layout.loads)
    if (*vaddr >= ph->p_vaddr && *vaddr - ph->p_vaddr <= ph->p_filesz &&
        length <= ph->p_filesz - (*vaddr - ph->p_vaddr))
      return true;
  return false;
}

// A segment without PF_W is a shared mapping of the read-only descriptor: like the loaded
// library's read-only pages, which a relocation never targets (the loader would have failed
// on it), they cannot be made writable, so a slot there fails instead of being written.
bool MapSegments(const uint8_t* data, const Layout& layout, uintptr_t bias) {
  g_region.used = layout.max_end - layout.min_vaddr;
  for (const Elf64_Phdr* ph : layout.loads) {
    uintptr_t page_start = PageDown(bias + ph->p_vaddr);
    uint64_t end;
    PageUp(ph->p_vaddr + ph->p_memsz, &end);
    size_t length = bias + end - page_start;
    off_t file_offset = static_cast<off_t>(page_start - reinterpret_cast<uintptr_t>(g_region.start));
    uint64_t from = PageDown(ph->p_offset);
    size_t bytes = ph->p_offset + ph->p_filesz - from;
    void* mapped;
    if ((ph->p_flags & PF_W) != 0) {
      mapped = mmap(reinterpret_cast<void*>(page_start), length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                    g_region.writable_fd, file_offset);
      if (mapped != MAP_FAILED) memcpy(mapped, data + from, bytes);
    } else {
      if (pwrite(g_region.writable_fd, data + from, bytes, file_offset) != static_cast<ssize_t>(bytes)) return false;
      mapped = mmap(reinterpret_cast<void*>(page_start), length, PROT_READ, MAP_SHARED | MAP_FIXED,
                    g_region.read_only_fd, file_offset);
    }
    if (mapped == MAP_FAILED) return false;
  }
  return true;
}

int g_replacement_target;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReserveRegion();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ClearRegion();
  Layout layout;
  if (!ReadLayout(data, size, &layout)) return -1;
  uint64_t phdr_vaddr;
  if (!LoadedPhdrAddress(layout, &phdr_vaddr)) return -1;
  uintptr_t bias = reinterpret_cast<uintptr_t>(g_region.start) - layout.min_vaddr;
  if (!MapSegments(data, layout, bias)) return -1;
  const auto* phdr = reinterpret_cast<const Elf64_Phdr*>(bias + phdr_vaddr);
  if (memcmp(phdr, layout.phdr, uint64_t{layout.header->e_phnum} * sizeof(Elf64_Phdr)) != 0) return -1;

  // The engine's own order: header check of the enumerated library, set-up, then each request.
  uintptr_t base = bias + layout.loads[0]->p_vaddr;
  if (vl_elf_check_elfheader(base) != 0) return 0;
  vl_elf_image image;
  if (vl_elf_init(&image, bias, phdr, layout.header->e_phnum, kPath) != 0) return 0;
  for (const std::string& name : tarvo::fuzz::NamesIn(data, size, kMaxNames)) {
    uint32_t index;
    vl_elf_find_symidx_by_name(&image, name.c_str(), &index);
    void* previous = nullptr;
    vl_elf_hook(&image, name.c_str(), &g_replacement_target, &previous);
  }
  return 0;
}
