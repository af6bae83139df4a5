// What the first listener sets up besides the action, and what the last one out puts back:
// the alternate signal stack, and the decision whether the action found before may return.
// All of it under the registry lock (registry_lock.h).
#pragma once

namespace ApmAnr::TearDown {

// The first listener: an alternate stack for the calling thread, unless it has one that fits.
void installAltStackLocked();
// The last listener has gone: the stack back, and the action found before, unless that is the
// default one (terminate) while some thread still lets SIGQUIT through: ours then stays and
// hands each SIGQUIT to the runtime.
void afterLastListenerLocked();

}  // namespace ApmAnr::TearDown
