// The registry's exported operations, the switches and version, and the public vorlap_*
// names, which forward unchanged to the vl_core_* operations.
#include "export.h"
#include "fault_guard.h"
#include "log.h"
#include "arch.h"
#include "registry.h"
#include "vorlap/vorlap.h"

extern "C" {
// Forms the C boundary of the library: calls enter through a public name, pass to the matching
// core operation and, for requests, end in a registry list. Ungrouped requests use the default
// lists, grouped ones the lists of their numbered group. The switches are process-wide state that
// logging and the fault guard read, so a change affects all users of the library at once.
VL_EXPORT_DATA int enable_log = 0;
VL_EXPORT_DATA int vl_log_priority = ANDROID_LOG_DEBUG;
}

namespace registry = vorlap::registry;

VL_EXPORT int vl_core_register(const char* path_regex, const char* symbol, void* replacement, void** previous_out) {
  return registry::add_hook(&registry::default_hooks(), path_regex, symbol, replacement, previous_out);
}

VL_EXPORT int vl_core_ignore(const char* path_regex, const char* symbol) {
  return registry::add_ignore(&registry::default_ignores(), path_regex, symbol);
}

VL_EXPORT int vl_core_grouped_register(int group, const char* path_regex, const char* symbol, void* replacement,
                                       void** previous_out) {
  // A null group is reported before the other arguments are looked at, so running out of memory
  // hides an invalid argument.
  registry::Group* requests = registry::group_for(group);
  if (requests == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  return registry::add_hook(&requests->hooks, path_regex, symbol, replacement, previous_out);
}

VL_EXPORT int vl_core_grouped_ignore(int group, const char* path_regex, const char* symbol) {
  registry::Group* requests = registry::group_for(group);
  if (requests == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  return registry::add_ignore(&requests->ignores, path_regex, symbol);
}

VL_EXPORT int vl_core_unregister(const char* path_regex, const char* symbol, void* replacement) {
  return registry::withdraw_hook(&registry::default_hooks(), path_regex, symbol, replacement);
}

VL_EXPORT int vl_core_grouped_unregister(int group, const char* path_regex, const char* symbol, void* replacement) {
  // Withdrawing uses find_group rather than group_for: a missing group is an answer here, not a
  // failure to allocate.
  registry::Group* requests = registry::find_group(group);
  // Without a group there is no list to check the arguments, so null ones are told apart here from
  // a request that was not found.
  if (requests == nullptr)
    return path_regex == nullptr || symbol == nullptr || replacement == nullptr ? VL_RESULT_INVALID_ARGUMENT
                                                                                 : VL_RESULT_SYMBOL_NOT_FOUND;
  return registry::withdraw_hook(&requests->hooks, path_regex, symbol, replacement);
}

// Logging starts at the debug threshold, so in a fresh process only a call with 0 changes
// anything. The separate enable_log switch is left alone.
VL_EXPORT void vl_core_enable_debug(int flag) { vl_log_priority = flag != 0 ? ANDROID_LOG_DEBUG : ANDROID_LOG_WARN; }

// Guarded runs read the switch once, on entry, so a change applies to later runs and not to one in
// progress. Turning it on installs no signal handler; until one has been installed, guarded bodies
// still run unguarded.
VL_EXPORT void vl_core_enable_sigsegv_protection(int flag) { vorlap::guard::protection().store(flag != 0 ? 1 : 0); }

// Major, minor and patch are packed as 16, 8 and 8 low bits: 65536 + 256 + 12 = 65804, or 0x1010C.
// It must agree with the string below, and minor and patch must stay under 256.
VL_EXPORT int vl_version(void) { return (1 << 16) | (1 << 8) | 12; }
VL_EXPORT const char* vl_version_str(void) { return "1.1.12"; }
VL_EXPORT const char* vl_version_str_full(void) { return vorlap::arch::kVersionFull; }

// Public names.
VL_EXPORT int vorlap_register(const char* path_regex, const char* symbol, void* replacement, void** previous_out) {
  return vl_core_register(path_regex, symbol, replacement, previous_out);
}
VL_EXPORT int vorlap_ignore(const char* path_regex, const char* symbol) { return vl_core_ignore(path_regex, symbol); }
VL_EXPORT int vorlap_grouped_register(int group, const char* path_regex, const char* symbol, void* replacement,
                                      void** previous_out) {
  return vl_core_grouped_register(group, path_regex, symbol, replacement, previous_out);
}
VL_EXPORT int vorlap_grouped_ignore(int group, const char* path_regex, const char* symbol) {
  return vl_core_grouped_ignore(group, path_regex, symbol);
}
VL_EXPORT int vorlap_unregister(const char* path_regex, const char* symbol, void* replacement) {
  return vl_core_unregister(path_regex, symbol, replacement);
}
VL_EXPORT int vorlap_grouped_unregister(int group, const char* path_regex, const char* symbol, void* replacement) {
  return vl_core_grouped_unregister(group, path_regex, symbol, replacement);
}
VL_EXPORT void vorlap_enable_debug(int flag) { vl_core_enable_debug(flag); }
VL_EXPORT void vorlap_enable_sigsegv_protection(int flag) { vl_core_enable_sigsegv_protection(flag); }
VL_EXPORT int vorlap_refresh(int async) { return vl_core_refresh(async); }
VL_EXPORT void vorlap_clear(void) { vl_core_clear(); }
VL_EXPORT int vorlap_block_refresh(void) { return vl_core_block_refresh(); }
VL_EXPORT int vorlap_unblock_refresh(void) { return vl_core_unblock_refresh(); }
// The suffix is compared as given, with no slash put in front, so "foo.so" also opens
// "/system/lib64/libfoo.so"; vorlap_export_symtable_hook is stricter. Null means that nothing was
// opened.
VL_EXPORT void* vorlap_elf_open(const char* path_suffix) { return vl_core_elf_open(path_suffix); }
VL_EXPORT int vorlap_got_hook_symbol(void* handle, const char* symbol, void* replacement, void** previous_out) {
  return vl_core_got_hook_symbol(handle, symbol, replacement, previous_out);
}
// Frees the handle's memory but leaves its hooks in place; null is ignored.
VL_EXPORT void vorlap_elf_close(void* handle) { vl_core_elf_close(handle); }
