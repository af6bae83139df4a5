// The one thread that calls ApmNativeAnr.onANRSignal() for the ANR worker. It is attached to
// the VM, as a daemon, only while it calls Java, so a VM that goes away while it waits finds
// nothing of it to clean up; and nothing ever waits for it to end: a listener may run for as
// long as it likes, or for ever, without holding up the signal's forwarding or process exit.
#pragma once

#include <semaphore.h>

namespace ApmAnr::JavaCallThread {

// Starts one onANRSignal() call (the thread is created on first use; the caller has SIGQUIT
// blocked, which the thread inherits) and posts `done` once
// it has returned, unless forget(done) came first. False, with nothing started, while an
// earlier call is still under way, when no VM is known, or in a forked child, where the
// thread does not exist.
bool start(sem_t* done);
// True from a successful start() until its call has returned.
bool busy();
// `done` is not posted from now on: once this returns, it may be destroyed.
void forget(sem_t* done);

}  // namespace ApmAnr::JavaCallThread
