#include "tarvo_dlfcn.h"

#include <dlfcn.h>
#include <pthread.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "android_api.h"
#include "hprof_check.h"
#include "elf_reader.h"
#include "elf_wrapper.h"
#include "loaded_image.h"
#include "map_util.h"

namespace tarvo::linker {
namespace {

constexpr char kTag[] = "unknown";

// What dlopen hands out at API levels 24 and 25, where the loader hides libart.so from apps.
struct PhdrRecord {
  dl_phdr_info info_;
};

// What dlopen_elf hands out: the loaded library's file, mapped and parsed once and kept with
// what its searches decoded (the compressed debug data) until dlclose_elf.
struct ElfHandle {
  ElfHandle(std::string file_path, unsigned long long bias, std::shared_ptr<FileElfWrapper> file)
      : path(std::move(file_path)), load_bias(bias), image(std::move(file)), reader(image) {}

  std::string path;
  unsigned long long load_bias;
  std::shared_ptr<FileElfWrapper> image;
  ElfReader reader;
  bool parsed = false;  // reader.Init() succeeded
};

using LoaderDlopen = void* (*)(const char* name, int flags, const void* caller_address);

pthread_once_t g_api_once = PTHREAD_ONCE_INIT;

bool UsesPhdrRecords() { return DlFcn::android_api_ == 24 || DlFcn::android_api_ == 25; }

// Takes the first loaded object whose path contains the wanted name (record.info_.dlpi_name).
int TakeFirstContaining(dl_phdr_info* info, size_t, void* data) {
  auto* record = static_cast<PhdrRecord*>(data);
  if (info->dlpi_addr == 0 || info->dlpi_name == nullptr ||
      strstr(info->dlpi_name, record->info_.dlpi_name) == nullptr)
    return 0;
  record->info_.dlpi_addr = info->dlpi_addr;
  record->info_.dlpi_name = info->dlpi_name;
  record->info_.dlpi_phdr = info->dlpi_phdr;
  record->info_.dlpi_phnum = info->dlpi_phnum;
  return 1;
}

// Fills `record` for the first loaded object matching `name`; false when none matches.
bool FindLoadedObject(const char* name, PhdrRecord* record) {
  memset(record, 0, sizeof *record);
  record->info_.dlpi_name = name;
  dl_iterate_phdr(TakeFirstContaining, record);
  return record->info_.dlpi_addr != 0;
}

void* OpenRecord(const char* name) {
  auto* record = new (std::nothrow) PhdrRecord;
  if (record == nullptr) return nullptr;
  // A record of an object that is not loaded would give unrelocated addresses: refused.
  if (name == nullptr || !FindLoadedObject(name, record)) {
    delete record;
    return nullptr;
  }
  return record;
}

void* OpenThroughLoader(const char* name, int flags) {
  void* handle = ::dlopen("libdl.so", RTLD_NOW);  // kept open: the loader entry lives in it
  if (!HPROF_CHECK(kTag, "dlopen", handle)) return nullptr;
  auto _loader_dlopen = reinterpret_cast<LoaderDlopen>(::dlsym(handle, "__loader_dlopen"));
  if (!HPROF_CHECK(kTag, "dlopen", _loader_dlopen)) return nullptr;
  // The caller address picks the linker namespace: dlerror lies in a platform library.
  void* result = _loader_dlopen(name, flags, reinterpret_cast<const void*>(&dlerror));
  if (DlFcn::android_api_ < 29 || result != nullptr) return result;
  // From API level 29 the runtime lives in its own namespace: ask again as the library itself.
  PhdrRecord data;
  FindLoadedObject(name, &data);
  if (!HPROF_CHECK(kTag, "dlopen", data.info_.dlpi_addr > 0)) return nullptr;
  return _loader_dlopen(name, flags, reinterpret_cast<const void*>(data.info_.dlpi_addr));
}

// Looks `symbol` up in the file at `path` for an object loaded at `load_bias`.
void* LookupInFile(const char* path, const char* symbol, unsigned long long load_bias,
                   bool dynamic_only) {
  auto image = std::make_shared<FileElfWrapper>(path);
  ElfReader reader(image);
  return reader.Init() ? reader.LookupSymbol(symbol, load_bias, dynamic_only) : nullptr;
}

}  // namespace

int DlFcn::android_api_ = 0;

void DlFcn::init_api() { android_api_ = leak_monitor::ReadApiLevel(); }

void* DlFcn::dlopen(const char* name, int flags) {
  pthread_once(&g_api_once, init_api);
  if (android_api_ <= 23) return ::dlopen(name, flags);
  if (UsesPhdrRecords()) return OpenRecord(name);
  return OpenThroughLoader(name, flags);
}

void* DlFcn::dlsym(void* handle, const char* symbol) {
  if (!HPROF_CHECK(kTag, "dlsym", handle)) return nullptr;
  if (!UsesPhdrRecords()) return ::dlsym(handle, symbol);
  const dl_phdr_info& info = static_cast<PhdrRecord*>(handle)->info_;
  if (info.dlpi_name == nullptr || info.dlpi_name[0] != '/') return nullptr;
  return LookupInFile(info.dlpi_name, symbol, info.dlpi_addr, true);
}

int DlFcn::dlclose(void* handle) {
  if (handle == nullptr) return -1;
  if (!UsesPhdrRecords()) return ::dlclose(handle);
  delete static_cast<PhdrRecord*>(handle);
  return 0;
}

void* DlFcn::dlopen_elf(const char* name, int) {
  pthread_once(&g_api_once, init_api);
  if (name == nullptr) return nullptr;
  unsigned long long load_bias = 0;
  std::string path;
  bool found = android_api_ > 22 ? MapUtil::GetLoadInfoByDl(name, &load_bias, path)
                                 : MapUtil::GetLoadInfoByMaps(name, &load_bias, path);
  if (!found || path.empty() || path[0] != '/') return nullptr;
  std::shared_ptr<FileElfWrapper> image(new (std::nothrow) FileElfWrapper(path.c_str()));
  if (!image) return nullptr;
  // A file replaced since it was loaded would give the new file's addresses for the old code.
  // (A file that cannot be read gives a handle whose lookups find nothing.)
  if (image->IsValid() && !FileMatchesLoadedImage(*image, load_bias)) return nullptr;
  auto* handle = new (std::nothrow) ElfHandle(std::move(path), load_bias, std::move(image));
  if (handle != nullptr) handle->parsed = handle->reader.Init();
  return handle;
}

void* DlFcn::dlsym_elf(void* handle, const char* symbol) {
  if (!HPROF_CHECK(kTag, "dlsym_elf", handle)) return nullptr;
  auto* elf = static_cast<ElfHandle*>(handle);
  return elf->parsed ? elf->reader.LookupSymbol(symbol, elf->load_bias, false) : nullptr;
}

int DlFcn::dlclose_elf(void* handle) {
  if (!HPROF_CHECK(kTag, "dlclose_elf", handle)) return -1;
  delete static_cast<ElfHandle*>(handle);
  return 0;
}

int dl_iterate_phdr_wrapper(int (*callback)(dl_phdr_info*, size_t, void*), void* data) {
  return dl_iterate_phdr(callback, data);
}

}  // namespace tarvo::linker
