// Rewrites a symbol's value in the dynamic symbol table of the library that defines it, so
// that later lookups through that table yield the replacement.
#include <link.h>
#include <stdio.h>
#include <string.h>

#include "export.h"
#include "log.h"
#include "slot_writer.h"
#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vorlap.h"

// Finds a loaded library by the end of its path and changes the value of one of its dynamic
// symbols in memory. The search callback fills a record on the caller's stack; from it the
// exported function builds an ELF image, looks the symbol up, makes the table writable for one
// store and puts the old protection back. Addresses resolved before the store keep leading to the
// old function.
#define EXT_LOGD(...) VL_LOG_TAG(ANDROID_LOG_DEBUG, ::vorlap::kExportTag, __VA_ARGS__)
#define EXT_LOGI(...) VL_LOG_TAG(ANDROID_LOG_INFO, ::vorlap::kExportTag, __VA_ARGS__)
#define EXT_LOGE(...) VL_LOG_TAG(ANDROID_LOG_ERROR, ::vorlap::kExportTag, __VA_ARGS__)

namespace {

constexpr size_t kMaxPath = 4096;

struct vl_owner_search {
  const char* suffix;
  char pathname[kMaxPath + 1];
  uintptr_t load_bias;
  const Elf64_Phdr* phdr;
  uint16_t phdr_count;
};

int find_owner_library_cb(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<vl_owner_search*>(data);
  // An empty suffix declines each record instead of turning into a bare "/".
  if (search->suffix[0] == '\0') return 0;
  char real_suffix[kMaxPath + 1];
  // The leading slash makes the match begin at a whole path component: "libfoo.so" becomes
  // "/libfoo.so", which fits "/system/lib64/libfoo.so" but not "/system/lib64/mylibfoo.so".
  snprintf(real_suffix, sizeof real_suffix, search->suffix[0] == '/' ? "%s" : "/%s", search->suffix);
  EXT_LOGD("find_owner_library_cb: curr_pathname: %s, real_suffix: %s", info->dlpi_name, real_suffix);
  size_t suffix_length = strlen(real_suffix);
  size_t name_length = strlen(info->dlpi_name);
  if (name_length < suffix_length ||
      memcmp(info->dlpi_name + name_length - suffix_length, real_suffix, suffix_length) != 0)
    return 0;
  // The name is copied because the record need not outlive the callback; phdr stays a pointer, so
  // the library must remain loaded until the hook is done.
  snprintf(search->pathname, sizeof search->pathname, "%s", info->dlpi_name);
  search->load_bias = info->dlpi_addr;
  search->phdr = info->dlpi_phdr;
  search->phdr_count = info->dlpi_phnum;
  EXT_LOGI("Found owner lib '%s' by suffix '%s'.", search->pathname, real_suffix);
  // Nonzero ends the walk, so the first match wins.
  return 1;
}

}  // namespace

VL_EXPORT int vorlap_export_symtable_hook(const char* lib_name, const char* symbol,
                                          void* replacement, void** previous_out) {
  if (lib_name == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  vl_owner_search search;
  memset(&search, 0, sizeof search);
  search.suffix = lib_name;
  int found = semi_dl_iterate_phdr(find_owner_library_cb, &search);
  if (found == 0) return VL_RESULT_SYMBOL_NOT_FOUND;
  if (found != 1) return VL_RESULT_FAILED;
  if (symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;

  vl_elf_image image;
  memset(&image, 0, sizeof image);
  int result = vl_elf_init(&image, search.load_bias, search.phdr, search.phdr_count, search.pathname);
  if (result != 0) return result;
  EXT_LOGI("hooking %s in %s using export table hook.\n", symbol, search.pathname);
  uint32_t symidx = 0;
  result = vl_elf_find_symidx_by_name(&image, symbol, &symidx);
  if (result != 0) return result;

  Elf64_Addr* target = const_cast<Elf64_Addr*>(&image.symtab[symidx].st_value);
  uintptr_t target_addr = reinterpret_cast<uintptr_t>(target);
  Elf64_Addr previous = *target;
  if (previous_out != nullptr) *previous_out = reinterpret_cast<void*>(previous);
  // The page may hold code (layouts without a separate code segment): the slot writer keeps
  // what the loader gave it.
  result = vorlap::elf::store_word(&image, target_addr, reinterpret_cast<uintptr_t>(replacement) - image.bias_addr);
  if (result != 0) {
    EXT_LOGE("Fail to write the symbol's entry. addr: %lx", static_cast<unsigned long>(target_addr));
    return result;
  }
  EXT_LOGI("Successfully hook symbol: %s at %s, old_sym_addr: %p, handler_addr: %p", symbol, search.pathname,
           reinterpret_cast<void*>(previous), replacement);
  return 0;
}
