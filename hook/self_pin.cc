#include "self_pin.h"

#include <dlfcn.h>
#include <pthread.h>

namespace vorlap {
namespace {

pthread_once_t g_pinned = PTHREAD_ONCE_INIT;

void pin_once() {
  Dl_info self = {};
  if (dladdr(reinterpret_cast<void*>(&pin_self), &self) == 0 || self.dli_fname == nullptr) return;
  // The handle is kept for the life of the process; RTLD_NODELETE makes that explicit.
  dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void pin_self() { pthread_once(&g_pinned, pin_once); }

}  // namespace vorlap
