/*
 * Enumeration of loaded libraries and symbol lookup in them without the system loader.
 * Messages use the tag "semi_dlfcn" under their own two switches.
 */
#ifndef VORLAP_SEMI_DLFCN_H
#define VORLAP_SEMI_DLFCN_H

#include <link.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

extern bool g_semi_dlfcn_log_enabled; /* off by default */
extern int g_semi_dlfcn_log_level;    /* 3 */

/* dl_iterate_phdr's contract; also reports the dynamic linker ("/system/bin/linker64") and
 * falls back to /proc/self/maps where the loader's paths are unusable. */
int semi_dl_iterate_phdr(int (*callback)(struct dl_phdr_info* info, size_t size, void* data),
                         void* data);
/* A handle over the loaded library whose path ends with /pathname (or pathname when it
 * is absolute), with its symbol tables copied from the file; NULL when there is none. */
void* semi_dlopen(const char* pathname);
/* Address of a function or object symbol from .symtab, then .dynsym; NULL when absent. */
void* semi_dlsym(void* handle, const char* symbol);
void semi_dlclose(void* handle);

#ifdef __cplusplus
}
#endif

#endif
