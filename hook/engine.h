// What the loader hooks of automatic refresh need from the refresh engine: requests in the
// engine's own group (consulted after every numbered group, never released by a clear), and
// a pass on the thread that just loaded a library.
#pragma once

#include <stdint.h>

#include "registry.h"

namespace vorlap::engine {

// Applies `symbol` in every library but this one, the program included. The replacement
// reads no variable: each library's previous value goes to `per_library`.
int add_loader_hook(const char* symbol, void* replacement, registry::PerLibraryPrevious per_library);
int withdraw_loader_hook(const char* symbol, void* replacement);

// After a successful load (or a change of the loader hooks): one pass on this thread. Inside
// a pass of this thread (a load from a pass or from its callbacks) the running pass goes
// round once more instead; a thread that holds a block asks the worker, which runs once the
// block ends.
int refresh_after_load();

// The fork rule of automatic refresh's own lock (see locks.h): held across a fork.
void auto_refresh_fork_prepare();
void auto_refresh_fork_after();

}  // namespace vorlap::engine
