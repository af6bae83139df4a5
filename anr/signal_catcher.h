// Finding the runtime's "Signal Catcher" thread and handing it SIGQUIT. Only system calls and
// fixed buffers on the stack: this runs on the ANR worker and inside the SIGQUIT action.
#pragma once

#include <sys/types.h>

namespace ApmAnr::SignalCatcher {

// The runtime's signal thread of this process: the one found last time while its name still
// says "Signal Catcher", else a scan of every thread (the namesake whose blocked set is the
// runtime's waiting set, or the first namesake listed); -1 when there is none.
int find();

// Sends SIGQUIT to the runtime's signal thread; with none, nothing is sent.
void forwardQuit();

// Forgets the thread found last time, so that the next find() scans again.
void forget();

}  // namespace ApmAnr::SignalCatcher
