/*
 * A process-wide cache of /proc/self/maps (mappings with a path only), read once and
 * then served from memory until vl_maps_invalidate.
 */
#ifndef VORLAP_VL_MAPS_H
#define VORLAP_VL_MAPS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* perms points at four characters ("r-xp"), not NUL-terminated. */
typedef int (*vl_maps_callback)(void* data, uintptr_t start, uintptr_t end, const char* perms,
                                uint32_t offset, const char* pathname);

void vl_maps_update(void);
void vl_maps_invalidate(void);
/* 1 when a cached mapping holds addr (non-null outputs filled), else 0. The pointers stay
 * valid until the map is parsed again. */
int vl_maps_query(uintptr_t addr, uintptr_t* start, uintptr_t* end, const char** perms,
                  uint32_t* offset, const char** pathname);
/* The first non-zero callback result, or 0 once every entry was visited. */
int vl_maps_iterate(vl_maps_callback callback, void* data);

#ifdef __cplusplus
}
#endif

#endif
