// Process-wide cache of /proc/self/maps: parsed once, then served from memory until it is
// invalidated. Only mappings with a path are kept, in the kernel's ascending address order.
//
// A pass reads the map inside the loader's enumeration, where nothing may be called that a
// request could have hooked (a replacement that waits for the loader would wait for ever):
// the reader makes its own system calls, reads through a fixed buffer, parses by hand, and
// keeps entries and names in memory it maps itself.
#include "scoped.h"
#include "vorlap/vl_maps.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <atomic>

#include "export.h"
#include "log.h"
#include "maps.h"
#include "locks.h"
#include "util.h"

namespace {

struct vl_maps_entry {
  uintptr_t start;
  uintptr_t end;
  char perms[4];
  uint32_t offset;
  char* pathname;                   // in the cache's name store
  vorlap::maps::FileIdentity file;  // which file is mapped, to recognise a stale entry
};

// Memory mapped by the reader itself, grown by moving it (its contents move along).
struct RawStore {
  char* base;
  size_t capacity;
  size_t used;
};

struct vl_maps_cache {
  RawStore entries;  // vl_maps_entry records
  RawStore names;    // their paths, each zero-terminated
  size_t count;
};

constexpr size_t kStoreStep = 64 * 1024;
constexpr size_t kLineBuffer = 4096;
constexpr size_t kReadChunk = 4096;
constexpr size_t kLastPathStart = kLineBuffer - 2;

vl_maps_cache g_cache;
std::atomic<uint8_t> vl_maps_valid{0};
pthread_rwlock_t vl_maps_lock = PTHREAD_RWLOCK_INITIALIZER;
// Lets callbacks of vl_maps_iterate use this module again without waiting on themselves.
thread_local uint8_t vl_maps_lock_held = 0;

// Takes the cache lock for this call unless the thread already holds it; releases only what
// it took.
class CacheLock {
 public:
  explicit CacheLock(bool for_writing) : taken_(vl_maps_lock_held == 0) {
    if (!taken_) return;
    vl_maps_lock_held = 1;
    if (for_writing)
      pthread_rwlock_wrlock(&vl_maps_lock);
    else
      pthread_rwlock_rdlock(&vl_maps_lock);
  }
  ~CacheLock() {
    if (!taken_) return;
    pthread_rwlock_unlock(&vl_maps_lock);
    vl_maps_lock_held = 0;
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  bool outermost() const { return taken_; }

 private:
  bool taken_;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Room for `bytes` more in the store; the process cannot go on without its map.
void reserve(RawStore* store, size_t bytes) {
  if (store->capacity - store->used >= bytes) return;
  size_t capacity = store->capacity + ((bytes + kStoreStep - 1) / kStoreStep) * kStoreStep;
  long mapped = store->base == nullptr
                    ? vorlap::util::raw_syscall(SYS_mmap, 0, static_cast<long>(capacity), PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                    : vorlap::util::raw_syscall(SYS_mremap, reinterpret_cast<long>(store->base),
                                                static_cast<long>(store->capacity), static_cast<long>(capacity),
                                                MREMAP_MAYMOVE);
  if (mapped < 0 && mapped > -4096)
    __android_log_assert(nullptr, vorlap::kTag, "Fail to expand memory space to store maps items, exp_size: %zu",
                         capacity);
  store->base = reinterpret_cast<char*>(mapped);
  store->capacity = capacity;
}

void copy_bytes(char* to, const char* from, size_t length) {
  for (size_t i = 0; i < length; i++) to[i] = from[i];
}

// Hexadecimal (or decimal) digits at `*at`, then one `separator` (0: none); false when there
// is no digit, or not that separator.
bool take_number(const char** at, unsigned int base, char separator, uint64_t* value) {
  const char* p = *at;
  uint64_t v = 0;
  const char* first = p;
  for (;; p++) {
    unsigned int digit;
    if (*p >= '0' && *p <= '9') digit = static_cast<unsigned int>(*p - '0');
    else if (base == 16 && *p >= 'a' && *p <= 'f') digit = static_cast<unsigned int>(*p - 'a' + 10);
    else if (base == 16 && *p >= 'A' && *p <= 'F') digit = static_cast<unsigned int>(*p - 'A' + 10);
    else break;
    v = v * base + digit;
  }
  if (p == first) return false;
  if (separator != 0) {
    if (*p != separator) return false;
    p++;
  }
  *at = p;
  *value = v;
  return true;
}

// One line of the map ("start-end perms offset major:minor inode   path", zero-terminated,
// without its newline) into the next entry; lines without a usable path are skipped.
void add_line(const char* line, size_t* filled) {
  const char* at = line;
  uint64_t start, end, offset, major, minor, inode;
  if (!take_number(&at, 16, '-', &start) || !take_number(&at, 16, ' ', &end)) return;
  char perms[4];
  for (char& perm : perms) {
    if (*at == '\0' || *at == ' ') return;
    perm = *at++;
  }
  if (*at++ != ' ') return;
  if (!take_number(&at, 16, ' ', &offset) || !take_number(&at, 16, ':', &major) ||
      !take_number(&at, 16, ' ', &minor) || !take_number(&at, 10, 0, &inode))
    return;
  if (*at != '\0' && !is_space(*at)) return;
  size_t pos = static_cast<size_t>(at - line);
  while (pos < kLineBuffer && line[pos] != '\0' && is_space(line[pos])) pos++;
  if (pos > kLastPathStart) return;
  const char* path = line + pos;
  size_t length = 0;
  while (path[length] != '\0') length++;
  if (length == 0) return;

  reserve(&g_cache.entries, sizeof(vl_maps_entry));
  reserve(&g_cache.names, length + 1);
  char* copy = g_cache.names.base + g_cache.names.used;
  copy_bytes(copy, path, length);
  copy[length] = '\0';
  g_cache.names.used += length + 1;
  auto* entry = reinterpret_cast<vl_maps_entry*>(g_cache.entries.base) + *filled;
  entry->start = start;
  entry->end = end;
  copy_bytes(entry->perms, perms, sizeof perms);
  entry->offset = static_cast<uint32_t>(offset);
  entry->pathname = reinterpret_cast<char*>(g_cache.names.used - length - 1);  // an offset until the end
  entry->file = {static_cast<uint32_t>(major), static_cast<uint32_t>(minor), inode};
  g_cache.entries.used += sizeof(vl_maps_entry);
  ++*filled;
}

// Cuts the bytes read into lines; a line longer than the buffer keeps its start.
class LineSplitter {
 public:
  void feed(const char* bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
      if (bytes[i] == '\n') {
        end_line();
      } else if (length_ < kLineBuffer - 1) {
        line_[length_++] = bytes[i];
      }
    }
  }
  void finish() {
    if (length_ > 0) end_line();
    g_cache.count = filled_;
    // Names were placed by offset: the store may have moved while it grew.
    auto* entries = reinterpret_cast<vl_maps_entry*>(g_cache.entries.base);
    for (size_t i = 0; i < filled_; i++)
      entries[i].pathname = g_cache.names.base + reinterpret_cast<uintptr_t>(entries[i].pathname);
  }

 private:
  void end_line() {
    line_[length_] = '\0';
    add_line(line_, &filled_);
    length_ = 0;
  }
  char line_[kLineBuffer];
  size_t length_ = 0;
  size_t filled_ = 0;
};

void start_parse() {
  g_cache.entries.used = 0;
  g_cache.names.used = 0;
  g_cache.count = 0;
}

void parse_maps() {
  long fd = vorlap::util::raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/maps"),
                                      O_RDONLY | O_CLOEXEC);
  if (fd < 0) __android_log_assert(nullptr, vorlap::kTag, "fopen /proc/self/maps failed");
  start_parse();
  LineSplitter lines;
  char chunk[kReadChunk];
  for (;;) {
    long got = vorlap::util::raw_syscall(SYS_read, fd, reinterpret_cast<long>(chunk), sizeof chunk);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    lines.feed(chunk, static_cast<size_t>(got));
  }
  lines.finish();
  vorlap::util::raw_syscall(SYS_close, fd);
}

// Parses when the cache is stale. A nested call (from an iteration callback) leaves a stale
// cache for the outermost update, so entries never change under a running iteration.
void update_locked(const CacheLock& lock) {
  if (!lock.outermost()) return;
  if (vl_maps_valid.exchange(1, std::memory_order_acq_rel) == 0) parse_maps();
}

const vl_maps_entry* entries() { return reinterpret_cast<const vl_maps_entry*>(g_cache.entries.base); }

const vl_maps_entry* find_entry(uintptr_t addr) {
  size_t low = 0, high = g_cache.count;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const vl_maps_entry& entry = entries()[mid];
    if (entry.start > addr)
      high = mid;
    else if (entry.end <= addr)
      low = mid + 1;
    else
      return &entry;
  }
  return nullptr;
}

}  // namespace

VL_EXPORT void vl_maps_update(void) {
  CacheLock lock(/*for_writing=*/true);
  update_locked(lock);
}

VL_EXPORT void vl_maps_invalidate(void) { vl_maps_valid.store(0, std::memory_order_release); }

VL_EXPORT int vl_maps_query(uintptr_t addr, uintptr_t* start, uintptr_t* end, const char** perms,
                            uint32_t* offset, const char** pathname) {
  vl_maps_update();
  CacheLock lock(/*for_writing=*/false);
  const vl_maps_entry* entry = find_entry(addr);
  if (entry == nullptr) return 0;
  if (start != nullptr) *start = entry->start;
  if (end != nullptr) *end = entry->end;
  if (perms != nullptr) *perms = entry->perms;
  if (offset != nullptr) *offset = entry->offset;
  if (pathname != nullptr) *pathname = entry->pathname;
  return 1;
}

VL_EXPORT int vl_maps_iterate(vl_maps_callback callback, void* data) {
  vl_maps_update();
  CacheLock lock(/*for_writing=*/false);
  for (size_t i = 0; i < g_cache.count; i++) {
    const vl_maps_entry& entry = entries()[i];
    int result = callback(data, entry.start, entry.end, entry.perms, entry.offset, entry.pathname);
    if (result != 0) return result;
  }
  return 0;
}

namespace vorlap::maps {

void parse_for_testing(FILE* maps) {
  CacheLock lock(/*for_writing=*/true);
  start_parse();
  LineSplitter lines;
  char chunk[kReadChunk];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, maps)) > 0;) lines.feed(chunk, got);
  lines.finish();
  vl_maps_valid.store(1, std::memory_order_release);
}

bool mapping_of_file(uintptr_t addr, const char* path, MappingView* view) {
  vl_maps_update();
  CacheLock lock(/*for_writing=*/false);
  const vl_maps_entry* entry = find_entry(addr);
  if (entry == nullptr) return false;
  view->start = entry->start;
  view->end = entry->end;
  memcpy(view->perms, entry->perms, sizeof view->perms);
  view->file = entry->file;
  view->path_is_expected = path != nullptr && strcmp(entry->pathname, path) == 0;
  return true;
}

bool mapping_at(uintptr_t addr, MappingView* view) { return mapping_of_file(addr, nullptr, view); }

}  // namespace vorlap::maps

namespace vorlap::maps {
namespace {
bool g_taken_for_fork = false;  // only the forking thread reads it
}  // namespace

void fork_prepare() {
  g_taken_for_fork = vl_maps_lock_held == 0 && pthread_rwlock_wrlock(&vl_maps_lock) == 0;
}

void fork_parent() {
  if (g_taken_for_fork) pthread_rwlock_unlock(&vl_maps_lock);
}

// Made anew: a reader-writer lock knows its writer by thread id, which the child's thread
// does not have.
void fork_child() {
  if (g_taken_for_fork) remake_in_child(&vl_maps_lock, true);
}

}  // namespace vorlap::maps
