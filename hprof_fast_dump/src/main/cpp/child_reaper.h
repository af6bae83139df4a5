// Reaps a dump child that nobody waits for, without blocking the caller: when the Java layer
// does not wait it gets no process id, so it could never reap the child itself, and each such
// dump would leave a zombie for the life of the process.
#pragma once

#include <sys/types.h>

namespace tarvo::leak_monitor {

// Starts a small detached thread that waits for `pid` (that child only, so a status another
// caller waits for is never taken). False, and the child left unreaped, when no thread could
// be started.
bool ReapInBackground(pid_t pid);

}  // namespace tarvo::leak_monitor
