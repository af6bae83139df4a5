// What several fuzz targets share: names taken from the input, the platform level the
// product sees, and a loaded library whose file on disk each input replaces.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tarvo::fuzz {

// Up to `limit` distinct NUL-terminated symbol-like names (3 to 128 bytes of [A-Za-z0-9_.$@])
// found in the input, so that lookups ask for names the input itself defines.
std::vector<std::string> NamesIn(const uint8_t* data, size_t size, size_t limit);

// The loader-free enumeration picks its mode by whether dladdr names its own code with an
// absolute path, as it does for every library the platform loads; glibc names the main
// program by argv[0]. Re-executes the program with its absolute path as argv[0] when needed.
void RunWithAbsoluteProgramPath(char** argv);

// Makes the product read "ro.build.version.sdk" as `level` (through the host platform
// layer's property file). Call before the product's first read.
void UseApiLevel(int level);

// A real library loaded from a private folder; Replace() puts the input at its path
// (write then rename, so the loaded mapping keeps the old file) and the product's
// file-reading code then opens the input where it expects the library's file.
class ReplacedLibrary {
 public:
  // Copies the fixture library to <temp>/<file_name> and loads it; aborts on failure.
  explicit ReplacedLibrary(const char* file_name);
  bool Replace(const uint8_t* data, size_t size);
  const std::string& path() const { return path_; }
  const std::string& file_name() const { return file_name_; }

 private:
  std::string directory_;
  std::string file_name_;
  std::string path_;
};

// The whole file at `path`; aborts when it cannot be read.
std::string ReadWholeFile(const char* path);

// Writes the input to `path` as a whole (write to a sibling, then rename over the path).
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size);

}  // namespace tarvo::fuzz
