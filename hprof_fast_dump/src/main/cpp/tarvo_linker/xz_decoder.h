// XZ decompression of a library's MiniDebugInfo (its .gnu_debugdata section).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "byte_buffer.h"

namespace tarvo::linker {

// What decoding may take: MiniDebugInfo holds symbols only, a few MiB even for the largest
// system libraries, and is written with small dictionaries.
constexpr uint64_t kXzDecoderMemoryLimit = uint64_t{64} << 20;
constexpr size_t kMaxDecodedSize = size_t{64} << 20;

// Decodes one complete XZ stream into `out`. False (and `out` untouched) for corrupt,
// unsupported or truncated data, for a stream that needs more decoder memory or gives more
// output than the limits above, and when memory cannot be had.
bool DecompressXz(const uint8_t* data, size_t size, ByteBuffer& out);

}  // namespace tarvo::linker
