// The heap dump's ELF reader on a library file that is the input: the file family of the
// private resolver (dlopen_elf on a loaded library, dlsym_elf reading its file), for the
// runtime's names the strategies resolve and for names the input holds. The check that the
// file is the loaded image (build ID, else program headers), the dynamic tables, the full
// symbol table and .gnu_debugdata are all read from the input; the seeds are variants of
// the loaded library's own file, so that mutations keep passing that check.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "tarvo_dlfcn.h"

namespace {

constexpr size_t kMaxNames = 6;
const char* const kRuntimeNames[] = {"_ZN3art16ScopedSuspendAllC1EPKcb", "_ZN3art5hprof8DumpHeapEPKcib"};

tarvo::fuzz::ReplacedLibrary* g_library;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::UseApiLevel(34);
  g_library = new tarvo::fuzz::ReplacedLibrary("libtarvo_fuzz_art.so");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvo::linker::DlFcn;
  if (!g_library->Replace(data, size)) return -1;
  void* handle = DlFcn::dlopen_elf(g_library->file_name().c_str(), 0);
  if (handle == nullptr) return 0;  // not the loaded image
  for (const char* name : kRuntimeNames) DlFcn::dlsym_elf(handle, name);
  for (const std::string& name : tarvo::fuzz::NamesIn(data, size, kMaxNames)) DlFcn::dlsym_elf(handle, name.c_str());
  DlFcn::dlclose_elf(handle);
  return 0;
}
