// A gzip file read back with zlib's own reader, for the tests of the compressed dumps.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace tarvo::testing {

// The whole decompressed content of the file at `path`; `whole` false when it is not one
// complete gzip stream (missing, cut short, damaged, or not compressed at all).
std::vector<uint8_t> Gunzip(const std::string& path, bool& whole);

}  // namespace tarvo::testing
