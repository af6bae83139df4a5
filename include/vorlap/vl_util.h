/* Page protection, fault-free writes and instruction-cache flushes for one slot. */
#ifndef VORLAP_VL_UTIL_H
#define VORLAP_VL_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Protection bits as mprotect's: read 1, write 2, execute 4. Result 0 or VL_RESULT_FAULT
 * when the range is not inside one private mapping with a path. A cache with no mapping at
 * the address predates it and is read again once. pathname is not used. */
int vl_util_get_mem_protect(uintptr_t addr, size_t len, const char* pathname, unsigned int* prot);
int vl_util_get_addr_protect(uintptr_t addr, const char* pathname, unsigned int* prot);
/* Applies prot to the page(s) holding the 8 bytes at addr: 0, errno, or VL_RESULT_FAILED. */
int vl_util_set_addr_protect(uintptr_t addr, unsigned int prot);
/* Bytes written, or -1; never raises a signal. */
ssize_t vl_util_write_memory_safely(void* dest, const void* src, size_t len);
void vl_util_flush_instruction_cache(uintptr_t addr);

#ifdef __cplusplus
}
#endif

#endif
