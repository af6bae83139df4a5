#include "self_pin.h"

#include <dlfcn.h>

#include <atomic>

namespace vorlap {
namespace {

// 0: not pinned yet, 1: a thread is pinning, 2: done (or given up). No thread waits for
// another's pinning: that thread asks the loader, whose lock a thread that loads a library
// may hold while its constructor starts the engine here.
std::atomic<int> g_pin_state{0};

void pin_now() {
  Dl_info self = {};
  if (dladdr(reinterpret_cast<void*>(&pin_self), &self) == 0 || self.dli_fname == nullptr) return;
  // The handle is kept for the life of the process; RTLD_NODELETE makes that explicit.
  dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void pin_self() {
  int expected = 0;
  if (!g_pin_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  pin_now();
  g_pin_state.store(2, std::memory_order_release);
}

}  // namespace vorlap
