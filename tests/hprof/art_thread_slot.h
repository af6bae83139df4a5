#pragma once

#include <string>

namespace tarvo::testing {

// Stores `thread` as the calling thread's runtime thread object, where the runtime keeps it.
// Returns why it could not, or an empty text.
std::string SetArtThreadSlot(void* thread);

}  // namespace tarvo::testing
