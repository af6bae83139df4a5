// libdl.so: Android's loader has a caller-aware entry, __loader_dlopen, that the heap dump's
// resolver opens libart.so with; glibc has none. The caller only matters for the platform's
// linker namespaces, which this host has not.
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) void* __loader_dlopen(const char* name, int flags, const void*) {
  return dlopen(name, flags);
}
