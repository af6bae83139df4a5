// XZ decompression of a library's MiniDebugInfo (its .gnu_debugdata section).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tarvo::linker {

// Decodes one complete XZ stream into `out`. False (and `out` untouched) for corrupt,
// unsupported or truncated data, or output beyond a sane size for debug data.
bool DecompressXz(const uint8_t* data, size_t size, std::string& out);

}  // namespace tarvo::linker
