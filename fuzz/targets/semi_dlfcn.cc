// The loader-free lookup's file parsing: semi_dlopen on a loaded library whose file on disk
// is the input (the section headers are read from the file at the offset the loaded image's
// header names, as on a device where the file no longer matches what was loaded), then
// semi_dlsym for names the input holds and for the library's own exports.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "vorlap/semi_dlfcn.h"

namespace {

constexpr size_t kMaxNames = 12;
const char* const kKnownNames[] = {"tarvo_fuzz_add", "tarvo_fuzz_counter", "tarvo_fuzz_local"};

tarvo::fuzz::ReplacedLibrary* g_library;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  tarvo::fuzz::RunWithAbsoluteProgramPath(*argv);
  tarvo::fuzz::UseApiLevel(30);  // the loader's enumeration, as on current devices
  g_library = new tarvo::fuzz::ReplacedLibrary("libtarvo_fuzz_semi.so");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_library->Replace(data, size)) return -1;
  void* handle = semi_dlopen(g_library->file_name().c_str());
  if (handle == nullptr) return 0;
  for (const char* name : kKnownNames) semi_dlsym(handle, name);
  for (const std::string& name : tarvo::fuzz::NamesIn(data, size, kMaxNames)) semi_dlsym(handle, name.c_str());
  semi_dlclose(handle);
  return 0;
}
