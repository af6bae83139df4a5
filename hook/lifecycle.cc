// The engine's life: start-up at the first refresh, the worker thread "vl_refresh_loop",
// blocking of passes, clearing, and the passes that automatic refresh asks for.
//
// Start-up state and the worker are published with their outcome (atomics), tested before
// vl_registry_lock and again under it. Block depths live in a thread key created once per
// process, so that a thread's depth outlives a clear.
#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "arch.h"
#include "engine.h"
#include "export.h"
#include "fault_guard.h"
#include "libraries.h"
#include "locks.h"
#include "maps.h"
#include "log.h"
#include "pass.h"
#include "registry.h"
#include "scoped.h"
#include "self_pin.h"
#include "vorlap/vorlap.h"

namespace {

using vorlap::MutexLock;

pthread_cond_t vl_refresh_signal = PTHREAD_COND_INITIALIZER;
pthread_key_t vl_block_depth_key;
std::atomic<bool> block_key_valid{false};

std::atomic<int> engine_tried{0};
std::atomic<int> engine_ready{0};
std::atomic<int> worker_tried{0};
std::atomic<int> worker_started{0};
std::atomic<int> worker_running{0};
int refresh_pending = 0;  // under vl_registry_lock
pthread_t worker_thread;

// --- start-up ---------------------------------------------------------------------------------

// Under vl_registry_lock. Once per process: a thread's block depth must outlive a clear,
// and a key per start-up would run the process out of keys.
bool create_block_depth_key() {
  if (block_key_valid.load()) return true;
  if (pthread_key_create(&vl_block_depth_key, nullptr) != 0) return false;
  block_key_valid.store(true);
  return true;
}

// All or nothing: the key outlives a failure, but it is the process's one key, not a leak;
// the signal actions are installed last, and only together.
bool try_start_engine() {
  VL_LOGI("%s\n", vorlap::arch::kVersionFull);
  if (!create_block_depth_key()) return false;
  return vorlap::guard::protection().load() == 0 || vorlap::guard::install();
}

bool engine_started() {
  if (engine_tried.load() == 0) {
    // Before the registry lock: pinning asks the loader, whose lock a thread that loads a
    // library from a constructor holds while it starts the engine.
    vorlap::pin_self();
    MutexLock lock(&vorlap::vl_registry_lock);
    if (!lock.locked()) return false;
    // The attempt is published only with its outcome, so a caller that sees it made never
    // takes a start-up still under way for a failed one.
    if (engine_tried.load() == 0) {
      engine_ready.store(try_start_engine() ? 1 : 0);
      engine_tried.store(1);
    }
  }
  return engine_ready.load() != 0;
}

// --- worker -----------------------------------------------------------------------------------

void* vl_refresh_loop(void*) {
  pthread_setname_np(pthread_self(), "vl_refresh_loop");
  while (worker_running.load() != 0) {
    {
      MutexLock lock(&vorlap::vl_registry_lock);
      if (!lock.locked()) break;
      while (refresh_pending == 0 && worker_running.load() != 0)
        pthread_cond_wait(&vl_refresh_signal, &vorlap::vl_registry_lock);
      if (worker_running.load() == 0) break;
      refresh_pending = 0;
    }
    vorlap::pass::run();
  }
  return nullptr;
}

bool worker_available() {
  if (worker_tried.load() == 0) {
    MutexLock lock(&vorlap::vl_registry_lock);
    if (!lock.locked()) return false;
    if (worker_tried.load() == 0) {
      worker_tried.store(1);
      worker_running.store(1);
      if (pthread_create(&worker_thread, nullptr, vl_refresh_loop, nullptr) != 0)
        worker_running.store(0);
      else
        worker_started.store(1);
    }
  }
  return worker_started.load() != 0;
}

void stop_worker() {
  if (worker_started.load() == 0) return;
  {
    MutexLock lock(&vorlap::vl_registry_lock);
    if (!lock.locked()) return;
    worker_running.store(0);
    pthread_cond_signal(&vl_refresh_signal);
  }
  pthread_join(worker_thread, nullptr);
  worker_started.store(0);
}

// --- blocking ---------------------------------------------------------------------------------

// The calling thread's block depth; 0 before the key exists.
intptr_t block_depth() {
  if (!block_key_valid.load()) return 0;
  return reinterpret_cast<intptr_t>(pthread_getspecific(vl_block_depth_key));
}

int set_block_depth(intptr_t depth) { return pthread_setspecific(vl_block_depth_key, reinterpret_cast<void*>(depth)); }

// Ends the calling thread's block at whatever depth: a clear must not wait on a gate its own
// thread holds (the worker it joins may be waiting at that gate).
void end_own_block() {
  if (block_depth() < 1) return;
  if (pthread_rwlock_unlock(&vorlap::vl_block_gate) == 0) set_block_depth(0);
}

// --- fork -------------------------------------------------------------------------------------

// The fork rules of locks.h. Only the forking thread runs these, so plain statics suffice.
struct ForkState {
  bool pass_taken;   // this fork took vl_pass_lock
  bool pass_stale;   // another thread holds it, parked at the gate this thread holds
};
ForkState g_fork = {};

void before_fork() {
  vorlap::engine::auto_refresh_fork_prepare();
  g_fork = {};
  if (!vorlap::pass::running_here()) {
    // A thread that holds a block must not wait: a pass may hold the lock while it waits
    // for this thread's gate, having touched nothing yet.
    int result = block_depth() > 0 ? pthread_mutex_trylock(&vorlap::vl_pass_lock)
                                   : pthread_mutex_lock(&vorlap::vl_pass_lock);
    g_fork.pass_taken = result == 0;
    g_fork.pass_stale = result != 0;
  }
  pthread_mutex_lock(&vorlap::vl_registry_lock);
  vorlap::maps::fork_prepare();
  vorlap::guard::fork_prepare();
}

void after_fork_in_parent() {
  vorlap::guard::fork_after();
  vorlap::maps::fork_parent();
  pthread_mutex_unlock(&vorlap::vl_registry_lock);
  if (g_fork.pass_taken) pthread_mutex_unlock(&vorlap::vl_pass_lock);
  vorlap::engine::auto_refresh_fork_after();
}

// The child has only the forking thread: the worker, other threads' blocks and a pass
// parked at the gate are gone with their threads.
void after_fork_in_child() {
  vorlap::guard::fork_after();
  vorlap::maps::fork_child();
  worker_tried.store(0);
  worker_started.store(0);
  worker_running.store(0);
  refresh_pending = 0;
  vl_refresh_signal = PTHREAD_COND_INITIALIZER;
  pthread_mutex_unlock(&vorlap::vl_registry_lock);
  vorlap::remake_in_child(&vorlap::vl_block_gate, block_depth() > 0);
  if (block_depth() > 0)
    pthread_rwlock_wrlock(&vorlap::vl_block_gate);
  else if (vorlap::pass::running_here())
    pthread_rwlock_rdlock(&vorlap::vl_block_gate);
  if (g_fork.pass_taken) pthread_mutex_unlock(&vorlap::vl_pass_lock);
  if (g_fork.pass_stale) vorlap::vl_pass_lock = PTHREAD_MUTEX_INITIALIZER;
  vorlap::engine::auto_refresh_fork_after();
}

// Registered when the library loads; the C library drops the handlers when it unloads.
__attribute__((constructor)) void install_fork_rules() {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

// --- engine interface for the loader hooks ---------------------------------------------------

namespace vorlap::engine {

// "^" matches every name, the program's "" included.
int add_loader_hook(const char* symbol, void* replacement, registry::PerLibraryPrevious per_library) {
  return registry::add_hook(&registry::engine_hooks(), "^", symbol, replacement, nullptr, per_library);
}

int withdraw_loader_hook(const char* symbol, void* replacement) {
  return registry::withdraw_hook(&registry::engine_hooks(), "^", symbol, replacement);
}

int refresh_after_load() {
  if (pass::running_here()) {
    pass::go_round_again();
    return 0;
  }
  if (!engine_started()) return VL_RESULT_FAILED;
  if (block_depth() > 0) return vl_core_refresh(1);
#ifdef __ANDROID__
  // Bionic's enumeration takes the loader's mutex, which a thread loading a library from a
  // constructor holds: waiting here for a pass that waits for it would never end.
  if (pass::run(false) == EBUSY) return vl_core_refresh(1);
  return 0;
#else
  return pass::run();
#endif
}

}  // namespace vorlap::engine

// --- exports ---------------------------------------------------------------------------------

VL_EXPORT int vl_core_refresh(int async) {
  // From inside a pass of this thread (a replacement it called, a library it loaded): the
  // running pass goes round once more, as for a load made there.
  if (vorlap::pass::running_here()) {
    vorlap::pass::go_round_again();
    return 0;
  }
  if (!engine_started()) return VL_RESULT_FAILED;
  if (async == 0) {
    // The pass would wait for this thread's own block (and a worker's pass waiting at the
    // gate holds vl_pass_lock).
    if (block_depth() > 0) return EDEADLK;
    return vorlap::pass::run();
  }
  if (!worker_available()) return VL_RESULT_FAILED;
  MutexLock lock(&vorlap::vl_registry_lock);
  if (!lock.locked()) return VL_RESULT_FAILED;
  refresh_pending = 1;
  pthread_cond_signal(&vl_refresh_signal);
  return 0;
}

// The library records keep their layers: the next pass takes out the layers of the requests
// released here before it applies anything on top of what the slots hold.
VL_EXPORT void vl_core_clear(void) {
  end_own_block();
  stop_worker();
  worker_tried.store(0);
  vorlap::guard::uninstall();
  engine_ready.store(0);
  engine_tried.store(0);
  MutexLock pass(&vorlap::vl_pass_lock);
  MutexLock registry(&vorlap::vl_registry_lock);
  if (!registry.locked() || !pass.locked()) return;
  vorlap::pass::forget_decisions();
  vorlap::registry::release_default_group();
}

// Depth per thread: only the outermost block takes the gate, only the matching outermost
// unblock releases it. Before the first start-up, or without a block, nothing is taken or
// released and the result is -1. A gate that cannot be taken leaves the depth unchanged.
VL_EXPORT int vl_core_block_refresh(void) {
  if (!block_key_valid.load()) return -1;
  intptr_t depth = block_depth();
  int result = set_block_depth(depth + 1);
  if (result != 0 || depth != 0) return result;
  result = pthread_rwlock_wrlock(&vorlap::vl_block_gate);
  if (result != 0) set_block_depth(0);
  return result;
}

VL_EXPORT int vl_core_unblock_refresh(void) {
  intptr_t depth = block_depth();
  if (depth < 1) return -1;
  if (depth > 1) {
    int result = set_block_depth(depth - 1);
    return result != 0 ? result : static_cast<int>(depth - 1);
  }
  int result = pthread_rwlock_unlock(&vorlap::vl_block_gate);
  if (result == 0) set_block_depth(0);
  return result;
}
