/*
 * Reads a file through zlib until it ends or fails, and settles completeness only afterwards.
 */
#include "gunzip.h"

#include <zlib.h>

namespace tarvo::testing {

std::vector<uint8_t> Gunzip(const std::string& path, bool& whole) {
  std::vector<uint8_t> out;
  whole = false;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  uint8_t buffer[65536];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) out.insert(out.end(), buffer, buffer + n);
  int error = Z_OK;
  gzerror(file, &error);
  // gzread hands uncompressed files through unchanged, without an error; gzdirect tells those
  // apart.
  whole = n == 0 && error == Z_OK && gzdirect(file) == 0;
  gzclose(file);
  return out;
}

}  // namespace tarvo::testing
