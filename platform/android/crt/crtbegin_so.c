// Start file of every shared library (first on the link line): the library's own hidden
// __dso_handle, which C++ static destructors and atexit registrations are recorded against,
// and the destructor that runs those registrations when the library is unloaded. Without it
// lld would define __dso_handle itself and nothing would call __cxa_finalize at unload.
#include "android_ident.h"

extern void __cxa_finalize(void* dso);
extern int __cxa_atexit(void (*function)(void*), void* argument, void* dso);

__attribute__((visibility("hidden"), aligned(sizeof(void*)))) void* __dso_handle = &__dso_handle;

__attribute__((visibility("hidden"), destructor)) void __on_dlclose(void) {
  __cxa_finalize(&__dso_handle);
}

// The C library exports no atexit on 64-bit targets: a library's registration belongs to the
// library, so that it runs when the library goes.
__attribute__((visibility("hidden"))) int atexit(void (*function)(void)) {
  return __cxa_atexit((void (*)(void*))function, 0, &__dso_handle);
}
