// dlopen/dlsym look-alikes that reach the runtime's internal symbols: through the platform
// loader (its internal __loader_dlopen from API level 26), or by reading the loaded
// library's file, including its full symbol table and compressed debug data.
#pragma once

#include <link.h>

namespace tarvo::linker {

class DlFcn {
 public:
  // Loader family: a loader handle, or at API levels 24 and 25 a program-header record.
  static void* dlopen(const char* name, int flags);
  static void* dlsym(void* handle, const char* symbol);
  static int dlclose(void* handle);

  // File family: never asks the loader for a handle; `flags` is not used.
  static void* dlopen_elf(const char* name, int flags);
  static void* dlsym_elf(void* handle, const char* symbol);
  static int dlclose_elf(void* handle);

  static void init_api();

  // 0 until the first dlopen or dlopen_elf, then the API level (-1 when unreadable).
  __attribute__((visibility("default"))) static int android_api_;
};

__attribute__((visibility("default"))) int dl_iterate_phdr_wrapper(
    int (*callback)(dl_phdr_info*, size_t, void*), void* data);

}  // namespace tarvo::linker
