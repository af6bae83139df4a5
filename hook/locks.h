// The engine's locks, in the one order in which a thread may hold several of them:
//
//   1. vl_pass_lock       held for the whole of every pass; owns the library records, the
//                         layers and every previous variable the engine writes (pass.cc)
//   2. vl_block_gate      reader-writer: a pass reads, a blocking thread writes (lifecycle.cc)
//   3. vl_registry_lock   request appends and withdrawals, group creation, start-up, the
//                         worker's wake-up; after vl_pass_lock, clearing (registry.cc,
//                         lifecycle.cc). Held only briefly, never while waiting for 1 or 2.
//   4. the memory-map cache lock, inside a pass (maps.cc)
//
// A thread that holds a block (the gate) may register, so nothing may hold the registry lock
// while it waits for a pass, which may wait for that gate: a clear takes the pass lock first,
// a withdrawal (under the registry lock) only tries it.
//
// The loader's own lock comes between 1 and 2 on platforms whose enumeration holds it while
// callbacks run. Nothing that can wait for the loader's lock (dladdr, dlopen) runs inside an
// enumeration: a dlopen on another thread holds the loader's lock while it waits for the
// enumeration's. Locks never taken in this order are only tried (trylock), never waited for.
// So a pass asks the loader nothing once it holds vl_pass_lock (the memory-map walk reads its
// records first: enumeration::Source), and never hooks the engine's own imports, which it
// calls with these locks held. Nor does a thread wait for another one's call into the loader:
// pinning the engine (self_pin.cc) is done by the first thread to get there, and skipped by
// the others.
//
// Fork rules (lifecycle.cc registers them): before a fork the forking thread takes, in this
// order, automatic refresh's lock, vl_pass_lock, vl_registry_lock, the memory-map cache lock
// (for writing) and the fault guard's install lock, so that the child gets each one free and
// what it guards whole; both processes release them after the fork. Exceptions:
//   - a thread that runs a pass keeps it running in the child: vl_pass_lock and its reading
//     side of the gate stay its own, and the cache lock is not taken when it holds it;
//   - a thread that holds a block only tries vl_pass_lock (a pass may hold it while it waits
//     for that gate, having done nothing yet): the child makes it anew;
//   - vl_block_gate is made anew in the child (the threads that held it are gone) and taken
//     again for a block or a pass of the forking thread; the worker and its signal are gone,
//     so the child starts a worker of its own when it needs one.
#pragma once

#include <pthread.h>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define VL_TSAN 1
#endif
#endif

namespace vorlap {

// In a child after fork: a reader-writer lock held by the forking thread (or by threads the
// child has not) is made anew rather than released, since it knows its writer by a thread id
// the child's thread no longer has. ThreadSanitizer is told the writer let go.
inline void remake_in_child(pthread_rwlock_t* lock, bool held_here_for_writing) {
#ifdef VL_TSAN
  if (held_here_for_writing) {
    __tsan_mutex_pre_unlock(lock, 0);
    __tsan_mutex_post_unlock(lock, 0);
  }
#else
  (void)held_here_for_writing;
#endif
  *lock = PTHREAD_RWLOCK_INITIALIZER;
}

extern pthread_mutex_t vl_registry_lock;
extern pthread_mutex_t vl_pass_lock;
extern pthread_rwlock_t vl_block_gate;

}  // namespace vorlap
