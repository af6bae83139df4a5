#include "pass.h"

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "chains.h"
#include "enumeration.h"
#include "fault_guard.h"
#include "libraries.h"
#include "loader_counters.h"
#include "locks.h"
#include "log.h"
#include "registry.h"
#include "scoped.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace vorlap {
pthread_mutex_t vl_pass_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t vl_block_gate = PTHREAD_RWLOCK_INITIALIZER;
}  // namespace vorlap

namespace vorlap::pass {
namespace {

using libraries::Library;

// Passes are numbered to tell the libraries a pass admitted (under vl_pass_lock).
uint64_t g_pass_number = 0;

// The records of the last whole pass in the order the enumeration gave them: the loader's
// list rarely changes, so each record of the next pass is first compared with the one at the
// same place (no lookup by address or path). Rebuilt at the end of every pass that left it,
// when every library record and rejected path it names is alive; a pass that forgets a record
// stops using it. A pass that meets every record at its place changes no library, so the
// order it leaves behind, and what was copied into it, still holds.
struct SeenRecord {
  uintptr_t bias;
  const char* name;
  const Elf64_Phdr* phdr;
  Library* library;                    // null for a rejected path
  libraries::RejectedPath* rejected;
  // Copied from the record when the order is kept, so that a pass which finds everything at
  // its place reads nothing else but the witness slot.
  uint64_t settled_at;  // registry generation at which it needed no visit, kNeedsVisit else
  uintptr_t witness_slot;  // its library's witness (0: none), valid for these program headers
  void* witness_value;
  uint16_t phnum;
};
constexpr uint64_t kNeedsVisit = UINT64_MAX;

std::vector<SeenRecord>& last_order() {
  static auto* order = new std::vector<SeenRecord>();
  return *order;
}

SeenRecord record_of(const dl_phdr_info* info, Library* library, libraries::RejectedPath* rejected) {
  return {info->dlpi_addr, info->dlpi_name, info->dlpi_phdr, library, rejected, kNeedsVisit, 0, nullptr, 0};
}

thread_local bool t_in_pass = false;
thread_local bool t_pass_again = false;

struct PassState {
  uint64_t number;
  uint64_t generation;   // of the registry when the pass began
  bool reuse_decisions;  // off while info or debug messages are wanted: those retell each test
  bool maps_read;        // the memory map was read again during this pass
  bool stopped_early;    // nothing was loaded or unloaded since the last whole pass
  size_t retries;        // libraries whose hooking must be tried again
  size_t libraries_seen;  // library records this pass saw
  size_t cursor;          // next place in last_order(); SIZE_MAX once it cannot be trusted
  const SeenRecord* last;  // last_order() as the pass began (it changes only at a pass's end)
  // Records before which the order is compared inline: 0 until the loader's counters were
  // read (or found missing), and while decisions are not reused.
  size_t fast_limit;
  size_t last_size;
  bool counters_known;    // a record told whether the loader's counters moved, or it keeps none
  std::vector<SeenRecord> order;
  bool from_loader;       // the records come from the loader (which keeps them loaded)
  // Nothing was unloaded since the last pass: a record whose name and program headers are
  // where they were is the same library. Otherwise a library loaded where a closed one was
  // may have its name text at the same place, and names are compared.
  bool names_stable;
  counters::Reading counters;
  chains::CodeRanges code;
  const enumeration::Source* source;  // where the records come from (read before the locks)
};

// The file mapped at the library's header, taken from the memory map when the library's
// first slot is opened. A cache with no mapping of that path there may predate the library
// (or show one unloaded since), so it is read again, once per pass.
struct IdentitySearch {
  Library* library;
  PassState* pass;
  bool reloaded;
};

void take_identity(elf::SlotWriter* writer, void* context) {
  auto& search = *static_cast<IdentitySearch*>(context);
  Library* library = search.library;
  maps::MappingView mapping;
  bool found = !search.reloaded && maps::mapping_of_file(library->elf.ehdr, library->pathname, &mapping);
  if ((!found || !mapping.path_is_expected) && !search.pass->maps_read) {
    vl_maps_invalidate();
    search.pass->maps_read = true;
    found = maps::mapping_of_file(library->elf.ehdr, library->pathname, &mapping);
  } else if (!found) {
    found = maps::mapping_of_file(library->elf.ehdr, library->pathname, &mapping);
  }
  if (!found) return;
  writer->identity_known = true;
  writer->identity = mapping.file;
}

void apply_group(Library* library, chains::LibraryAccess* access, const registry::HookList& hooks,
                 const registry::IgnoreList& ignores) {
  for (registry::HookRequest* request = hooks.first(); request != nullptr; request = registry::next_of(request)) {
    if (request->withdrawn.load(std::memory_order_acquire)) continue;
    if (!registry::pattern_matches(&request->path_regex, library->pathname)) continue;
    registry::IgnoreVerdict verdict = registry::ignore_verdict(ignores, *request, library->pathname);
    if (verdict == registry::IgnoreVerdict::kWholeGroup) return;
    if (verdict == registry::IgnoreVerdict::kSymbol) continue;
    library->layers.apply(access, *request);
  }
}

void apply_groups(Library* library, chains::LibraryAccess* access) {
  apply_group(library, access, registry::default_hooks(), registry::default_ignores());
  for (registry::Group* group = registry::first_group(); group != nullptr; group = registry::next_group(group))
    apply_group(library, access, group->hooks, group->ignores);
  apply_group(library, access, registry::engine_hooks(), registry::no_ignores());
}

uintptr_t guarded_start(const Library* library, const PassState* pass) {
  return pass->from_loader && library->image_end > library->image_start ? library->image_start : 0;
}

uintptr_t guarded_end(const Library* library, const PassState* pass) {
  return pass->from_loader && library->image_end > library->image_start ? library->image_end : UINTPTR_MAX;
}

// Brings the library's layers up to the registry: withdrawn requests taken out, then the
// requests not applied yet put in, in group order. A library loaded again has fresh slots
// and starts with no layers.
void hook_library(Library* library, PassState* pass, bool reloaded) {
  if (reloaded) library->layers.reset();
  uintptr_t witness_slot = reloaded ? 0 : library->writer.witness_slot;
  void* witness_value = library->writer.witness_value;
  IdentitySearch search = {library, pass, reloaded};
  int outcome = guard::run_guarded(
      [library, pass, &search] {
        int result = vl_elf_init(&library->elf, library->load_bias, library->phdr, library->phdr_count,
                                 library->pathname);
        if (result != 0) return result;
        memset(&library->writer, 0, sizeof library->writer);
        library->writer.under_loader_lock = pass->from_loader;
        library->writer.find_identity = take_identity;
        library->writer.find_identity_context = &search;
        chains::LibraryAccess access = {&library->elf, &library->writer, library->image_start, library->image_end,
                                        &pass->code, 0};
        library->layers.withdraw_released(&access);
        apply_groups(library, &access);
        return 0;
      },
      [library] { VL_LOGW("catch SIGSEGV when init or hook: %s", library->pathname); }, VL_RESULT_FAULT,
      // Program headers that could not be read (a truncated file) leave the range unknown. So
      // does a record read without the loader's lock (the memory-map walk): the library may be
      // closed and another one mapped over its range while it is read, and what its bytes then
      // point to can lie anywhere.
      guarded_start(library, pass), guarded_end(library, pass));
  elf::close_writer(&library->writer);
  library->writer.find_identity = nullptr;  // its context ends here
  library->writer.vetter = nullptr;
  library->applied_generation = pass->generation;
  library->hooked_subs_known = pass->counters.valid;
  library->hooked_subs = pass->counters.subs;
  libraries::keep_witness(library, witness_slot, witness_value, outcome != 0 || library->writer.deferred != 0);
  library->retry = outcome == VL_RESULT_FAULT || library->writer.failures != 0 || library->writer.deferred != 0;
  if (library->retry) pass->retries++;
}

const char* seen_path(const SeenRecord& seen) {
  return seen.library != nullptr ? seen.library->pathname : libraries::rejected_path(seen.rejected);
}

// The records of this pass are kept only once it left the last pass's order; until then they
// are that order's first `cursor` records, marked as seen here in one go.
void leave_order(PassState* pass) {
  if (pass->cursor == SIZE_MAX) return;
  const std::vector<SeenRecord>& last = last_order();
  size_t kept = std::min(pass->cursor, last.size());
  for (size_t i = 0; i < kept; i++) {
    if (last[i].library != nullptr) {
      last[i].library->seen_in = pass->number;
      pass->libraries_seen++;
    } else {
      libraries::still_rejected(last[i].rejected, pass->generation, pass->number);
    }
  }
  pass->order.assign(last.begin(), last.begin() + static_cast<long>(kept));
  pass->cursor = SIZE_MAX;
}

void note(PassState* pass, const SeenRecord& record) {
  if (pass->cursor == SIZE_MAX) pass->order.push_back(record);
}

// What the next pass compares: whether each record needs no visit at this registry (a
// rejected path decided at it, or a library with nothing to retry brought up to it), and the
// witness by which a library is told from another loaded at its address.
void keep_order(PassState* pass) {
  for (SeenRecord& seen : pass->order) {
    seen.settled_at = kNeedsVisit;
    seen.witness_slot = 0;
    if (seen.library == nullptr) {
      if (libraries::rejected_at(seen.rejected, pass->generation)) seen.settled_at = pass->generation;
      continue;
    }
    const Library& library = *seen.library;
    // The witness was found in these program headers: with others, the slot is checked the long way.
    if (library.retry || library.decided_at != pass->generation || library.applied_generation != pass->generation ||
        library.phdr != seen.phdr)
      continue;
    seen.settled_at = pass->generation;
    seen.witness_slot = library.writer.witness_slot;
    seen.witness_value = library.writer.witness_value;
    seen.phnum = library.phdr_count;
  }
  last_order().swap(pass->order);
}

// The record at its place in the last pass's order and settled there: every pass meets every
// library, so this is all most of them cost. With a witness, the slot that held a
// replacement still holds it (the library was not loaded again); without one, and after an
// unload, the name text is compared (another library may have its name where this one had),
// which the inline form leaves to admit_other: a call would cost every record its registers.
template <bool kMayCompareNames>
inline bool settled_in_order(PassState* pass, const dl_phdr_info* info) {
  const SeenRecord& seen = pass->last[pass->cursor];
  if (seen.bias != info->dlpi_addr || seen.name != info->dlpi_name || seen.phdr != info->dlpi_phdr ||
      seen.settled_at != pass->generation)
    return false;
  if (seen.witness_slot != 0) {
    if (seen.phnum != info->dlpi_phnum ||
        *reinterpret_cast<void* const volatile*>(seen.witness_slot) != seen.witness_value)
      return false;
  } else if (!pass->names_stable && (!kMayCompareNames || strcmp(seen_path(seen), info->dlpi_name) != 0)) {
    return false;
  }
  pass->cursor++;
  return true;
}

// Whether some request applies to `path`, from an earlier decision when the registry has
// not changed since (carried-over libraries then cost a path lookup only).
// The engine never hooks itself: a pass calls its own imports with engine and loader locks
// held, and a replacement there could wait for either.
bool applicability(const PassState& pass, const struct dl_phdr_info* info, uint64_t decided_at) {
  if (info->dlpi_addr == own_load_bias()) return false;
  if (pass.reuse_decisions && decided_at == pass.generation) return true;
  return registry::library_wanted(info->dlpi_name);
}

// --- telling a reload from another writer --------------------------------------------------------

bool is_code(void* context, uintptr_t value) { return static_cast<PassState*>(context)->code.contains(value); }

struct DefinitionSearch {
  const char* symbol;
  uintptr_t value;
  bool found;
};

// The image whose code holds the value: whether its symbol of that name is defined there (an
// indirect function's address is what its resolver returns, somewhere in that code).
int find_definition(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<DefinitionSearch*>(data);
  bool inside = false;
  enumeration::for_each_phdr(info, [&](const Elf64_Phdr& ph) {
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0 && search.value >= start && search.value - start < ph.p_memsz)
      inside = true;
  });
  if (!inside) return 0;
  vl_elf_image image;
  memset(&image, 0, sizeof image);
  uint32_t index = 0;
  if (vl_elf_init(&image, info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum, info->dlpi_name) != 0 ||
      vl_elf_find_symidx_by_name(&image, search.symbol, &index) != 0)
    return 1;
  const Elf64_Sym& symbol = image.symtab[index];
  search.found = symbol.st_shndx != SHN_UNDEF && (ELF64_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC ||
                                                  info->dlpi_addr + symbol.st_value == search.value);
  return 1;
}

// Asked only when a witness holds another value after an unload. The memory-map walk keeps
// no image loaded while it is read, so its search is guarded.
bool is_definition(void* context, const char* symbol, uintptr_t value) {
  auto* pass = static_cast<PassState*>(context);
  DefinitionSearch search = {symbol, value, false};
  if (pass->from_loader) {
    pass->source->iterate(find_definition, &search);
  } else {
    guard::run_guarded([&] { return pass->source->iterate(find_definition, &search); }, [] {}, VL_RESULT_FAULT);
  }
  return search.found;
}

libraries::ReloadEvidence evidence_for(PassState* pass, const Library& library) {
  bool nothing_unloaded = pass->counters.valid && library.hooked_subs_known && pass->counters.subs == library.hooked_subs;
  return {nothing_unloaded, is_code, is_definition, pass};
}

// Any other record: looked up by its address and decided again (its identity included), and
// noted in this pass's order by what it comes to (if anything).
__attribute__((noinline)) void admit_unsettled(PassState* pass_state, struct dl_phdr_info* info) {
  PassState& pass = *pass_state;
  const char* path = info->dlpi_name;
  leave_order(&pass);
  libraries::LibraryMap& all = libraries::all();
  auto known = all.find(info->dlpi_addr);
  if (known != all.end() && !libraries::same_library(known->second, info, pass.names_stable)) {
    // Another library now lives at that address (or reports it too: the linker under two
    // names): its record goes, and with it every mention in this pass's order.
    Library* gone = known->second;
    // Counted already in this pass (the linker under its other name): uncounted, or the
    // sweep would take the count for every record seen and keep an unloaded library's.
    if (gone->seen_in == pass.number) pass.libraries_seen--;
    pass.order.erase(std::remove_if(pass.order.begin(), pass.order.end(),
                                    [gone](const SeenRecord& seen) { return seen.library == gone; }),
                     pass.order.end());
    libraries::forget(known);
    known = all.end();
  }
  Library* library = known != all.end() ? known->second : nullptr;
  libraries::RejectedPath* rejected = nullptr;
  if (library == nullptr && pass.reuse_decisions) {
    if ((rejected = libraries::known_rejected(pass.generation, pass.number, path)) != nullptr) {
      note(&pass, record_of(info, nullptr, rejected));
      return;
    }
  }
  // A library with layers is visited even when no request applies any more: their
  // withdrawal is undone there.
  bool layered = library != nullptr && !library->layers.empty();
  if (!layered && !applicability(pass, info, library != nullptr ? library->decided_at : 0)) {
    if (library == nullptr) {
      rejected = libraries::remember_rejected(pass.generation, pass.number, path);
      if (rejected != nullptr) note(&pass, record_of(info, nullptr, rejected));
    }
    return;
  }
  VL_LOGI("'%s' matches hook request, do further checks.", path);

  if (library != nullptr) {
    if (library->seen_in == pass.number) return;  // the same record twice in one pass
    library->decided_at = pass.generation;
    library->seen_in = pass.number;
    pass.libraries_seen++;
    note(&pass, record_of(info, library, nullptr));
    bool reloaded = !libraries::still_hooked(*library, info, pass.from_loader, evidence_for(&pass, *library));
    // Hooked before, still so, and no request registered or withdrawn since.
    if (!library->retry && !reloaded && library->applied_generation == pass.generation) return;
    libraries::take_record(library, info);
    hook_library(library, &pass, reloaded);
    return;
  }
  library = libraries::create(path, info);
  if (library == nullptr) return;
  library->decided_at = pass.generation;
  library->seen_in = pass.number;
  pass.libraries_seen++;
  note(&pass, record_of(info, library, nullptr));
  all.emplace(library->load_bias, library);
  hook_library(library, &pass, false);
}

// Whether the loader's counters say nothing changed since the last pass. Asked of each
// record until one tells (the engine's own record of the linker comes first, without them)
// or the records show the loader keeps none.
bool nothing_changed(PassState* pass, struct dl_phdr_info* info, size_t size) {
  if (!counters::has_counters(info, size)) {
    pass->counters_known = !counters::records_carry_counters(size);
    return false;
  }
  pass->counters_known = true;
  counters::Reading now = counters::read(info, pass->generation);
  if (pass->reuse_decisions && counters::unchanged(now)) {
    pass->stopped_early = true;
    return true;
  }
  pass->counters = now;  // the loader holds its list still for the whole walk
  pass->names_stable = counters::nothing_unloaded_since_last(now);
  return false;
}

// The records met before the counters told, the records with no name or a pseudo one, and
// every record not settled at its place in the order.
__attribute__((noinline)) int admit_other(PassState* pass, struct dl_phdr_info* info, size_t size) {
  if (!pass->counters_known) {
    if (nothing_changed(pass, info, size)) return 1;
    if (pass->counters_known && pass->reuse_decisions) pass->fast_limit = pass->last_size;
  }
  if (info->dlpi_name == nullptr) return 0;
  if (info->dlpi_name[0] == '[') {
    VL_LOGD("'%s' is not a lib, skip it.", info->dlpi_name);
    return 0;
  }
  if (pass->cursor < pass->last_size && pass->reuse_decisions && settled_in_order<true>(pass, info)) return 0;
  admit_unsettled(pass, info);
  return 0;
}

// A record in the order has a name that is not a pseudo one: one that compares equal to it
// needs no other test.
int admit_library(struct dl_phdr_info* info, size_t size, void* data) {
  auto* pass = static_cast<PassState*>(data);
  if (pass->cursor < pass->fast_limit && settled_in_order<false>(pass, info)) return 0;
  return admit_other(pass, info, size);
}

void refresh_pass(const enumeration::Source& source) {
  PassState pass = {};
  pass.source = &source;
  pass.code.use(&source);
  pass.number = ++g_pass_number;
  pass.generation = registry::generation();
  pass.reuse_decisions = !log_wanted(ANDROID_LOG_INFO);
  pass.from_loader = source.from_loader();
  // The memory-map walk of older platforms makes a record per pass: nothing to compare.
  pass.cursor = pass.from_loader ? 0 : SIZE_MAX;
  pass.last = last_order().data();
  pass.last_size = last_order().size();
  source.iterate_with_unnamed(admit_library, &pass);
  if (!pass.stopped_early) {
    // A pass that met every record of the order at its place saw exactly the library
    // records and rejected paths there are: nothing to forget, and the order holds.
    bool order_held = pass.cursor != SIZE_MAX && pass.cursor == pass.last_size && pass.last_size != 0;
    if (!order_held) {
      leave_order(&pass);
      libraries::sweep(pass.number, pass.libraries_seen);
      libraries::sweep_rejected(pass.number);
      if (pass.from_loader) keep_order(&pass);
    }
    chains::relink_shared_variables([](auto visit) {
      for (const auto& [bias, library] : libraries::all()) visit(library->layers);
    });
    chains::end_of_pass();
    counters::settle(pass.counters, pass.retries != 0 || !pass.reuse_decisions);
  }
  VL_LOGI("map refreshed");
}

}  // namespace

// Asked of the loader by each thread that finds it unknown, not under a once-guard: a thread
// waiting for another's dladdr could be the one whose dlopen holds the loader's lock.
uintptr_t own_load_bias() {
  static std::atomic<uintptr_t> known{UINTPTR_MAX};
  uintptr_t bias = known.load(std::memory_order_acquire);
  if (bias != UINTPTR_MAX) return bias;
  Dl_info info = {};
  bias = dladdr(reinterpret_cast<void*>(&own_load_bias), &info) != 0 ? reinterpret_cast<uintptr_t>(info.dli_fbase)
                                                                     : uintptr_t{0};
  known.store(bias, std::memory_order_release);
  return bias;
}

int run(bool wait) {
  // What asks the loader comes before the engine's locks: a dlopen on another thread holds
  // the loader's lock while a constructor it runs waits for vl_pass_lock.
  own_load_bias();
  size_t refusals = 0;
  bool read_again = false;
  do {
    enumeration::Source source;  // the memory-map walk reads its records here
    MutexLock pass = wait ? MutexLock(&vl_pass_lock) : MutexLock(&vl_pass_lock, MutexLock::Try{});
    if (!pass.locked()) return pass.error();
    ReadLock gate(&vl_block_gate);
    if (!gate.locked()) return gate.error();
    t_in_pass = true;
    bool again = false;
    do {
      t_pass_again = false;
      chains::take_refusals();
      refresh_pass(source);
      refusals = chains::take_refusals();
      again = t_pass_again;
    } while (again && source.from_loader());
    // A load inside a pass of the memory-map walk: its records are read again, outside the locks.
    read_again = again;
    t_in_pass = false;
  } while (read_again);
  return refusals != 0 ? VL_RESULT_CHAIN_LOOP : 0;
}

bool running_here() { return t_in_pass; }
void go_round_again() { t_pass_again = true; }

void forget_decisions() {
  last_order().clear();
  libraries::sweep_rejected(0);
  counters::unsettle();
}

}  // namespace vorlap::pass
