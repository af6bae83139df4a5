// The heap dump's ELF reader reaching the ELF file inside .gnu_debugdata: the input is the
// embedded (MiniDebugInfo) file; the target compresses it into a valid XZ stream and wraps
// that in a copy of the loaded library's file (same program headers and build ID, so the
// resolver takes it for the loaded image) whose only sections are .gnu_debugdata and their
// names, so every lookup goes through the decompression to the input. The raw target
// (hprof_elf) covers corrupt XZ data.
#include <elf.h>
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "tarvo_dlfcn.h"

namespace {

constexpr size_t kMaxNames = 3;
const char kSectionNames[] = "\0.gnu_debugdata\0.shstrtab";
constexpr uint32_t kDebugDataName = 1;
constexpr uint32_t kSectionNamesName = 16;

tarvo::fuzz::ReplacedLibrary* g_library;
std::string g_library_bytes;

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// LZMA2 with the smallest dictionary that holds any input of this target: the encoder and
// the product's decoder then set up tables of kilobytes, not megabytes, per run.
bool Compress(const uint8_t* data, size_t size, std::string* out) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 0)) return false;
  options.dict_size = 64 << 10;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  out->resize(lzma_stream_buffer_bound(size));
  size_t written = 0;
  if (lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC64, nullptr, data, size,
                                reinterpret_cast<uint8_t*>(&(*out)[0]), &written, out->size()) != LZMA_OK)
    return false;
  out->resize(written);
  return true;
}

Elf64_Shdr Section(uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
  Elf64_Shdr section;
  memset(&section, 0, sizeof section);
  section.sh_name = name;
  section.sh_type = type;
  section.sh_offset = offset;
  section.sh_size = size;
  section.sh_addralign = 1;
  return section;
}

// the loaded library's bytes | section names | XZ data | section headers (null,
// .gnu_debugdata, .shstrtab), with the header pointing at the new section headers
std::string WrapInLibrary(const std::string& library, const std::string& xz) {
  uint64_t names_at = library.size();
  uint64_t xz_at = names_at + sizeof kSectionNames;
  uint64_t headers_at = AlignUp(xz_at + xz.size(), alignof(Elf64_Shdr));
  std::string file(headers_at + 3 * sizeof(Elf64_Shdr), '\0');
  memcpy(&file[0], library.data(), library.size());

  Elf64_Ehdr header;
  memcpy(&header, library.data(), sizeof header);
  header.e_shoff = headers_at;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = 3;
  header.e_shstrndx = 2;
  memcpy(&file[0], &header, sizeof header);
  memcpy(&file[names_at], kSectionNames, sizeof kSectionNames);
  memcpy(&file[xz_at], xz.data(), xz.size());
  Elf64_Shdr sections[3] = {Section(0, SHT_NULL, 0, 0),
                            Section(kDebugDataName, SHT_PROGBITS, xz_at, xz.size()),
                            Section(kSectionNamesName, SHT_STRTAB, names_at, sizeof kSectionNames)};
  memcpy(&file[headers_at], sections, sizeof sections);
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvo::fuzz::UseApiLevel(34);
  g_library = new tarvo::fuzz::ReplacedLibrary("libtarvo_fuzz_debugdata.so");
  g_library_bytes = tarvo::fuzz::ReadWholeFile(g_library->path().c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarvo::linker::DlFcn;
  std::string xz;
  if (size == 0 || !Compress(data, size, &xz)) return -1;
  std::string file = WrapInLibrary(g_library_bytes, xz);
  if (!g_library->Replace(reinterpret_cast<const uint8_t*>(file.data()), file.size())) return -1;
  void* handle = DlFcn::dlopen_elf(g_library->file_name().c_str(), 0);
  if (handle == nullptr) __builtin_trap();  // the wrapper is the loaded image: always found
  DlFcn::dlsym_elf(handle, "_ZN3art5hprof8DumpHeapEPKcib");
  for (const std::string& name : tarvo::fuzz::NamesIn(data, size, kMaxNames)) DlFcn::dlsym_elf(handle, name.c_str());
  DlFcn::dlclose_elf(handle);
  return 0;
}
