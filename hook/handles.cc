// One library chosen by the end of its path, hooked outside any pass: vorlap_elf_open,
// vorlap_got_hook_symbol, vorlap_elf_close. A handle is the caller's until it is closed, and
// independent of the library records of passes.
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "enumeration.h"
#include "export.h"
#include "fault_guard.h"
#include "log.h"
#include "self_pin.h"
#include "slot_writer.h"
#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vorlap.h"

namespace {

struct Handle {
  char* pathname;
  uintptr_t load_bias;
  const Elf64_Phdr* phdr;
  uint16_t phdr_count;
  vl_elf_image elf;
};

// The handle operations guard themselves without a start-up: they put the handler in place.
// A handle's hooks point into this library, which is pinned first.
bool handle_guard_ready() {
  vorlap::pin_self();
  return vorlap::guard::protection().load(std::memory_order_relaxed) == 0 || vorlap::guard::install();
}

struct OpenSearch {
  const char* suffix;
  size_t suffix_length;
  Handle* handle;
};

int guarded_check(uintptr_t ehdr, const char* path) {
  return vorlap::guard::run_guarded([ehdr] { return vl_elf_check_elfheader(ehdr); },
                                    [path] { VL_LOGW("catch SIGSEGV when check_elfheader: %s", path); },
                                    VL_RESULT_FAULT);
}

int open_callback(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<OpenSearch*>(data);
  size_t length = strlen(info->dlpi_name);
  if (length < search->suffix_length ||
      memcmp(info->dlpi_name + length - search->suffix_length, search->suffix, search->suffix_length) != 0)
    return 0;
  int result = guarded_check(info->dlpi_addr, info->dlpi_name);
  if (result != 0) {
    VL_LOGE("Fail to check elf header: %s, ret: %d.", info->dlpi_name, result);
    return 0;
  }
  search->handle->pathname = strdup(info->dlpi_name);
  if (search->handle->pathname == nullptr) {
    VL_LOGE("Fail to allocate memory to store path: %s.", info->dlpi_name);
    return -1;
  }
  search->handle->load_bias = info->dlpi_addr;
  search->handle->phdr = info->dlpi_phdr;
  search->handle->phdr_count = info->dlpi_phnum;
  return 1;
}

// The memory a hook through the handle reads: its loadable segments (any address when its
// program headers cannot be read).
struct ImageRange {
  uintptr_t start;
  uintptr_t end;
};

ImageRange range_of(const Handle& handle) {
  dl_phdr_info info = {};
  info.dlpi_addr = handle.load_bias;
  info.dlpi_phdr = handle.phdr;
  info.dlpi_phnum = handle.phdr_count;
  ImageRange range = {UINTPTR_MAX, 0};
  vorlap::enumeration::for_each_phdr(&info, [&](const Elf64_Phdr& ph) {
    if (ph.p_type != PT_LOAD) return;
    range.start = std::min<uintptr_t>(range.start, handle.load_bias + ph.p_vaddr);
    range.end = std::max<uintptr_t>(range.end, handle.load_bias + ph.p_vaddr + ph.p_memsz);
  });
  return range.end > range.start ? range : ImageRange{0, UINTPTR_MAX};
}

void free_handle(Handle* handle) {
  free(handle->pathname);
  free(handle);
}

}  // namespace

VL_EXPORT void* vl_core_elf_open(const char* path_suffix) {
  if (path_suffix == nullptr) {
    VL_LOGE("path_suffix is null.");
    return nullptr;
  }
  auto* handle = static_cast<Handle*>(calloc(1, sizeof(Handle)));
  if (handle == nullptr) {
    VL_LOGE("Fail to allocate memory.");
    return nullptr;
  }
  if (!handle_guard_ready()) {
    free(handle);
    VL_LOGE("Fail to open %s", path_suffix);
    return nullptr;
  }
  OpenSearch search = {path_suffix, strlen(path_suffix), handle};
  if (semi_dl_iterate_phdr(open_callback, &search) >= 1) {
    VL_LOGI("Open so with path suffix %s successfully, realpath: %s.", path_suffix, handle->pathname);
    return handle;
  }
  free_handle(handle);
  VL_LOGE("Fail to open %s", path_suffix);
  return nullptr;
}

// The slot writer lives outside the guarded section: a fault after it opened a slot page
// still ends with that page's protection restored.
VL_EXPORT int vl_core_got_hook_symbol(void* opaque, const char* symbol, void* replacement, void** previous_out) {
  auto* handle = static_cast<Handle*>(opaque);
  const char* path = handle != nullptr ? handle->pathname : "";
  if (!handle_guard_ready()) return VL_RESULT_FAILED;
  vorlap::elf::SlotWriter writer;
  memset(&writer, 0, sizeof writer);
  ImageRange range = handle != nullptr ? range_of(*handle) : ImageRange{0, UINTPTR_MAX};
  int result = vorlap::guard::run_guarded(
      [=, &writer] {
        if (handle == nullptr || symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
        int init = vl_elf_init(&handle->elf, handle->load_bias, handle->phdr, handle->phdr_count, handle->pathname);
        if (init != 0) return init;
        vorlap::elf::start_writer(&writer, handle->elf.ehdr, handle->pathname);
        return vorlap::elf::hook_symbol(&handle->elf, symbol, replacement, previous_out, &writer);
      },
      [path] { VL_LOGW("catch SIGSEGV when init or hook: %s", path); }, VL_RESULT_FAULT, range.start, range.end);
  vorlap::elf::close_writer(&writer);
  return result;
}

VL_EXPORT void vl_core_elf_close(void* handle) {
  if (handle != nullptr) free_handle(static_cast<Handle*>(handle));
}
