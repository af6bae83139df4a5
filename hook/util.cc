// Memory utilities for one pointer-sized slot: protection from the maps cache, protection
// changes, a write that reports failure instead of faulting, and instruction-cache flushes.
#include "scoped.h"
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "arch.h"
#include "export.h"
#include "maps.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vl_util.h"
#include "vorlap/vorlap.h"

namespace vorlap::util {
namespace {

constexpr size_t kSlotSize = sizeof(void*);
std::atomic<size_t> g_page_size_override{0};

unsigned int prot_of(const char* perms) {
  unsigned int prot = 0;
  if (perms[0] == 'r') prot |= PROT_READ;
  if (perms[1] == 'w') prot |= PROT_WRITE;
  if (perms[2] == 'x') prot |= PROT_EXEC;
  return prot;
}

// The kernel copies without faulting; unavailable under qemu-user (ENOSYS) or behind a
// seccomp filter (EPERM).
ssize_t write_with_process_vm_writev(pid_t self, void* dest, const void* src, size_t length) {
  struct iovec local = {const_cast<void*>(src), length};
  struct iovec remote = {dest, length};
  return syscall(arch::kProcessVmWritev, self, &local, 1UL, &remote, 1UL, 0UL);
}

// /proc/self/mem reports unmapped memory as an error; it writes through page protections,
// which the callers open beforehand anyway.
ssize_t write_through_proc_mem(void* dest, const void* src, size_t length) {
  ScopedFd mem(open("/proc/self/mem", O_RDWR | O_CLOEXEC));
  if (mem.get() < 0) return -1;
  ssize_t written;
  do {
    written = pwrite(mem.get(), src, length, static_cast<off_t>(reinterpret_cast<uintptr_t>(dest)));
  } while (written < 0 && errno == EINTR);
  return written;
}

}  // namespace

namespace {
std::atomic<pid_t> g_self_pid{0};
void forget_self_pid() { g_self_pid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t self_pid() {
  pid_t pid = g_self_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  // Without the fork handler a cached id could outlive a fork: then it is asked every time.
  static const bool forgotten_on_fork = pthread_atfork(nullptr, nullptr, forget_self_pid) == 0;
  pid = getpid();
  if (forgotten_on_fork) g_self_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

bool read_memory_safely(void* dest, uintptr_t src, size_t length) {
  struct iovec local = {dest, length};
  struct iovec remote = {reinterpret_cast<void*>(src), length};
  ssize_t copied = syscall(arch::kProcessVmReadv, self_pid(), &local, 1UL, &remote, 1UL, 0UL);
  if (copied < 0 && (errno == ENOSYS || errno == EPERM)) {
    ScopedFd mem(open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    if (mem.get() < 0) return false;
    do {
      copied = pread(mem.get(), dest, length, static_cast<off_t>(src));
    } while (copied < 0 && errno == EINTR);
  }
  return copied == static_cast<ssize_t>(length);
}

// The cached mapping that holds `addr`; a cache read before that mapping was made is read
// again once.
static bool current_mapping(uintptr_t addr, maps::MappingView* mapping) {
  if (maps::mapping_at(addr, mapping)) return true;
  vl_maps_invalidate();
  return maps::mapping_at(addr, mapping);
}

// A cache read before a library was unloaded and another mapped at its place still shows
// the old mapping there; trusting its protection would restore the wrong one after a write.
static bool mapping_shows(uintptr_t addr, const maps::FileIdentity* expected, maps::MappingView* mapping) {
  if (!current_mapping(addr, mapping)) return false;
  if (expected == nullptr || maps::same_file(mapping->file, *expected)) return true;
  vl_maps_invalidate();
  return maps::mapping_at(addr, mapping) && maps::same_file(mapping->file, *expected);
}

int range_protection(uintptr_t addr, size_t length, const maps::FileIdentity* expected, unsigned int* prot) {
  *prot = 0;
  maps::MappingView mapping;
  uintptr_t range_end;
  // Mappings never overlap, so the one that holds the address decides: it must be private
  // and hold the whole range.
  if (!mapping_shows(addr, expected, &mapping) || mapping.perms[3] != 'p' ||
      __builtin_add_overflow(addr, length, &range_end) || range_end > mapping.end)
    return VL_RESULT_FAULT;
  *prot = prot_of(mapping.perms);
  return 0;
}

long raw_syscall(long number, long a, long b, long c, long d, long e, long f) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  register long r9 __asm__("r9") = f;
  long result;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                   : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  register long x5 __asm__("x5") = f;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
#endif
}

size_t page_size() {
  size_t forced = g_page_size_override.load(std::memory_order_relaxed);
  if (forced != 0) return forced;
  static const size_t system_page = [] {
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : size_t{4096};
  }();
  return system_page;
}

void set_page_size_for_testing(size_t size) {
  g_page_size_override.store(size, std::memory_order_relaxed);
}

PageSpan slot_pages(uintptr_t addr, size_t page) {
  uintptr_t mask = ~static_cast<uintptr_t>(page - 1);
  uintptr_t first = addr & mask;
  uintptr_t last = (addr + kSlotSize - 1) & mask;
  return {first, last - first + page};
}

}  // namespace vorlap::util

using vorlap::util::page_size;
using vorlap::util::slot_pages;

VL_EXPORT int vl_util_get_mem_protect(uintptr_t addr, size_t len, const char*, unsigned int* prot) {
  return vorlap::util::range_protection(addr, len, nullptr, prot);
}

VL_EXPORT int vl_util_get_addr_protect(uintptr_t addr, const char* pathname, unsigned int* prot) {
  return vl_util_get_mem_protect(addr, sizeof(void*), pathname, prot);
}

VL_EXPORT int vl_util_set_addr_protect(uintptr_t addr, unsigned int prot) {
  vorlap::util::PageSpan span = slot_pages(addr, page_size());
  if (mprotect(reinterpret_cast<void*>(span.start), span.length, static_cast<int>(prot)) == 0)
    return 0;
  return errno != 0 ? errno : VL_RESULT_FAILED;
}

namespace vorlap::util {

ssize_t write_memory_safely(pid_t self, void* dest, const void* src, size_t length) {
  ssize_t written = write_with_process_vm_writev(self, dest, src, length);
  if (written < 0 && (errno == ENOSYS || errno == EPERM)) written = write_through_proc_mem(dest, src, length);
  return written < 0 ? -1 : written;
}

}  // namespace vorlap::util

VL_EXPORT ssize_t vl_util_write_memory_safely(void* dest, const void* src, size_t len) {
  return vorlap::util::write_memory_safely(vorlap::util::self_pid(), dest, src, len);
}

VL_EXPORT void vl_util_flush_instruction_cache(uintptr_t addr) {
  vorlap::util::PageSpan span = slot_pages(addr, page_size());
  vorlap::arch::flush_instruction_cache(span.start, span.start + span.length);
}
