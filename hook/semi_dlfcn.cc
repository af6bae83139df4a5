// Enumeration of the loaded libraries on every platform level, and symbol lookup in a
// loaded library from copies of its symbol tables, without asking the system loader.
#include "scoped.h"
#include "vorlap/semi_dlfcn.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>

#include "arch.h"
#include "enumeration.h"
#include "export.h"
#include "fault_guard.h"
#include "util.h"

#pragma weak dl_iterate_phdr

extern "C" {
// Logging stays silent until the program sets this to true. Both switches are plain exported
// variables, read again at each log call, so a change takes effect with the next message.
VL_EXPORT_DATA bool g_semi_dlfcn_log_enabled = false;
// The lowest priority that is logged: with ANDROID_LOG_WARN here, debug messages are dropped while
// warnings and errors pass.
VL_EXPORT_DATA int g_semi_dlfcn_log_level = ANDROID_LOG_DEBUG;
}

using vorlap::MutexLock;
using vorlap::ScopedFd;
using vorlap::ScopedFile;
using vorlap::ScopedMapping;

namespace {

constexpr const char kTag[] = "semi_dlfcn";
constexpr const char kLinkerPath[] = "/system/bin/linker64";
// Marks a block as a handle of this code: semi_dlsym and semi_dlclose refuse a pointer whose first
// field holds anything else.
constexpr uint32_t kHandleMagic = 0xfe5d15d1;
constexpr size_t kLegacyLineBuffer = 512;
// 512 - 2 = 510, the last index at which a path of one character still fits before the terminator
// at 511.
constexpr size_t kLegacyLastPathStart = kLegacyLineBuffer - 2;

using IterateCallback = int (*)(struct dl_phdr_info*, size_t, void*);

// What the opaque pointer of semi_dlopen points to. `ehdr` and `phdr` point into the loaded image
// and are not owned; the path and the three tables are heap copies that free_handle releases. A
// new handle must start zeroed, because the loading code frees old table pointers before it
// replaces them.
struct semi_dlinfo {
  uint32_t magic;
  char* pathname;  // own copy: the enumeration's text lives only during its callback
  // Address of the ELF header in memory; 0 means that the enumeration has matched no library yet.
  uintptr_t ehdr;
  const Elf64_Phdr* phdr;
  uint32_t phnum;
  uintptr_t load_bias;
  // One string table serves whichever symbol tables are present; its size bounds each name read
  // from it.
  char* strtab;
  size_t strtab_size;
  Elf64_Sym* symtab;
  uint32_t symtab_count;
  Elf64_Sym* dynsym;
  uint32_t dynsym_count;
};


// The attribute lets the compiler check the arguments (from the third parameter on) against the
// format in the second.
__attribute__((format(printf, 2, 3))) void semi_log(int priority, const char* fmt, ...) {
  if (!g_semi_dlfcn_log_enabled || g_semi_dlfcn_log_level > priority) return;
  va_list args;
  va_start(args, fmt);
  __android_log_vprint(priority, kTag, fmt, args);
  va_end(args);
}
#define SEMI_LOGD(...) semi_log(ANDROID_LOG_DEBUG, __VA_ARGS__)
#define SEMI_LOGW(...) semi_log(ANDROID_LOG_WARN, __VA_ARGS__)
#define SEMI_LOGE(...) semi_log(ANDROID_LOG_ERROR, __VA_ARGS__)

// Gives -1 when the property is missing or does not begin with a positive number; the comparisons
// in iterate and from_loader then treat the platform like level 20 or below.
int read_api_level() {
  char value[PROP_VALUE_MAX] = {};
  if (__system_property_get("ro.build.version.sdk", value) <= 0) return -1;
  int level = atoi(value);
  return level > 0 ? level : -1;
}

// A read-only property, fixed for the life of the process: read at the first enumeration
// instead of at each (a pass that finds nothing new costs little more than the loader's own
// enumeration).
int api_level() {
  static const int level = read_api_level();
  return level;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool ends_with(const char* text, const char* suffix, size_t suffix_length) {
  size_t length = strlen(text);
  // The length test comes first so that the subtraction cannot wrap. "/system/lib64/libc.so" has
  // 21 characters and "/libc.so" has 8, so the comparison starts at index 13.
  return length >= suffix_length && memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// --- ELF facts from memory -------------------------------------------------------------------

const Elf64_Ehdr* ehdr_at(uintptr_t addr) { return reinterpret_cast<const Elf64_Ehdr*>(addr); }

// Accepts just the images that the Elf64 structures here can describe: 64-bit, little-endian, for
// the engine's own machine, and either an executable or a shared object.
bool is_loadable_elf(const Elf64_Ehdr* ehdr) {
  return memcmp(ehdr->e_ident, ELFMAG, SELFMAG) == 0 && ehdr->e_ident[EI_CLASS] == ELFCLASS64 &&
         ehdr->e_ident[EI_DATA] == ELFDATA2LSB && ehdr->e_ident[EI_VERSION] == EV_CURRENT &&
         (ehdr->e_type == ET_EXEC || ehdr->e_type == ET_DYN) &&
         ehdr->e_machine == vorlap::arch::kElfMachine && ehdr->e_version == EV_CURRENT;
}

// ELF keeps PT_LOAD entries in ascending address order, so the first one is the lowest and ties
// the start of the image to its load bias. Null when there is none.
const Elf64_Phdr* first_load(const Elf64_Phdr* phdr, size_t count) {
  for (size_t i = 0; i < count; i++)
    if (phdr[i].p_type == PT_LOAD) return &phdr[i];
  return nullptr;
}

// A record for the image whose ELF header is mapped at `start`.
dl_phdr_info record_for_image(uintptr_t start, const char* name) {
  // The header and program headers are read in place, so the image must stay mapped during the
  // call; the callers pass the linker's base.
  const Elf64_Ehdr* ehdr = ehdr_at(start);
  dl_phdr_info info;
  memset(&info, 0, sizeof info);
  info.dlpi_phdr = reinterpret_cast<const Elf64_Phdr*>(start + ehdr->e_phoff);
  info.dlpi_phnum = ehdr->e_phnum;
  const Elf64_Phdr* load = first_load(info.dlpi_phdr, info.dlpi_phnum);
  // The bias is what must be added to a link-time address: an image mapped at 0x7000 whose first
  // segment has p_vaddr 0x1000 gets 0x6000. With p_vaddr 0 the bias equals `start`.
  info.dlpi_addr = load != nullptr ? start - load->p_vaddr : 0;
  info.dlpi_name = name;
  return info;
}

// The same from copies: in legacy mode the library may be unloaded by another thread at any
// moment (no loader lock is held), so its header is read without faulting.
bool copied_record_for_image(uintptr_t start, const char* name, const Elf64_Ehdr& ehdr, dl_phdr_info* info) {
  memset(info, 0, sizeof *info);
  info->dlpi_phdr = reinterpret_cast<const Elf64_Phdr*>(start + ehdr.e_phoff);
  info->dlpi_phnum = ehdr.e_phnum;
  info->dlpi_name = name;
  for (uint16_t i = 0; i < ehdr.e_phnum; i++) {
    // Headers are copied one at a time up to the first PT_LOAD, and one unreadable header rejects
    // the library. If no PT_LOAD exists the record is still returned, with the bias 0 left by the
    // memset.
    Elf64_Phdr ph;
    if (!vorlap::util::read_memory_safely(&ph, reinterpret_cast<uintptr_t>(info->dlpi_phdr + i), sizeof ph))
      return false;
    if (ph.p_type == PT_LOAD) {
      info->dlpi_addr = start - ph.p_vaddr;
      break;
    }
  }
  return true;
}

// --- linker base and mutex -------------------------------------------------------------------

// Fixed for the life of the process: found once, with no lock of the engine's own (so none
// a fork could leave held).
uintptr_t linker_base() {
  static const uintptr_t base = static_cast<uintptr_t>(getauxval(AT_BASE));
  return base;
}

}  // namespace

extern "C" bool fill_rest_neccessary_data(semi_dlinfo* info);

namespace {

#if defined(__ANDROID__)
// The linker's own global mutex, which keeps the linker's list of libraries still while the
// platform enumeration walks it on levels 21 and 22.
pthread_mutex_t* find_linker_mutex() {
  uintptr_t base = linker_base();
  if (base == 0) return nullptr;
  semi_dlinfo linker;
  memset(&linker, 0, sizeof linker);
  linker.magic = kHandleMagic;
  linker.pathname = const_cast<char*>(kLinkerPath);
  dl_phdr_info record = record_for_image(base, kLinkerPath);
  linker.ehdr = base;
  linker.phdr = record.dlpi_phdr;
  linker.phnum = record.dlpi_phnum;
  linker.load_bias = record.dlpi_addr;
  fill_rest_neccessary_data(&linker);
  auto* mutex = static_cast<pthread_mutex_t*>(semi_dlsym(&linker, "__dl__ZL10g_dl_mutex"));
  free(linker.strtab);
  free(linker.symtab);
  free(linker.dynsym);
  return mutex;
}

pthread_mutex_t* linker_mutex() {
  static pthread_mutex_t* const mutex = find_linker_mutex();
  return mutex;
}
#else
// glibc's loader keeps its list consistent for dl_iterate_phdr by itself.
pthread_mutex_t* linker_mutex() { return nullptr; }
#endif

// Carries the caller's callback and data through the single data pointer of dl_iterate_phdr.
struct PlatformIterateData {
  IterateCallback callback;
  void* data;
};

int semi_dl_iterate_phdr_cb(struct dl_phdr_info* info, size_t size, void* data) {
  auto* outer = static_cast<PlatformIterateData*>(data);
  if (info->dlpi_name == nullptr) {
    SEMI_LOGW("Path is null, skip it.");
    // 0 lets the enumeration go on to the next library.
    return 0;
  }
  return outer->callback(info, size, outer->data);
}

int iterate_loader_mode(IterateCallback callback, void* data, bool with_linker_lock, bool named_only) {
  // Held until the function returns, so on levels 21 and 22 the callback runs with the linker's
  // mutex taken. On other levels the pointer is null and nothing is held.
  MutexLock linker_lock(with_linker_lock ? linker_mutex() : nullptr);
  uintptr_t base = linker_base();
  if (base != 0) {
    // The linker is reported first, from its own headers in memory. A nonzero result from the
    // callback ends the enumeration here, before the loader is asked.
    dl_phdr_info linker = record_for_image(base, kLinkerPath);
    int result = callback(&linker, sizeof linker, data);
    if (result != 0) return result;
  } else {
    SEMI_LOGW("Cannot find base of linker.");
  }
  // The symbol is weak, so its address is null on a platform whose libraries do not define it.
  if (dl_iterate_phdr == nullptr) return 0;
  if (!named_only) return dl_iterate_phdr(callback, data);
  PlatformIterateData outer = {callback, data};
  return dl_iterate_phdr(semi_dl_iterate_phdr_cb, &outer);
}

}  // namespace

namespace vorlap::enumeration {

// Turns one line of /proc/self/maps into a record, and returns true just for the mapping that
// begins a loaded library. It cuts the newline from `line` and leaves dlpi_name pointing into it,
// so the record's name is good until the buffer is read into again.
bool legacy_record(char* line, dl_phdr_info* record) {
  unsigned long start = 0;
  char perms[5] = {};
  unsigned int offset = 0;
  // sscanf does not count %n in its result; a value still at -1 shows that the line broke off
  // after the three counted fields and before the end of the inode.
  int path_pos = -1;
  if (sscanf(line, "%lx-%*x %4s %x %*x:%*x %*d%n", &start, perms, &offset, &path_pos) != 3) return false;
  if (path_pos < 0) return false;
  // The ELF header lies at file offset 0, in a readable private mapping. Of a library's several
  // lines, those for later segments have other offsets and are dropped here: "r--p 00000000"
  // passes, "r-xp 0001f000" does not.
  if (perms[0] != 'r' || perms[3] != 'p' || offset != 0) return false;
  size_t pos = static_cast<size_t>(path_pos);
  while (line[pos] != '\0' && is_space(line[pos])) pos++;
  if (pos > kLegacyLastPathStart) return false;
  char* path = line + pos;
  size_t length = strlen(path);
  if (length > 0 && path[length - 1] == '\n') path[--length] = '\0';
  // Drops anonymous mappings, kernel names such as [stack], and devices, before anything is read
  // from their memory.
  if (length == 0 || path[0] == '[' || starts_with(path, "/dev/")) return false;
  Dl_info dl_info;
  // An ELF file can also be mapped as plain data. Only the loader can tell that from a library,
  // and dladdr returns 0 for an address that belongs to none of its libraries.
  if (dladdr(reinterpret_cast<void*>(start), &dl_info) == 0) {
    SEMI_LOGW("'%s' is not loaded by linker, skip it.", path);
    return false;
  }
  Elf64_Ehdr ehdr;
  if (!vorlap::util::read_memory_safely(&ehdr, start, sizeof ehdr) || !is_loadable_elf(&ehdr)) {
    SEMI_LOGW("'%s' is not valid ELF file, skip it.", path);
    return false;
  }
  return copied_record_for_image(start, path, ehdr, record);
}

}  // namespace vorlap::enumeration

namespace {

// Returns the callback's first nonzero result, or 0 at the end of the list or when the list cannot
// be opened.
int semi_dl_iterate_phdr_legacy(IterateCallback callback, void* data) {
  ScopedFile maps(fopen("/proc/self/maps", "re"));
  if (maps.get() == nullptr) {
    SEMI_LOGE("Fail to open /proc/self/maps.");
    return 0;
  }
  char line[kLegacyLineBuffer] = {};
  while (fgets(line, sizeof line, maps.get()) != nullptr) {
    dl_phdr_info info;
    // `info` is filled only when this returns true. The callback must copy the name if it wants to
    // keep it, since the next fgets overwrites it.
    if (!vorlap::enumeration::legacy_record(line, &info)) continue;
    int result = callback(&info, sizeof info, data);
    if (result != 0) return result;
  }
  return 0;
}

// --- tables from the library's file ----------------------------------------------------------

// Copies `size` bytes at `offset` of the file into a new heap block.
bool load_section_data(int fd, off_t offset, size_t size, void** destination) {
  // The caller owns the block. An early failure leaves `*destination` as it was, so callers set it
  // to null first and can then free it after either outcome.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  off_t aligned = offset & ~static_cast<off_t>(page - 1);
  // mmap takes only page-aligned offsets, so the mapping starts earlier and `lead` skips the
  // surplus: with 4096-byte pages, offset 0x1234 gives aligned 0x1000 and lead 0x234.
  size_t lead = static_cast<size_t>(offset - aligned);
  // The size is compared with what remains after the offset, so no sum can overflow: in a file of
  // 1000 bytes, offset 900 with size 101 is refused because 100 bytes remain.
  struct stat st;
  // Pages of a mapping beyond the end of the file raise SIGBUS when read.
  if (fstat(fd, &st) != 0 || offset < 0 || static_cast<uint64_t>(offset) > static_cast<uint64_t>(st.st_size) ||
      size > static_cast<uint64_t>(st.st_size) - static_cast<uint64_t>(offset)) {
    SEMI_LOGE("Fail to mmap file, error: %s", strerror(EINVAL));
    return false;
  }
  // The spare page keeps the length above 0 even for an empty section. It may lie beyond the end
  // of the file, but the copy below stops at lead + size.
  size_t length = lead + size + page;
  ScopedMapping mapping(mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, aligned), length);
  if (!mapping.ok()) {
    SEMI_LOGE("Fail to mmap file, error: %s", strerror(errno));
    return false;
  }
  // malloc(0) may return null; asking for one byte keeps null as the sign of failure alone.
  void* copy = malloc(size == 0 ? 1 : size);
  *destination = copy;
  if (copy == nullptr) {
    SEMI_LOGE("Fail to allocate space for loading section.");
    return false;
  }
  memcpy(copy, mapping.bytes() + lead, size);
  return true;
}

uint32_t entry_count(const Elf64_Shdr& section) {
  // An entry has 24 bytes, so 240 bytes give 10 entries; an incomplete entry at the end is not
  // counted.
  return static_cast<uint32_t>(section.sh_size / sizeof(Elf64_Sym));
}

// The copies are read as arrays of Elf64_Sym: a table stating another entry size is not one.
bool load_symbol_section(int fd, const Elf64_Shdr& section, Elf64_Sym** destination, uint32_t* count) {
  // A second table of the same type replaces the first, which is freed here.
  free(*destination);
  *destination = nullptr;
  *count = 0;
  if (section.sh_entsize != sizeof(Elf64_Sym) ||
      !load_section_data(fd, section.sh_offset, section.sh_size, reinterpret_cast<void**>(destination))) {
    free(*destination);
    *destination = nullptr;
    return false;
  }
  *count = entry_count(section);
  return true;
}

// Also resets pointers and counts, so a second release does nothing and a lookup afterwards finds
// no symbol.
void release_tables(semi_dlinfo* info) {
  free(info->strtab);
  free(info->symtab);
  free(info->dynsym);
  info->strtab = nullptr;
  info->strtab_size = 0;
  info->symtab = nullptr;
  info->symtab_count = 0;
  info->dynsym = nullptr;
  info->dynsym_count = 0;
}

// Loads the symbol table(s) met walking back from the last section, up to and including the
// first string table that follows them in the walk.
bool load_symbol_tables(semi_dlinfo* info, int fd, const Elf64_Shdr* sections, size_t count,
                        size_t shstrndx) {
  // In a file ending in .symtab, .strtab, .shstrtab, the walk skips the section names, loads
  // .strtab, then .symtab, and stops. In a stripped file it goes on back to .dynstr and .dynsym in
  // the same way.
  bool have_strings = false;
  for (size_t i = count; i-- > 0;) {
    const Elf64_Shdr& section = sections[i];
    if (section.sh_type == SHT_SYMTAB) {
      SEMI_LOGD("load symtab, sh_off: %lx, sh_size: %lu", static_cast<unsigned long>(section.sh_offset),
                static_cast<unsigned long>(section.sh_size));
      if (!load_symbol_section(fd, section, &info->symtab, &info->symtab_count))
        SEMI_LOGE("Fail to map symbol table of \"%s\"", info->pathname);
    } else if (section.sh_type == SHT_DYNSYM) {
      SEMI_LOGD("load dynsym, sh_off: %lx, sh_size: %lu", static_cast<unsigned long>(section.sh_offset),
                static_cast<unsigned long>(section.sh_size));
      if (!load_symbol_section(fd, section, &info->dynsym, &info->dynsym_count))
        SEMI_LOGE("Fail to map dynamic symbol table of \"%s\"", info->pathname);
    } else if (section.sh_type == SHT_STRTAB && i != shstrndx) {
      SEMI_LOGD("load strtab, sh_off: %lx, sh_size: %lu", static_cast<unsigned long>(section.sh_offset),
                static_cast<unsigned long>(section.sh_size));
      // Reaching this point with strings already loaded means that no symbol table has been loaded
      // yet, so the earlier strings are given up for those nearer to the symbols still to come.
      free(info->strtab);
      info->strtab = nullptr;
      info->strtab_size = 0;
      have_strings = load_section_data(fd, section.sh_offset, section.sh_size,
                                       reinterpret_cast<void**>(&info->strtab));
      if (have_strings) {
        info->strtab_size = section.sh_size;
      } else {
        SEMI_LOGE("Fail to map string table of \"%s\"", info->pathname);
        free(info->strtab);
        info->strtab = nullptr;
      }
    }
    // Going on after a complete pair could replace the strings with those of another symbol table,
    // and each st_name would then index the wrong text.
    if (have_strings && (info->symtab != nullptr || info->dynsym != nullptr)) break;
  }
  return have_strings && (info->symtab != nullptr || info->dynsym != nullptr);
}

// Whole-name comparison that stays inside the string table copy.
bool symbol_matches(const semi_dlinfo* info, const Elf64_Sym& sym, const char* name, size_t length) {
  // Only data and functions have a value that is an address once the bias is added; for a
  // thread-local symbol, for example, it is an offset.
  unsigned type = ELF64_ST_TYPE(sym.st_info);
  if (type != STT_OBJECT && type != STT_FUNC) return false;
  // An import has no address in this library; its value 0 would name the load bias.
  if (sym.st_shndx == SHN_UNDEF) return false;
  // The offset is checked before the subtraction, which could otherwise wrap. The name needs its
  // terminator too: at offset 95 of a 100-byte table, "open" (5 bytes) can be compared and "close"
  // (6) cannot.
  if (sym.st_name >= info->strtab_size || info->strtab_size - sym.st_name < length + 1) return false;
  // Comparing the terminator as well makes it a whole-name match: "open" does not match "openat".
  return memcmp(info->strtab + sym.st_name, name, length + 1) == 0;
}

const Elf64_Sym* find_in_table(const semi_dlinfo* info, const Elf64_Sym* table, uint32_t count,
                               const char* name) {
  if (table == nullptr) return nullptr;
  size_t length = strlen(name);
  for (uint32_t i = 0; i < count; i++)
    if (symbol_matches(info, table[i], name, length)) return &table[i];
  return nullptr;
}

// `suffix` begins with '/', so a match covers whole path components; `handle` is filled in by the
// callback at the first match.
struct OpenSearch {
  const char* suffix;
  size_t suffix_length;
  semi_dlinfo* handle;
};

// Returns 0 to go on, 1 when the library is found and -1 when its path cannot be copied. In the
// last case `ehdr` stays 0, and semi_dlopen handles it like a library that is not loaded.
int dlopen_iter_cb(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<OpenSearch*>(data);
  if (info->dlpi_name == nullptr || strlen(info->dlpi_name) < search->suffix_length) return 0;
  SEMI_LOGD("pathname: %s, suffix_to_find: %s", info->dlpi_name, search->suffix);
  if (!ends_with(info->dlpi_name, search->suffix, search->suffix_length)) return 0;
  semi_dlinfo* handle = search->handle;
  handle->pathname = strdup(info->dlpi_name);
  if (handle->pathname == nullptr) return -1;
  handle->phdr = info->dlpi_phdr;
  handle->phnum = info->dlpi_phnum;
  handle->load_bias = info->dlpi_addr;
  const Elf64_Phdr* load = first_load(info->dlpi_phdr, info->dlpi_phnum);
  // The reverse of the bias calculation: bias 0x6000 plus p_vaddr 0x1000 gives the header at
  // 0x7000. Without a PT_LOAD, `ehdr` stays 0 and the open fails.
  if (load != nullptr) handle->ehdr = info->dlpi_addr + load->p_vaddr;
  SEMI_LOGD("dlopen_iter_cb, pathname: %s, name_suffix: %s, suffix_len: %zu, dlpi_addr: %p, ehdr: %p, phdr: %p",
            handle->pathname, search->suffix, search->suffix_length, reinterpret_cast<void*>(info->dlpi_addr),
            reinterpret_cast<void*>(handle->ehdr), info->dlpi_phdr);
  return 1;
}

// Takes a handle filled to any degree, because calloc left the pointers not yet set null.
void free_handle(semi_dlinfo* handle) {
  release_tables(handle);
  free(handle->pathname);
  handle->magic = 0;
  free(handle);
}

}  // namespace

extern "C" bool fill_rest_neccessary_data(semi_dlinfo* info) {
  // The header is read from the loaded image, but the tables come from the file: section headers
  // and .symtab are normally not part of any loaded segment.
  const Elf64_Ehdr* ehdr = ehdr_at(info->ehdr);
  // The count from the enumeration must agree with the header in memory; if not, `ehdr` does not
  // point to the header of the library that was enumerated.
  if (info->phnum != ehdr->e_phnum) {
    SEMI_LOGE("Phdr count mismatch in \"%s\".", info->pathname);
    return false;
  }
  ScopedFd fd(open(info->pathname, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    SEMI_LOGE("Fail to open \"%s\".", info->pathname);
    return false;
  }
  size_t count = ehdr->e_shnum;
  // Both factors are 16-bit fields, so the product cannot overflow: 30 sections of 64 bytes give
  // 1920.
  size_t table_size = count * ehdr->e_shentsize;
  void* sections = nullptr;
  // The copy is read as an array of Elf64_Shdr, so another entry size is refused before loading. A
  // file with no section headers skips this step and ends as not loaded.
  if (count != 0 && (ehdr->e_shentsize != sizeof(Elf64_Shdr) ||
                     !load_section_data(fd.get(), static_cast<off_t>(ehdr->e_shoff), table_size, &sections))) {
    free(sections);
    SEMI_LOGE("Fail to map section headers of \"%s\".", info->pathname);
    return false;
  }
  bool loaded = count != 0 && load_symbol_tables(info, fd.get(), static_cast<const Elf64_Shdr*>(sections),
                                                 count, ehdr->e_shstrndx);
  free(sections);
  if (!loaded) {
    SEMI_LOGE("Failure in fill_rest_neccessary_data.");
    // A failed walk may have loaded half a pair, such as strings without symbols; the handle must
    // not keep it.
    release_tables(info);
  }
  return loaded;
}

VL_EXPORT int semi_dl_iterate_phdr(IterateCallback callback, void* data);

namespace {

// Whether the loader names this library by a relative path; the answer cannot change while
// the library is loaded, so it is kept once known. Each thread that finds it unknown asks
// itself, under no once-guard: a thread waiting for another's dladdr could be the one whose
// dlopen holds the loader's lock (a constructor that refreshes).
bool loader_names_relative_paths() {
  static std::atomic<int> known{-1};
  int relative = known.load(std::memory_order_acquire);
  if (relative >= 0) return relative != 0;
  Dl_info self;
  relative = dladdr(reinterpret_cast<void*>(&semi_dl_iterate_phdr), &self) != 0 && self.dli_fname != nullptr &&
             self.dli_fname[0] != '/';
  known.store(relative, std::memory_order_release);
  return relative != 0;
}

}  // namespace

// Repeats the choice made in iterate: the two conditions must change together, or callers would be
// told the wrong source of the records.
bool vorlap::enumeration::from_loader() { return !loader_names_relative_paths() && api_level() > 20; }

namespace {

int iterate(IterateCallback callback, void* data, bool named_only) {
  vorlap::guard::Paused unguarded;  // the loader holds its lock across the callback
  int level = api_level();
  if (loader_names_relative_paths()) {
    SEMI_LOGW("dladdr only tell us relative path of loaded so, fallbacl to legacy iterate mode.");
    return semi_dl_iterate_phdr_legacy(callback, data);
  }
  if (level <= 20) return semi_dl_iterate_phdr_legacy(callback, data);
  return iterate_loader_mode(callback, data, /*with_linker_lock=*/level <= 22, named_only);
}

}  // namespace

VL_EXPORT int semi_dl_iterate_phdr(IterateCallback callback, void* data) { return iterate(callback, data, true); }

namespace vorlap::enumeration {

Source::Source() : from_loader_(vorlap::enumeration::from_loader()) {
  if (from_loader_) return;
  semi_dl_iterate_phdr_legacy(
      [](dl_phdr_info* info, size_t, void* data) {
        char* name = strdup(info->dlpi_name);
        if (name == nullptr) return 0;
        dl_phdr_info copy = *info;
        copy.dlpi_name = name;
        static_cast<std::vector<dl_phdr_info>*>(data)->push_back(copy);
        return 0;
      },
      &records_);
}

Source::~Source() {
  for (dl_phdr_info& record : records_) free(const_cast<char*>(record.dlpi_name));
}

int Source::iterate(IterateCallback callback, void* data) const {
  if (from_loader_) return ::iterate(callback, data, true);
  for (const dl_phdr_info& record : records_) {
    dl_phdr_info copy = record;
    int result = callback(&copy, sizeof copy, data);
    if (result != 0) return result;
  }
  return 0;
}

int Source::iterate_with_unnamed(IterateCallback callback, void* data) const {
  return from_loader_ ? ::iterate(callback, data, false) : iterate(callback, data);
}

}  // namespace vorlap::enumeration

// Here the callback must accept a null dlpi_name. In legacy mode the flag changes nothing, since
// each record there has a path.
int vorlap::enumeration::iterate_with_unnamed(IterateCallback callback, void* data) {
  return iterate(callback, data, false);
}

VL_EXPORT void* semi_dlopen(const char* pathname) {
  if (pathname == nullptr) {
    SEMI_LOGE("pathname is null.");
    return nullptr;
  }
  if (pathname[0] == '\0') {
    SEMI_LOGE("pathname is empty.");
    return nullptr;
  }
  char* own_suffix = nullptr;
  const char* suffix = pathname;
  // The added '/' makes "libc.so" match "/system/lib64/libc.so" but not "/data/mylibc.so". An
  // absolute path is used as it stands, and `own_suffix` stays null.
  if (pathname[0] != '/') {
    if (asprintf(&own_suffix, "/%s", pathname) < 0) {
      SEMI_LOGE("Cannot allocate space for name suffix.");
      return nullptr;
    }
    suffix = own_suffix;
  }
  auto* handle = static_cast<semi_dlinfo*>(calloc(1, sizeof(semi_dlinfo)));
  if (handle == nullptr) {
    SEMI_LOGE("Cannot allocate space for semi_dlinfo.");
    free(own_suffix);
    return nullptr;
  }
  handle->magic = kHandleMagic;
  OpenSearch search = {suffix, strlen(suffix), handle};
  // The result is not used: a handle whose `ehdr` is still 0 tells that nothing was matched.
  semi_dl_iterate_phdr(dlopen_iter_cb, &search);
  if (handle->ehdr == 0) {
    SEMI_LOGE("Library with name ends with \"%s\" is not loaded by system before.", suffix);
    free_handle(handle);
    handle = nullptr;
  } else if (!fill_rest_neccessary_data(handle)) {
    free_handle(handle);
    handle = nullptr;
  }
  // Freed last, because the search and the error message above use `suffix`, which may point to
  // it.
  free(own_suffix);
  return handle;
}

VL_EXPORT void* semi_dlsym(void* opaque, const char* symbol) {
  auto* handle = static_cast<semi_dlinfo*>(opaque);
  if (handle == nullptr) return nullptr;
  if (handle->magic != kHandleMagic) {
    SEMI_LOGE("Invalid semi_hlib, skip doing dlsym. %x", handle->magic);
    return nullptr;
  }
  if (symbol == nullptr) return nullptr;
  // The full symbol table is tried first, as it also lists local symbols that the dynamic table
  // leaves out. A table that was not loaded is null and yields nothing.
  const Elf64_Sym* found = find_in_table(handle, handle->symtab, handle->symtab_count, symbol);
  if (found == nullptr) found = find_in_table(handle, handle->dynsym, handle->dynsym_count, symbol);
  if (found == nullptr) {
    SEMI_LOGE("Cannot find symbol \"%s\" in \"%s\"", symbol, handle->pathname);
    return nullptr;
  }
  // A bias of 0x7000000000 and st_value 0x1234 give 0x7000001234. The address is good only while
  // the library stays loaded, which the handle does not ensure.
  return reinterpret_cast<void*>(handle->load_bias + found->st_value);
}

// Frees the handle and its copies; the library itself stays loaded, and addresses already looked
// up are not affected.
VL_EXPORT void semi_dlclose(void* opaque) {
  auto* handle = static_cast<semi_dlinfo*>(opaque);
  if (handle == nullptr) {
    SEMI_LOGE("semi_hlib is null.");
    return;
  }
  if (handle->magic != kHandleMagic) {
    SEMI_LOGE("Invalid semi_hlib, skip closing.");
    return;
  }
  free_handle(handle);
}
