// Process-wide cache of /proc/self/maps: parsed once, then served from memory until it is
// invalidated. Only mappings with a path are kept, in the kernel's ascending address order.
#include "scoped.h"
#include "vorlap/vl_maps.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "export.h"
#include "log.h"
#include "maps.h"

using vorlap::ScopedFile;

namespace {

struct vl_maps_entry {
  uintptr_t start;
  uintptr_t end;
  char perms[4];
  uint32_t offset;
  char* pathname;
  vorlap::maps::FileIdentity file;  // which file is mapped, to recognise a stale entry
};

struct vl_maps_cache {
  vl_maps_entry* entries;
  size_t count;
  size_t capacity;
};

constexpr size_t kGrowStep = 32;
constexpr size_t kLineBuffer = 4096;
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

void grow_cache() {
  size_t capacity = g_cache.capacity + kGrowStep;
  size_t bytes = capacity * sizeof(vl_maps_entry);
  auto* entries = static_cast<vl_maps_entry*>(realloc(g_cache.entries, bytes));
  if (entries == nullptr)
    __android_log_assert(nullptr, vorlap::kTag,
                         "Fail to expand memory space to store maps items, exp_item_cnt: %zu, exp_size: %zu",
                         capacity, bytes);
  memset(entries + g_cache.capacity, 0, kGrowStep * sizeof(vl_maps_entry));
  g_cache.entries = entries;
  g_cache.capacity = capacity;
}

// One line of the map into the next entry; lines without a usable path are skipped.
void add_line(const char* line, size_t* filled) {
  unsigned long start = 0, end = 0, offset = 0, inode = 0;
  unsigned int major = 0, minor = 0;
  char perms[5] = {};
  int path_pos = -1;
  if (sscanf(line, "%lx-%lx %4s %lx %x:%x %lu%n", &start, &end, perms, &offset, &major, &minor, &inode,
             &path_pos) != 7)
    return;
  if (path_pos < 0) return;  // the device and inode columns were missing
  size_t pos = static_cast<size_t>(path_pos);
  while (pos < kLineBuffer && line[pos] != '\0' && is_space(line[pos])) pos++;
  if (pos > kLastPathStart) return;
  const char* path = line + pos;
  size_t length = strlen(path);
  if (length > 0 && path[length - 1] == '\n') length--;
  if (length == 0) return;

  char* copy = strndup(path, length);
  if (copy == nullptr)
    __android_log_assert(nullptr, vorlap::kTag,
                         "Fail to allocate memory space to store pathname in maps item.");
  if (*filled == g_cache.capacity) grow_cache();
  vl_maps_entry& entry = g_cache.entries[*filled];
  free(entry.pathname);
  entry.start = start;
  entry.end = end;
  memcpy(entry.perms, perms, sizeof entry.perms);
  entry.offset = static_cast<uint32_t>(offset);
  entry.pathname = copy;
  entry.file = {major, minor, inode};
  ++*filled;
}

void parse_lines(FILE* maps) {
  char line[kLineBuffer] = {};
  size_t filled = 0;
  while (fgets(line, sizeof line, maps) != nullptr) add_line(line, &filled);
  g_cache.count = filled;
}

void parse_maps() {
  ScopedFile maps(fopen("/proc/self/maps", "re"));
  if (maps.get() == nullptr)
    __android_log_assert(nullptr, vorlap::kTag, "fopen /proc/self/maps failed");
  parse_lines(maps.get());
}

// Parses when the cache is stale. A nested call (from an iteration callback) leaves a stale
// cache for the outermost update, so entries never change under a running iteration.
void update_locked(const CacheLock& lock) {
  if (!lock.outermost()) return;
  if (vl_maps_valid.exchange(1, std::memory_order_acq_rel) == 0) parse_maps();
}

const vl_maps_entry* find_entry(uintptr_t addr) {
  size_t low = 0, high = g_cache.count;
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    const vl_maps_entry& entry = g_cache.entries[mid];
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
    const vl_maps_entry& entry = g_cache.entries[i];
    int result = callback(data, entry.start, entry.end, entry.perms, entry.offset, entry.pathname);
    if (result != 0) return result;
  }
  return 0;
}

namespace vorlap::maps {

void parse_for_testing(FILE* maps) {
  CacheLock lock(/*for_writing=*/true);
  parse_lines(maps);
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
  if (g_taken_for_fork) vl_maps_lock = PTHREAD_RWLOCK_INITIALIZER;
}

}  // namespace vorlap::maps
