// The registry of hook and ignore requests, and the refresh engine that applies them to the
// loaded libraries: passes on the caller's thread or on the worker "vl_refresh_loop", one
// hooking per library load address, blocking of passes, and the SIGSEGV guard around
// parsing and slot writing.
//
// Lock order: vl_registry_lock, vl_pass_lock, vl_block_gate, then the maps cache lock.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <regex.h>
#include <setjmp.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <unordered_map>
#include <new>

#include "scoped.h"
#include "arch.h"
#include "enumeration.h"
#include "slot_writer.h"
#include "util.h"
#include "export.h"
#include "fault_guard.h"
#include "engine.h"
#include "layers.h"
#include "log.h"
#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

extern "C" {
VL_EXPORT_DATA int enable_log = 0;
VL_EXPORT_DATA int vl_log_priority = ANDROID_LOG_DEBUG;
}

using vorlap::MutexLock;
using vorlap::ReadLock;

namespace {

// --- data ------------------------------------------------------------------------------------

// Requests are linked at the tail only when complete (release store), and passes follow the
// links with acquire loads, so a pass that runs during a registration sees a request whole
// or not at all.
// A withdrawn request stays linked, skipped by passes, until a withdrawal finds no pass
// running and unlinks it; its layers are taken out by the next pass.
struct vl_hook_request {
  regex_t path_regex;
  char* symbol;
  void* replacement;
  void** previous_out;
  char* pattern;      // the pattern's text, by which a withdrawal names the request
  uint64_t serial;    // names the request in the layers it left, which outlive it
  std::atomic<bool> withdrawn{false};
  std::atomic<vl_hook_request*> next{nullptr};
};

std::atomic<uint64_t> vl_request_serial{0};

struct vl_ignore_request {
  regex_t path_regex;
  char* symbol;  // null: every symbol
  std::atomic<vl_ignore_request*> next{nullptr};
};

template <typename Request>
struct RequestList {
  std::atomic<Request*> head{nullptr};
  Request* tail = nullptr;  // under vl_registry_lock

  Request* first() const { return head.load(std::memory_order_acquire); }
  void append(Request* request);
};

std::atomic<uint64_t> vl_registry_generation{1};

template <typename Request>
void RequestList<Request>::append(Request* request) {
  if (tail == nullptr)
    head.store(request, std::memory_order_release);
  else
    tail->next.store(request, std::memory_order_release);
  tail = request;
  vl_registry_generation.fetch_add(1, std::memory_order_release);
}

template <typename Request>
Request* next_of(const Request* request) {
  return request->next.load(std::memory_order_acquire);
}

struct vl_request_group {
  int32_t group;
  RequestList<vl_hook_request> hook_requests;
  RequestList<vl_ignore_request> ignore_requests;
};

struct vl_library_entry {
  char* pathname;
  uintptr_t load_bias;
  const Elf64_Phdr* phdr;
  uint16_t phdr_count;
  vl_elf_image elf;
  uint64_t decided_at;  // registry generation of the last applicability test
  uint64_t seen_in;     // last pass that admitted it
  vorlap::elf::SlotWriter writer;  // its file when admitted, a slot written, failures
  bool retry;           // some slot failed or a fault was caught: hook again next pass
  uint64_t applied_generation;      // registry generation its layers were brought up to
  vorlap::layers::LayerTable* layers;  // null until a request is applied
};

// A library that no request applied to, remembered so that passes with an unchanged
// registry need not match its path against every pattern again.
struct vl_rejected_path {
  char* pathname;
  uint64_t decided_at;
  uint64_t seen_in;
};

// Paths compared byte by byte as unsigned characters, as strcmp does.
struct PathLess {
  bool operator()(const char* a, const char* b) const { return strcmp(a, b) < 0; }
};
// Keyed by load address: one path may be loaded more than once (linker namespaces). A hash
// table: a pass that walks every library looks each one up.
using LibraryMap = std::unordered_map<uintptr_t, vl_library_entry*>;
using RejectedMap = std::map<const char*, vl_rejected_path*, PathLess>;

// The numbered groups in ascending number. A registration may create a group while a pass
// walks them, so the set is published whole: each creation builds a new sorted snapshot and
// the old one stays readable (groups are few, created once and never removed).
struct GroupSlot {
  int32_t number;
  vl_request_group* group;
};
struct GroupSnapshot {
  const GroupSnapshot* replaced;  // kept reachable for passes still walking it
  size_t count;
  GroupSlot* slots;
  const GroupSlot* begin() const { return slots; }
  const GroupSlot* end() const { return slots + count; }
  vl_request_group* find(int32_t number) const;
};

RequestList<vl_hook_request> vl_default_hooks;
RequestList<vl_ignore_request> vl_default_ignores;
// The engine's own requests (the loader entry points of automatic refresh), after every
// numbered group; a clear leaves them.
RequestList<vl_hook_request> vl_engine_hooks;

// This library's load address: its own imports are never given the engine's requests (its
// calls to the loader would come back into a pass).
uintptr_t own_load_bias() {
  static const uintptr_t bias = [] {
    Dl_info info = {};
    return dladdr(reinterpret_cast<void*>(&own_load_bias), &info) != 0
               ? reinterpret_cast<uintptr_t>(info.dli_fbase) : uintptr_t{0};
  }();
  return bias;
}

vl_request_group* GroupSnapshot::find(int32_t number) const {
  size_t low = 0, high = count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (slots[middle].number == number) return slots[middle].group;
    if (slots[middle].number < number)
      low = middle + 1;
    else
      high = middle;
  }
  return nullptr;
}

const GroupSnapshot kNoGroups = {nullptr, 0, nullptr};
std::atomic<const GroupSnapshot*> vl_group_snapshot{&kNoGroups};

const GroupSnapshot& vl_group_map() { return *vl_group_snapshot.load(std::memory_order_acquire); }

// Never destroyed: the worker and late callers may outlive static destruction.
LibraryMap& vl_library_map() {
  static LibraryMap* map = new LibraryMap();
  return *map;
}
RejectedMap& vl_rejected_paths() {
  static RejectedMap* map = new RejectedMap();
  return *map;
}

// Passes are numbered to tell the libraries a pass admitted (under vl_pass_lock).
uint64_t vl_pass_number = 0;

pthread_mutex_t vl_registry_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t vl_refresh_signal = PTHREAD_COND_INITIALIZER;
pthread_mutex_t vl_pass_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t vl_block_gate = PTHREAD_RWLOCK_INITIALIZER;
pthread_key_t vl_block_depth_key;       // created once per process: depths survive a clear
std::atomic<bool> block_key_valid{false};

std::atomic<int> engine_tried{0};
std::atomic<int> engine_ready{0};
std::atomic<int> worker_tried{0};
std::atomic<int> worker_started{0};
std::atomic<int> worker_running{0};
int refresh_pending = 0;  // under vl_registry_lock
pthread_t worker_thread;

std::atomic<int> vl_fault_guard_enabled{1};

// --- fault guard -----------------------------------------------------------------------------

// Runs `body` (returning a result code) guarded when protection is on; a SIGSEGV or SIGBUS
// inside it on this thread yields `on_fault` after `fault_branch` ran. Without the engine's
// handler in place (protection was off at start-up) the body runs unguarded.
template <typename Body, typename FaultBranch>
int run_guarded(Body&& body, FaultBranch&& fault_branch, int on_fault) {
  if (vl_fault_guard_enabled.load(std::memory_order_relaxed) == 0) return body();
  vorlap::guard::Section section;
  if (sigsetjmp(section.jump, 1) != 0) {
    section.leave();
    fault_branch();
    return on_fault;
  }
  section.enter();  // fails only when no handler was ever installed: then unguarded
  return body();
}

// The handle operations guard themselves without a start-up: they put the handler in place.
bool handle_guard_ready() {
  return vl_fault_guard_enabled.load(std::memory_order_relaxed) == 0 || vorlap::guard::install();
}

// --- registry --------------------------------------------------------------------------------

bool compile_pattern(regex_t* regex, const char* pattern) {
  return regcomp(regex, pattern, REG_NOSUB) == 0;
}

bool pattern_matches(const regex_t* regex, const char* path) {
  return regexec(regex, path, 0, nullptr, 0) == 0;
}

void free_request(vl_hook_request* request) {
  regfree(&request->path_regex);
  free(request->symbol);
  free(request->pattern);
  delete request;
}

void free_request(vl_ignore_request* request) {
  regfree(&request->path_regex);
  free(request->symbol);
  delete request;
}

int add_hook_request(RequestList<vl_hook_request>* list, const char* path_regex, const char* symbol,
                     void* replacement, void** previous_out) {
  if (path_regex == nullptr || symbol == nullptr || replacement == nullptr)
    return VL_RESULT_INVALID_ARGUMENT;
  auto* request = new (std::nothrow) vl_hook_request();
  if (request == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  if (!compile_pattern(&request->path_regex, path_regex)) {
    delete request;
    return VL_RESULT_INVALID_ARGUMENT;
  }
  request->symbol = strdup(symbol);
  request->pattern = strdup(path_regex);
  if (request->symbol == nullptr || request->pattern == nullptr) {
    free_request(request);
    return VL_RESULT_OUT_OF_MEMORY;
  }
  request->serial = vl_request_serial.fetch_add(1) + 1;
  request->replacement = replacement;
  request->previous_out = previous_out;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) {
    free_request(request);
    return VL_RESULT_FAILED;
  }
  list->append(request);
  return 0;
}

int add_ignore_request(RequestList<vl_ignore_request>* list, const char* path_regex, const char* symbol) {
  if (path_regex == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  auto* request = new (std::nothrow) vl_ignore_request();
  if (request == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  if (!compile_pattern(&request->path_regex, path_regex)) {
    delete request;
    return VL_RESULT_INVALID_ARGUMENT;
  }
  if (symbol != nullptr) {
    request->symbol = strdup(symbol);
    if (request->symbol == nullptr) {
      free_request(request);
      return VL_RESULT_OUT_OF_MEMORY;
    }
  }
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) {
    free_request(request);
    return VL_RESULT_FAILED;
  }
  list->append(request);
  return 0;
}

// A copy of `groups` with `group` inserted in order, or null when memory is short.
GroupSnapshot* snapshot_with(const GroupSnapshot& groups, vl_request_group* group) {
  auto* snapshot = static_cast<GroupSnapshot*>(calloc(1, sizeof(GroupSnapshot)));
  auto* slots = static_cast<GroupSlot*>(calloc(groups.count + 1, sizeof(GroupSlot)));
  if (snapshot == nullptr || slots == nullptr) {
    free(snapshot);
    free(slots);
    return nullptr;
  }
  size_t at = 0;
  while (at < groups.count && groups.slots[at].number < group->group) at++;
  for (size_t i = 0; i < at; i++) slots[i] = groups.slots[i];
  slots[at] = {group->group, group};
  for (size_t i = at; i < groups.count; i++) slots[i + 1] = groups.slots[i];
  *snapshot = {&groups, groups.count + 1, slots};
  return snapshot;
}

// The group with this number, created on first mention (under vl_registry_lock, so two
// registrations never create the same group).
vl_request_group* group_for(int32_t number) {
  if (vl_request_group* known = vl_group_map().find(number)) return known;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) return nullptr;
  const GroupSnapshot& groups = vl_group_map();
  if (vl_request_group* known = groups.find(number)) return known;
  auto* group = new (std::nothrow) vl_request_group();
  if (group == nullptr) return nullptr;
  group->group = number;
  GroupSnapshot* snapshot = snapshot_with(groups, group);
  if (snapshot == nullptr) {
    delete group;
    return nullptr;
  }
  vl_group_snapshot.store(snapshot, std::memory_order_release);
  return group;
}

template <typename Request>
void release_list(RequestList<Request>* list) {
  Request* request = list->first();
  while (request != nullptr) {
    Request* next = next_of(request);
    free_request(request);
    request = next;
  }
  list->head.store(nullptr, std::memory_order_release);
  list->tail = nullptr;
}

// --- withdrawal ------------------------------------------------------------------------------

bool request_named(const vl_hook_request& request, const char* pattern, const char* symbol, void* replacement) {
  return !request.withdrawn.load(std::memory_order_acquire) && request.replacement == replacement &&
         strcmp(request.symbol, symbol) == 0 && strcmp(request.pattern, pattern) == 0;
}

// Unlinks and releases the withdrawn requests of `list`. Under vl_registry_lock (no append
// runs) and vl_pass_lock (no pass walks the list).
void unlink_withdrawn(RequestList<vl_hook_request>* list) {
  vl_hook_request* kept_tail = nullptr;
  vl_hook_request* request = list->first();
  while (request != nullptr) {
    vl_hook_request* next = next_of(request);
    if (request->withdrawn.load(std::memory_order_relaxed)) {
      if (kept_tail == nullptr)
        list->head.store(next, std::memory_order_release);
      else
        kept_tail->next.store(next, std::memory_order_release);
      free_request(request);
    } else {
      kept_tail = request;
    }
    request = next;
  }
  list->tail = kept_tail;
}

// Withdraws the latest request of `list` registered with exactly these arguments. Passes
// take its layers out; its record is released at once when no pass runs, else by a later
// withdrawal or a clear.
int withdraw_hook_request(RequestList<vl_hook_request>* list, const char* pattern, const char* symbol,
                          void* replacement) {
  if (pattern == nullptr || symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) return VL_RESULT_FAILED;
  vl_hook_request* found = nullptr;
  for (vl_hook_request* request = list->first(); request != nullptr; request = next_of(request))
    if (request_named(*request, pattern, symbol, replacement)) found = request;
  if (found == nullptr) return VL_RESULT_SYMBOL_NOT_FOUND;
  found->withdrawn.store(true, std::memory_order_release);
  vl_registry_generation.fetch_add(1, std::memory_order_release);
  if (pthread_mutex_trylock(&vl_pass_lock) == 0) {
    unlink_withdrawn(list);
    pthread_mutex_unlock(&vl_pass_lock);
  }
  return 0;
}

// Whether the request with this serial number is still registered (during a pass).
bool request_in_list(const RequestList<vl_hook_request>& list, uint64_t serial) {
  for (vl_hook_request* request = list.first(); request != nullptr; request = next_of(request))
    if (request->serial == serial) return !request->withdrawn.load(std::memory_order_acquire);
  return false;
}

bool request_registered(uint64_t serial) {
  if (request_in_list(vl_default_hooks, serial) || request_in_list(vl_engine_hooks, serial)) return true;
  for (const auto& [number, group] : vl_group_map())
    if (request_in_list(group->hook_requests, serial)) return true;
  return false;
}

// --- applicability ---------------------------------------------------------------------------

enum class IgnoreVerdict { kNone, kSymbol, kWholeGroup };

// What the group's ignore requests say about `request` in the library at `path`.
IgnoreVerdict ignore_verdict(const RequestList<vl_ignore_request>& ignores, const vl_hook_request& request,
                             const char* path) {
  for (vl_ignore_request* ignore = ignores.first(); ignore != nullptr; ignore = next_of(ignore)) {
    if (!pattern_matches(&ignore->path_regex, path)) continue;
    if (ignore->symbol == nullptr) return IgnoreVerdict::kWholeGroup;
    if (strcmp(ignore->symbol, request.symbol) == 0) return IgnoreVerdict::kSymbol;
  }
  return IgnoreVerdict::kNone;
}

bool group_withdraws_library(const RequestList<vl_ignore_request>& ignores, const char* path) {
  for (vl_ignore_request* ignore = ignores.first(); ignore != nullptr; ignore = next_of(ignore))
    if (ignore->symbol == nullptr && pattern_matches(&ignore->path_regex, path)) return true;
  return false;
}

bool group_applies(const RequestList<vl_hook_request>& hooks, const RequestList<vl_ignore_request>& ignores,
                   const char* path) {
  if (group_withdraws_library(ignores, path)) return false;
  for (vl_hook_request* request = hooks.first(); request != nullptr; request = next_of(request)) {
    if (request->withdrawn.load(std::memory_order_acquire)) continue;
    if (!pattern_matches(&request->path_regex, path)) continue;
    if (ignore_verdict(ignores, *request, path) == IgnoreVerdict::kNone) return true;
  }
  return false;
}

const RequestList<vl_ignore_request> kNoIgnores;

bool library_wanted(const char* path) {
  if (group_applies(vl_default_hooks, vl_default_ignores, path)) return true;
  VL_LOGI("'%s' does not match default request group, try other groups.", path);
  for (const auto& [number, group] : vl_group_map()) {
    VL_LOGD("loop group: %d", number);
    if (group_applies(group->hook_requests, group->ignore_requests, path)) return true;
    VL_LOGI("'%s' does not match group %d, try other groups.", path, number);
  }
  return group_applies(vl_engine_hooks, kNoIgnores, path);
}

// --- layers ----------------------------------------------------------------------------------

// Puts `request` on top of what the library's slots for its symbol hold, unless it is a layer
// there already or its replacement is in the chain (a second layer would call itself).
void apply_layer(vl_library_entry* entry, const vl_hook_request& request) {
  vorlap::layers::SymbolLayers* layers = entry->layers->find(request.symbol);
  if (layers != nullptr && (vorlap::layers::holds_request(*layers, request.serial) ||
                            vorlap::layers::in_chain(*layers, request.replacement)))
    return;
  vorlap::elf::SymbolOutcome outcome = {};
  int result = vorlap::elf::hook_symbol(&entry->elf, request.symbol, request.replacement, request.previous_out,
                                        &entry->writer, &outcome);
  if (result != 0 || outcome.slots == 0) return;
  // Slots that held the replacement already (hooked before a clear, or by hand): what it
  // replaced is what its previous variable was given then.
  void* previous = outcome.rewritten ? outcome.previous
                   : request.previous_out != nullptr ? *request.previous_out : nullptr;
  layers = entry->layers->find_or_add(request.symbol);
  vorlap::layers::push(layers, {request.serial, request.replacement, request.previous_out, previous});
}

void vl_core_apply_group(vl_library_entry* entry, const RequestList<vl_hook_request>& hooks,
                         const RequestList<vl_ignore_request>& ignores) {
  for (vl_hook_request* request = hooks.first(); request != nullptr; request = next_of(request)) {
    if (request->withdrawn.load(std::memory_order_acquire)) continue;
    if (!pattern_matches(&request->path_regex, entry->pathname)) continue;
    IgnoreVerdict verdict = ignore_verdict(ignores, *request, entry->pathname);
    if (verdict == IgnoreVerdict::kWholeGroup) return;
    if (verdict == IgnoreVerdict::kSymbol) continue;
    apply_layer(entry, *request);
  }
}

// Takes out the layers whose requests were withdrawn (or released by a clear), then gives
// every symbol's slots the value its stack calls for; that also mends slots a failed write
// left behind. Stacks emptied are forgotten once their slots hold the original again.
void withdraw_layers(vl_library_entry* entry) {
  for (vorlap::layers::SymbolLayers& layers : entry->layers->symbols()) {
    for (size_t i = layers.stack.size(); i-- > 0;)
      if (!request_registered(layers.stack[i].request)) vorlap::layers::withdraw(&layers, i);
    void* value = vorlap::layers::slot_value(layers);
    if (value != nullptr)
      vorlap::elf::hook_symbol(&entry->elf, layers.symbol.c_str(), value, nullptr, &entry->writer);
  }
  entry->layers->remove_empty();
}

// --- passes ----------------------------------------------------------------------------------

vl_library_entry* new_entry(const char* path) {
  auto* entry = static_cast<vl_library_entry*>(calloc(1, sizeof(vl_library_entry)));
  if (entry == nullptr) return nullptr;
  entry->pathname = strdup(path);
  if (entry->pathname == nullptr) {
    free(entry);
    return nullptr;
  }
  return entry;
}

void free_entry(vl_library_entry* entry) {
  delete entry->layers;
  free(entry->pathname);
  free(entry);
}

bool has_layers(const vl_library_entry* entry) { return entry->layers != nullptr && !entry->layers->empty(); }

// What the loader's counters said at the end of the last whole pass that left nothing to
// try again, with the registry generation it applied (under vl_pass_lock).
struct SettledState {
  bool valid;
  uint64_t adds;
  uint64_t subs;
  uint64_t generation;
};
SettledState vl_settled = {};

struct PassState {
  uint64_t number;
  uint64_t generation;  // of the registry when the pass began
  bool reuse_decisions;  // off while info or debug messages are wanted: those retell each test
  bool maps_read;        // the memory map was read again during this pass
  bool stopped_early;    // nothing was loaded or unloaded since the last whole pass
  size_t retries;        // libraries whose hooking must be tried again
  SettledState counters;  // the loader's counters as this pass found them
};

// The file mapped at the library's header, taken from the memory map when the library's
// first slot is opened. A cache with no mapping of that path there may predate the library (or show one
// unloaded since), so it is read again, once per pass.
struct IdentitySearch {
  vl_library_entry* entry;
  PassState* pass;
  bool reloaded;
};

void take_identity(vorlap::elf::SlotWriter* writer, void* context) {
  auto& search = *static_cast<IdentitySearch*>(context);
  vl_library_entry* entry = search.entry;
  vorlap::maps::MappingView mapping;
  bool found = !search.reloaded && vorlap::maps::mapping_of_file(entry->elf.ehdr, entry->pathname, &mapping);
  if ((!found || !mapping.path_is_expected) && !search.pass->maps_read) {
    vl_maps_invalidate();
    search.pass->maps_read = true;
    found = vorlap::maps::mapping_of_file(entry->elf.ehdr, entry->pathname, &mapping);
  } else if (!found) {
    found = vorlap::maps::mapping_of_file(entry->elf.ehdr, entry->pathname, &mapping);
  }
  if (!found) return;
  writer->identity_known = true;
  writer->identity = mapping.file;
}

void vl_core_apply_groups(vl_library_entry* entry) {
  vl_core_apply_group(entry, vl_default_hooks, vl_default_ignores);
  for (const auto& [number, group] : vl_group_map())
    vl_core_apply_group(entry, group->hook_requests, group->ignore_requests);
  if (entry->load_bias != own_load_bias()) vl_core_apply_group(entry, vl_engine_hooks, kNoIgnores);
}

// Brings the library's layers up to the registry: withdrawn requests taken out, then the
// requests not applied yet put on top, in group order. A library loaded again has fresh
// slots and starts with no layers.
void vl_core_hook_library(vl_library_entry* entry, PassState* pass, bool reloaded) {
  if (entry->layers == nullptr) entry->layers = new (std::nothrow) vorlap::layers::LayerTable();
  if (entry->layers == nullptr) return;
  if (reloaded) entry->layers->clear();
  uintptr_t witness_slot = entry->writer.witness_slot;
  void* witness_value = entry->writer.witness_value;
  IdentitySearch search = {entry, pass, reloaded};
  int outcome = run_guarded(
      [entry, &search] {
        int result = vl_elf_init(&entry->elf, entry->load_bias, entry->phdr, entry->phdr_count, entry->pathname);
        if (result != 0) return result;
        memset(&entry->writer, 0, sizeof entry->writer);
        entry->writer.find_identity = take_identity;
        entry->writer.find_identity_context = &search;
        withdraw_layers(entry);
        vl_core_apply_groups(entry);
        return 0;
      },
      [entry] { VL_LOGW("catch SIGSEGV when init or hook: %s", entry->pathname); }, VL_RESULT_FAULT);
  vorlap::elf::close_writer(&entry->writer);
  entry->writer.find_identity = nullptr;  // its context ends here
  entry->applied_generation = pass->generation;
  if (!reloaded && entry->writer.witness_slot == 0) {  // nothing written: the old witness holds
    entry->writer.witness_slot = witness_slot;
    entry->writer.witness_value = witness_value;
  }
  entry->retry = outcome == VL_RESULT_FAULT || entry->writer.failures != 0;
  if (entry->retry) pass->retries++;
}

bool slot_in_image(const dl_phdr_info* info, uintptr_t slot) {
  for (uint16_t i = 0; i < info->dlpi_phnum; i++) {
    const Elf64_Phdr& ph = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && ph.p_memsz >= sizeof(void*) && slot >= start &&
        slot - start <= ph.p_memsz - sizeof(void*))
      return true;
  }
  return false;
}

// A library unloaded and loaded again at the same address has fresh slots: the first slot
// the engine wrote no longer holds what it wrote. Records from the loader keep the library
// loaded while it is read; the memory-map walk does not, so the slot is then read without
// faulting.
bool still_hooked(const vl_library_entry* entry, const dl_phdr_info* info) {
  uintptr_t slot = entry->writer.witness_slot;
  if (slot == 0) return true;
  void* value = nullptr;
  if (vorlap::enumeration::from_loader()) {
    if (!slot_in_image(info, slot)) return false;
    value = *reinterpret_cast<void* const volatile*>(slot);
  } else if (!vorlap::util::read_memory_safely(&value, slot, sizeof value)) {
    return false;
  }
  return value == entry->writer.witness_value;
}

void take_record(vl_library_entry* entry, const dl_phdr_info* info) {
  entry->load_bias = info->dlpi_addr;
  entry->phdr = info->dlpi_phdr;
  entry->phdr_count = info->dlpi_phnum;
}

// Whether some request applies to `path`, from an earlier decision when the registry has
// not changed since (carried-over libraries then cost a path lookup only).
bool applicability(const PassState& pass, const char* path, uint64_t decided_at) {
  if (pass.reuse_decisions && decided_at == pass.generation) return true;
  return library_wanted(path);
}

void remember_rejected(const PassState& pass, const char* path) {
  RejectedMap& rejected = vl_rejected_paths();
  auto known = rejected.find(path);
  if (known != rejected.end()) {
    known->second->decided_at = pass.generation;
    known->second->seen_in = pass.number;
    return;
  }
  auto* record = static_cast<vl_rejected_path*>(calloc(1, sizeof(vl_rejected_path)));
  if (record == nullptr) return;
  record->pathname = strdup(path);
  if (record->pathname == nullptr) {
    free(record);
    return;
  }
  record->decided_at = pass.generation;
  record->seen_in = pass.number;
  rejected.emplace(record->pathname, record);
}

bool known_rejected(const PassState& pass, const char* path) {
  if (!pass.reuse_decisions) return false;
  RejectedMap& rejected = vl_rejected_paths();
  auto known = rejected.find(path);
  if (known == rejected.end() || known->second->decided_at != pass.generation) return false;
  known->second->seen_in = pass.number;
  return true;
}

constexpr size_t kCountersEnd = offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);

// The loader counts the libraries it loaded and unloaded; when neither count moved since a
// pass that settled everything, and no request arrived, this pass has nothing to do. Records
// without the counters (older loaders, the engine's own record of the linker, the memory
// map) cannot tell.
bool has_counters(const dl_phdr_info* info, size_t size) { return size >= kCountersEnd && info->dlpi_adds != 0; }

bool nothing_changed(const PassState& pass, const dl_phdr_info* info) {
  return pass.reuse_decisions && vl_settled.valid && info->dlpi_adds == vl_settled.adds &&
         info->dlpi_subs == vl_settled.subs && pass.generation == vl_settled.generation;
}

void forget_entry(LibraryMap* libraries, LibraryMap::iterator at);

int vl_core_admit_library(struct dl_phdr_info* info, size_t size, void* data) {
  auto& pass = *static_cast<PassState*>(data);
  if (!pass.counters.valid && has_counters(info, size)) {
    if (nothing_changed(pass, info)) {
      pass.stopped_early = true;
      return 1;
    }
    // The loader holds its list still for the whole walk: these hold for every record.
    pass.counters = {true, info->dlpi_adds, info->dlpi_subs, pass.generation};
  }
  const char* path = info->dlpi_name;
  if (path[0] == '[') {
    VL_LOGD("'%s' is not a lib, skip it.", path);
    return 0;
  }
  LibraryMap& libraries = vl_library_map();
  auto known = libraries.find(info->dlpi_addr);
  if (known != libraries.end() && strcmp(known->second->pathname, path) != 0) {
    forget_entry(&libraries, known);  // another library now lives at that address
    known = libraries.end();
  }
  vl_library_entry* entry = known != libraries.end() ? known->second : nullptr;
  if (entry == nullptr && known_rejected(pass, path)) return 0;
  // A library with layers is visited even when no request applies any more: their
  // withdrawal is undone there.
  bool layered = entry != nullptr && has_layers(entry);
  if (!layered && !applicability(pass, path, entry != nullptr ? entry->decided_at : 0)) {
    if (entry == nullptr) remember_rejected(pass, path);
    return 0;
  }
  VL_LOGI("'%s' matches hook request, do further checks.", path);

  if (entry != nullptr) {
    if (entry->seen_in == pass.number) return 0;  // the same record twice in one pass
    entry->decided_at = pass.generation;
    entry->seen_in = pass.number;
    bool reloaded = !still_hooked(entry, info);
    // Hooked before, still so, and no request registered or withdrawn since.
    if (!entry->retry && !reloaded && entry->applied_generation == pass.generation) return 0;
    take_record(entry, info);
    vl_core_hook_library(entry, &pass, reloaded);
    return 0;
  }
  entry = new_entry(path);
  if (entry == nullptr) return 0;
  take_record(entry, info);
  entry->decided_at = pass.generation;
  entry->seen_in = pass.number;
  libraries.emplace(entry->load_bias, entry);
  vl_core_hook_library(entry, &pass, false);
  return 0;
}

// Forgets the records that the pass numbered `number` did not see (all of them for 0).
template <typename Map, typename Release>
void sweep(Map* map, uint64_t number, Release release) {
  for (auto it = map->begin(); it != map->end();) {
    if (number != 0 && it->second->seen_in == number) {
      ++it;
      continue;
    }
    release(it->second);
    it = map->erase(it);
  }
}

void release_rejected(vl_rejected_path* record) {
  free(record->pathname);
  free(record);
}

void release_entries(LibraryMap* map) {
  sweep(map, 0, free_entry);
  vl_settled.valid = false;
}

void forget_entry(LibraryMap* libraries, LibraryMap::iterator at) {
  free_entry(at->second);
  libraries->erase(at);
}

// After a whole pass: the counters it found, unless something is left to try again (the
// next pass is then whole as well).
void settle(const PassState& pass) {
  vl_settled = pass.counters;
  if (pass.retries != 0 || !pass.reuse_decisions) vl_settled.valid = false;
}

void vl_core_refresh_pass() {
  // Asked here, not first inside the enumeration: dladdr takes the loader's lock, which a
  // dlopen on another thread holds while it waits for the enumeration's own.
  own_load_bias();
  PassState pass = {++vl_pass_number, vl_registry_generation.load(std::memory_order_acquire),
                    !vorlap::log_wanted(ANDROID_LOG_INFO), false, false, 0, {}};
  semi_dl_iterate_phdr(vl_core_admit_library, &pass);
  if (!pass.stopped_early) {
    sweep(&vl_library_map(), pass.number, free_entry);
    sweep(&vl_rejected_paths(), pass.number, release_rejected);
    settle(pass);
  }
  VL_LOGI("map refreshed");
}

// Set while this thread runs a pass: a library loaded from inside it (by a callback, or by
// the pass's own work) asks for one more round instead of a pass of its own.
thread_local bool in_pass = false;
thread_local bool pass_again = false;

// One pass under vl_pass_lock and the reading side of vl_block_gate (more rounds while loads
// inside it ask for them); the error of a lock that could not be taken, without a pass.
int run_pass(bool wait = true) {
  MutexLock pass = wait ? MutexLock(&vl_pass_lock) : MutexLock(&vl_pass_lock, MutexLock::Try{});
  if (!pass.locked()) return pass.error();
  ReadLock gate(&vl_block_gate);
  if (!gate.locked()) return gate.error();
  in_pass = true;
  do {
    pass_again = false;
    vl_core_refresh_pass();
  } while (pass_again);
  in_pass = false;
  return 0;
}

// --- start-up and worker ---------------------------------------------------------------------

// Under vl_registry_lock. Once per process: a thread's block depth must outlive a clear,
// and a key per start-up would run the process out of keys.
bool create_block_depth_key() {
  if (block_key_valid.load()) return true;
  if (pthread_key_create(&vl_block_depth_key, nullptr) != 0) return false;
  block_key_valid.store(true);
  return true;
}

// All or nothing: the key outlives a failure, but it is the process's one key, not a leak;
// the signal actions are installed last, and only together.
bool try_start_engine() {
  VL_LOGI("%s\n", vorlap::arch::kVersionFull);
  if (!create_block_depth_key()) return false;
  return vl_fault_guard_enabled.load() == 0 || vorlap::guard::install();
}

// Under vl_registry_lock. The attempt is published only with its outcome, so a caller that
// sees it made never takes a start-up still under way for a failed one.
void start_engine() {
  engine_ready.store(try_start_engine() ? 1 : 0);
  engine_tried.store(1);
}

bool engine_started() {
  if (engine_tried.load() == 0) {
    MutexLock lock(&vl_registry_lock);
    if (!lock.locked()) return false;
    if (engine_tried.load() == 0) start_engine();
  }
  return engine_ready.load() != 0;
}

void* vl_refresh_loop(void*) {
  pthread_setname_np(pthread_self(), "vl_refresh_loop");
  while (worker_running.load() != 0) {
    {
      MutexLock lock(&vl_registry_lock);
      if (!lock.locked()) break;
      while (refresh_pending == 0 && worker_running.load() != 0)
        pthread_cond_wait(&vl_refresh_signal, &vl_registry_lock);
      if (worker_running.load() == 0) break;
      refresh_pending = 0;
    }
    run_pass();
  }
  return nullptr;
}

bool worker_available() {
  if (worker_tried.load() == 0) {
    MutexLock lock(&vl_registry_lock);
    if (!lock.locked()) return false;
    if (worker_tried.load() == 0) {
      worker_tried.store(1);
      worker_running.store(1);
      if (pthread_create(&worker_thread, nullptr, vl_refresh_loop, nullptr) != 0)
        worker_running.store(0);
      else
        worker_started.store(1);
    }
  }
  return worker_started.load() != 0;
}

void stop_worker() {
  if (worker_started.load() == 0) return;
  {
    MutexLock lock(&vl_registry_lock);
    if (!lock.locked()) return;
    worker_running.store(0);
    pthread_cond_signal(&vl_refresh_signal);
  }
  pthread_join(worker_thread, nullptr);
  worker_started.store(0);
}

// The calling thread's block depth; 0 before the key exists.
intptr_t block_depth() {
  if (!block_key_valid.load()) return 0;
  return reinterpret_cast<intptr_t>(pthread_getspecific(vl_block_depth_key));
}

int set_block_depth(intptr_t depth) {
  return pthread_setspecific(vl_block_depth_key, reinterpret_cast<void*>(depth));
}

// Ends the calling thread's block at whatever depth: a clear must not wait on a gate its own
// thread holds (the worker it joins may be waiting at that gate).
void end_own_block() {
  if (block_depth() < 1) return;
  if (pthread_rwlock_unlock(&vl_block_gate) == 0) set_block_depth(0);
}

// --- one library by path suffix --------------------------------------------------------------

struct OpenSearch {
  const char* suffix;
  size_t suffix_length;
  vl_library_entry* entry;
};

int vl_core_guarded_check(uintptr_t ehdr, const char* path) {
  return run_guarded([ehdr] { return vl_elf_check_elfheader(ehdr); },
                     [path] { VL_LOGW("catch SIGSEGV when check_elfheader: %s", path); }, VL_RESULT_FAULT);
}

int vl_core_open_callback(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<OpenSearch*>(data);
  size_t length = strlen(info->dlpi_name);
  if (length < search->suffix_length ||
      memcmp(info->dlpi_name + length - search->suffix_length, search->suffix, search->suffix_length) != 0)
    return 0;
  int result = vl_core_guarded_check(info->dlpi_addr, info->dlpi_name);
  if (result != 0) {
    VL_LOGE("Fail to check elf header: %s, ret: %d.", info->dlpi_name, result);
    return 0;
  }
  search->entry->pathname = strdup(info->dlpi_name);
  if (search->entry->pathname == nullptr) {
    VL_LOGE("Fail to allocate memory to store path: %s.", info->dlpi_name);
    return -1;
  }
  take_record(search->entry, info);
  return 1;
}

}  // namespace

// --- engine interface for the loader hooks ---------------------------------------------------

namespace vorlap::engine {

int add_loader_hook(const char* symbol, void* replacement, void** previous_out) {
  return add_hook_request(&vl_engine_hooks, ".", symbol, replacement, previous_out);
}

int withdraw_loader_hook(const char* symbol, void* replacement) {
  return withdraw_hook_request(&vl_engine_hooks, ".", symbol, replacement);
}

int refresh_after_load() {
  if (in_pass) {
    pass_again = true;
    return 0;
  }
  if (!engine_started()) return VL_RESULT_FAILED;
  if (block_depth() > 0) return vl_core_refresh(1);
#ifdef __ANDROID__
  // Bionic's enumeration takes the loader's mutex, which a thread loading a library from a
  // constructor holds: waiting here for a pass that waits for it would never end.
  if (run_pass(false) == EBUSY) return vl_core_refresh(1);
  return 0;
#else
  return run_pass();
#endif
}

}  // namespace vorlap::engine

// --- exports ---------------------------------------------------------------------------------

VL_EXPORT int vl_core_register(const char* path_regex, const char* symbol, void* replacement,
                               void** previous_out) {
  return add_hook_request(&vl_default_hooks, path_regex, symbol, replacement, previous_out);
}

VL_EXPORT int vl_core_ignore(const char* path_regex, const char* symbol) {
  return add_ignore_request(&vl_default_ignores, path_regex, symbol);
}

VL_EXPORT int vl_core_grouped_register(int group, const char* path_regex, const char* symbol,
                                       void* replacement, void** previous_out) {
  vl_request_group* requests = group_for(group);
  if (requests == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  return add_hook_request(&requests->hook_requests, path_regex, symbol, replacement, previous_out);
}

VL_EXPORT int vl_core_grouped_ignore(int group, const char* path_regex, const char* symbol) {
  vl_request_group* requests = group_for(group);
  if (requests == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  return add_ignore_request(&requests->ignore_requests, path_regex, symbol);
}

VL_EXPORT int vl_core_unregister(const char* path_regex, const char* symbol, void* replacement) {
  return withdraw_hook_request(&vl_default_hooks, path_regex, symbol, replacement);
}

VL_EXPORT int vl_core_grouped_unregister(int group, const char* path_regex, const char* symbol,
                                         void* replacement) {
  vl_request_group* requests = vl_group_map().find(group);
  if (requests == nullptr) return path_regex == nullptr || symbol == nullptr || replacement == nullptr
                                     ? VL_RESULT_INVALID_ARGUMENT
                                     : VL_RESULT_SYMBOL_NOT_FOUND;
  return withdraw_hook_request(&requests->hook_requests, path_regex, symbol, replacement);
}

VL_EXPORT void vl_core_enable_debug(int flag) {
  vl_log_priority = flag != 0 ? ANDROID_LOG_DEBUG : ANDROID_LOG_WARN;
}

VL_EXPORT void vl_core_enable_sigsegv_protection(int flag) {
  vl_fault_guard_enabled.store(flag != 0 ? 1 : 0);
}

VL_EXPORT int vl_version(void) { return (1 << 16) | (1 << 8) | 12; }
VL_EXPORT const char* vl_version_str(void) { return "1.1.12"; }
VL_EXPORT const char* vl_version_str_full(void) { return vorlap::arch::kVersionFull; }

VL_EXPORT int vl_core_refresh(int async) {
  if (!engine_started()) return VL_RESULT_FAILED;
  if (async == 0) {
    // The pass would wait for this thread's own block (and a worker's pass waiting at the
    // gate holds vl_pass_lock).
    if (block_depth() > 0) return EDEADLK;
    return run_pass();
  }
  if (!worker_available()) return VL_RESULT_FAILED;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) return VL_RESULT_FAILED;
  refresh_pending = 1;
  pthread_cond_signal(&vl_refresh_signal);
  return 0;
}

VL_EXPORT void vl_core_clear(void) {
  end_own_block();
  stop_worker();
  worker_tried.store(0);
  vorlap::guard::uninstall();
  engine_ready.store(0);
  engine_tried.store(0);
  MutexLock registry(&vl_registry_lock);
  MutexLock pass(&vl_pass_lock);
  if (!registry.locked() || !pass.locked()) return;
  release_entries(&vl_library_map());
  sweep(&vl_rejected_paths(), 0, release_rejected);
  release_list(&vl_default_hooks);
  release_list(&vl_default_ignores);
  vl_registry_generation.fetch_add(1, std::memory_order_release);
}

// Depth per thread: only the outermost block takes the gate, only the matching outermost
// unblock releases it. Before the first start-up, or without a block, nothing is taken or
// released and the result is -1. A gate that cannot be taken leaves the depth unchanged.
VL_EXPORT int vl_core_block_refresh(void) {
  if (!block_key_valid.load()) return -1;
  intptr_t depth = block_depth();
  int result = set_block_depth(depth + 1);
  if (result != 0 || depth != 0) return result;
  result = pthread_rwlock_wrlock(&vl_block_gate);
  if (result != 0) set_block_depth(0);
  return result;
}

VL_EXPORT int vl_core_unblock_refresh(void) {
  intptr_t depth = block_depth();
  if (depth < 1) return -1;
  if (depth > 1) {
    int result = set_block_depth(depth - 1);
    return result != 0 ? result : static_cast<int>(depth - 1);
  }
  int result = pthread_rwlock_unlock(&vl_block_gate);
  if (result == 0) set_block_depth(0);
  return result;
}

VL_EXPORT void* vl_core_elf_open(const char* path_suffix) {
  if (path_suffix == nullptr) {
    VL_LOGE("path_suffix is null.");
    return nullptr;
  }
  auto* entry = static_cast<vl_library_entry*>(calloc(1, sizeof(vl_library_entry)));
  if (entry == nullptr) {
    VL_LOGE("Fail to allocate memory.");
    return nullptr;
  }
  if (!handle_guard_ready()) {
    free(entry);
    VL_LOGE("Fail to open %s", path_suffix);
    return nullptr;
  }
  OpenSearch search = {path_suffix, strlen(path_suffix), entry};
  if (semi_dl_iterate_phdr(vl_core_open_callback, &search) >= 1) {
    VL_LOGI("Open so with path suffix %s successfully, realpath: %s.", path_suffix, entry->pathname);
    return entry;
  }
  free_entry(entry);
  VL_LOGE("Fail to open %s", path_suffix);
  return nullptr;
}

VL_EXPORT int vl_core_got_hook_symbol(void* handle, const char* symbol, void* replacement,
                                      void** previous_out) {
  auto* entry = static_cast<vl_library_entry*>(handle);
  const char* path = entry != nullptr ? entry->pathname : "";
  if (!handle_guard_ready()) return VL_RESULT_FAILED;
  return run_guarded(
      [=] {
        if (entry == nullptr || symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
        int result = vl_elf_init(&entry->elf, entry->load_bias, entry->phdr, entry->phdr_count, entry->pathname);
        if (result != 0) return result;
        return vl_elf_hook(&entry->elf, symbol, replacement, previous_out);
      },
      [path] { VL_LOGW("catch SIGSEGV when init or hook: %s", path); }, VL_RESULT_FAULT);
}

VL_EXPORT void vl_core_elf_close(void* handle) {
  if (handle != nullptr) free_entry(static_cast<vl_library_entry*>(handle));
}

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
VL_EXPORT void* vorlap_elf_open(const char* path_suffix) { return vl_core_elf_open(path_suffix); }
VL_EXPORT int vorlap_got_hook_symbol(void* handle, const char* symbol, void* replacement, void** previous_out) {
  return vl_core_got_hook_symbol(handle, symbol, replacement, previous_out);
}
VL_EXPORT void vorlap_elf_close(void* handle) { vl_core_elf_close(handle); }
