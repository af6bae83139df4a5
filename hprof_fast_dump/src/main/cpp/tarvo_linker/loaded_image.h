// Whether a library file on disk is the image the loader mapped: the file at a loaded
// library's path may have been replaced since it was loaded (an update, a reinstall), and the
// addresses read from another file would point at the wrong code.
#pragma once

#include "elf_wrapper.h"

namespace tarvo::linker {

// Compares `file` with the object loaded at `load_bias`: by their build IDs when both have
// one, else by their program headers. False when no object is loaded there.
bool FileMatchesLoadedImage(const ElfWrapper& file, unsigned long long load_bias);

}  // namespace tarvo::linker
