// The threads on which a dumper let SIGQUIT through, each with the mask it had before. All of
// it under the registry lock (registry_lock.h).
#pragma once

#include <signal.h>

namespace ApmAnr::SavedMasks {

// The calling thread, which had `savedMask` before, now lets SIGQUIT through.
void noteCallingThreadLocked(const sigset_t& savedMask);
// The mask noted for the calling thread, if it is noted; null otherwise.
const sigset_t* noteOfCallingThreadLocked();
// Takes the calling thread off; true when it was noted, with the mask it is to get back in
// `*savedMask`.
bool forgetCallingThreadLocked(sigset_t* savedMask);
// Whether some thread is still noted.
bool anyLocked();

}  // namespace ApmAnr::SavedMasks
