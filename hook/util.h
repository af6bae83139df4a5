// Internal view of the memory utilities: the page arithmetic behind protection changes
// and cache flushes, with a seam that lets tests choose the page size.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "maps.h"

namespace vorlap::util {

// The system's page size, unless a test set one.
size_t page_size();
// 0 restores the system's value.
void set_page_size_for_testing(size_t size);

// The one or two whole pages that hold the 8 bytes at `addr`.
struct PageSpan {
  uintptr_t start;
  size_t length;
};
PageSpan slot_pages(uintptr_t addr, size_t page);

// Protection of the `length` bytes at `addr`, which must lie in one private mapping that
// shows `expected` (when given). A cache with no mapping there, or one of another file,
// predates the mapping and is read again once. 0 or VL_RESULT_FAULT.
int range_protection(uintptr_t addr, size_t length, const maps::FileIdentity* expected, unsigned int* prot);

// This process's id, asked of the kernel once per process: a pass reads and writes other
// libraries' memory through it several times per library, and on some hosts every system
// call is dear. A child of fork() asks again.
pid_t self_pid();

// vl_util_write_memory_safely for the process `self` (this process's id, asked once by a
// caller that writes many slots).
ssize_t write_memory_safely(pid_t self, void* dest, const void* src, size_t length);

// Copies `length` bytes at `src` without faulting: false when any of them is not mapped.
bool read_memory_safely(void* dest, uintptr_t src, size_t length);

// A system call made by the instruction itself, through no function a request could hook:
// for code that runs while the loader's lock may be held. The kernel's result (-errno on
// failure).
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0);

}  // namespace vorlap::util
