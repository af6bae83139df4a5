// The threads that call ApmNativeAnr.onANRSignal() for the ANR worker: one thread per call,
// attached to the VM, as a daemon, only while it calls Java. None waits between calls, because
// the runtime's report lists every thread of the process, each unattached one with its native
// stack, and each costs the report time. Nothing ever waits for a call: a listener may run for
// as long as it likes, or for ever, without holding up the signal's forwarding or process exit.
// All but busy() are for the ANR worker alone (its owner), or for whoever stopped it.
#pragma once

#include <semaphore.h>

namespace ApmAnr::JavaCallThread {

// Starts one onANRSignal() call on a new thread (the caller has SIGQUIT blocked, which the
// thread inherits) and posts `done` once it has returned, unless forget(done) came first.
// False, with nothing started, while an earlier call is still under way, when no VM is known,
// or when no thread can be started.
bool start(sem_t* done);
// True from a successful start() until its call has returned.
bool busy();
// Waits for the thread of a call that has returned to be gone (brief: it has left Java and
// only ends), so that a report that follows does not list it; leaves a call under way alone.
void reap();
// `done` is not posted from now on: once this returns, it may be destroyed. A call still under
// way is left to end on its own; a finished one is reaped.
void forget(sem_t* done);

}  // namespace ApmAnr::JavaCallThread
