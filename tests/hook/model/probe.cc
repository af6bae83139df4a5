/*
 * Finds a library's import slots by reading its relocation tables, and follows a real call through
 * the chain of replacements installed there. Replacements report to a per-thread record that
 * walk() sets up, so step_down can check each link before it is followed. The original's address
 * in current_original decides where a chain may end, so it must be current before a walk starts.
 */
#include "probe.h"

#include <dlfcn.h>
#include <link.h>
#include <string.h>

#include <sstream>

extern "C" __attribute__((visibility("default"), noinline)) int vlmodel_add(int a, int b) { return a + b; }

namespace hook_model {

std::atomic<void*> current_original[kSymbols];

namespace {

constexpr int kMaxDepth = kTags + 2;
// A call that spans passes: each pass may place a replacement it met again below it once.
constexpr int kMaxDepthWhilePassesRun = 16 * kTags;

// Carries the query through the void pointer of dl_iterate_phdr; it borrows its pointers, so they
// must outlive that call.
struct SlotSearch {
  const std::string* suffix;
  const char* symbol;
  std::vector<void**>* slots;
};

// The size is in bytes. Symbol index 0 marks a relocation that names no symbol, so it is skipped
// before the string table is read. A slot's address is the load bias plus the relocation's offset.
void collect(uintptr_t bias, const ElfW(Rela) * rela, size_t size, const ElfW(Sym) * symtab, const char* strtab,
             const char* symbol, std::vector<void**>* slots) {
  for (size_t i = 0; rela != nullptr && i < size / sizeof(ElfW(Rela)); i++) {
    size_t index = ELF64_R_SYM(rela[i].r_info);
    if (index == 0 || strcmp(strtab + symtab[index].st_name, symbol) != 0) continue;
    slots->push_back(reinterpret_cast<void**>(bias + rela[i].r_offset));
  }
}

// Returning 0 moves on to the next loaded object and 1 ends the iteration, so only the first
// object whose name ends in the suffix is searched.
int find_slots(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<SlotSearch*>(data);
  std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const std::string& suffix = *search->suffix;
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return 0;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    // glibc relocates the address entries of the dynamic section in place.
    auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    const ElfW(Rela)*jmprel = nullptr, *rela = nullptr;
    size_t jmprel_size = 0, rela_size = 0;
    const ElfW(Sym)* symtab = nullptr;
    const char* strtab = nullptr;
    for (; dyn->d_tag != DT_NULL; dyn++) {
      switch (dyn->d_tag) {
        case DT_JMPREL: jmprel = reinterpret_cast<const ElfW(Rela)*>(dyn->d_un.d_ptr); break;
        case DT_PLTRELSZ: jmprel_size = dyn->d_un.d_val; break;
        case DT_RELA: rela = reinterpret_cast<const ElfW(Rela)*>(dyn->d_un.d_ptr); break;
        case DT_RELASZ: rela_size = dyn->d_un.d_val; break;
        case DT_SYMTAB: symtab = reinterpret_cast<const ElfW(Sym)*>(dyn->d_un.d_ptr); break;
        case DT_STRTAB: strtab = reinterpret_cast<const char*>(dyn->d_un.d_ptr); break;
        default: break;
      }
    }
    if (symtab == nullptr || strtab == nullptr) return 1;
    collect(info->dlpi_addr, jmprel, jmprel_size, symtab, strtab, search->symbol, search->slots);
    // An import may be bound through either table, so one symbol can yield several slots.
    collect(info->dlpi_addr, rela, rela_size, symtab, strtab, search->symbol, search->slots);
  }
  return 1;
}

// The walk of the calling thread's current call.
thread_local Walk* t_walk = nullptr;

// One step down: records the tag, checks its previous value, and returns it (null: stop).
void* step_down(int symbol, int tag) {
  Walk* w = t_walk;
  void* next = __atomic_load_n(previous_variable(symbol, tag), __ATOMIC_ACQUIRE);
  if (w == nullptr) return next;  // a call outside a walk (another thread's burst)
  for (int seen : w->tags)
    if (seen == tag && !w->while_passes_run) {
      w->fault = "loop: replacement " + std::to_string(tag) + " reached twice";
      return nullptr;
    }
  // Recorded before the value below is checked, so a faulty walk still lists the replacement it
  // stopped in. While passes run, repeats are accepted and only the length limit ends a loop: with
  // 6 tags, the 97th step is the fault.
  w->tags.push_back(tag);
  if (w->tags.size() > static_cast<size_t>(w->while_passes_run ? kMaxDepthWhilePassesRun : kMaxDepth)) {
    w->fault = w->while_passes_run ? "loop: the call does not end" : "chain deeper than the replacements";
    return nullptr;
  }
  // Checked before the caller jumps to it, so a stray pointer becomes a readable fault instead of
  // a crash.
  if (!valid_value(symbol, next)) {
    std::ostringstream text;
    text << "previous of replacement " << tag << " is " << next << ", neither a replacement nor the original "
         << current_original[symbol].load();
    w->fault = text.str();
    return nullptr;
  }
  if (next == current_original[symbol].load()) w->reached_original = true;
  return next;
}

// Handed back up the chain when a step stops; in a walk the fault is already set, so walk() does
// not compare this result.
constexpr int kPoison = -77777;

// Each tag gets its own function, whose address tag_of can turn back into the tag.
template <int Tag>
int replacement_add(int a, int b) {
  void* next = step_down(0, Tag);
  return next == nullptr ? kPoison : reinterpret_cast<int (*)(int, int)>(next)(a, b);
}

template <int Tag>
int replacement_base(int v) {
  void* next = step_down(1, Tag);
  return next == nullptr ? kPoison : reinterpret_cast<int (*)(int)>(next)(v);
}

template <int... Tags>
struct Table {
  // Entry 0 is null because tag 0 stands for the original; tags index the table directly.
  void* add[kTags + 1] = {nullptr, reinterpret_cast<void*>(replacement_add<Tags>)...};
  void* base[kTags + 1] = {nullptr, reinterpret_cast<void*>(replacement_base<Tags>)...};
};
const Table<1, 2, 3, 4, 5, 6> kTable;
static_assert(kTags == 6, "one replacement per tag");

void* g_previous[kSymbols][kTags + 1];

}  // namespace

std::vector<void**> import_slots(const std::string& suffix, const char* symbol) {
  std::vector<void**> slots;
  SlotSearch search = {&suffix, symbol, &slots};
  dl_iterate_phdr(find_slots, &search);
  return slots;
}

void* replacement(int symbol, int tag) { return symbol == 0 ? kTable.add[tag] : kTable.base[tag]; }
void** previous_variable(int symbol, int tag) { return &g_previous[symbol][tag]; }

// Gives 0 for the original and for an unknown address alike; valid_value tells them apart.
int tag_of(int symbol, const void* address) {
  for (int tag = 1; tag <= kTags; tag++)
    if (replacement(symbol, tag) == address) return tag;
  return 0;
}

// Null is refused first, so it cannot match an original that is not set yet.
bool valid_value(int symbol, const void* value) {
  return value != nullptr && (value == current_original[symbol].load() || tag_of(symbol, value) != 0);
}

Walk walk(void* handle, int symbol, bool while_passes_run) {
  Walk w;
  w.while_passes_run = while_passes_run;
  // The record lives on this stack frame, so the pointer must be cleared before returning, and the
  // call must stay on this thread to be recorded.
  t_walk = &w;
  int result, expected;
  if (symbol == 0) {
    auto call = reinterpret_cast<int (*)(int, int)>(dlsym(handle, "vlmodel_call_add"));
    result = call(20, 3);
    expected = vlmodel_add(20, 3);
  } else {
    auto call = reinterpret_cast<int (*)(int)>(dlsym(handle, "vlmodel_call_base"));
    result = call(20);
    expected = reinterpret_cast<int (*)(int)>(current_original[1].load())(20);
  }
  t_walk = nullptr;
  if (w.fault.empty() && w.tags.empty()) w.reached_original = true;  // the slot held the original
  // A chain can look sound and still lose an argument or the result: for symbol 0, 20 and 3 must
  // come back as 23. An earlier fault is kept, as it is closer to the cause.
  if (w.fault.empty() && result != expected)
    w.fault = "result " + std::to_string(result) + " instead of the original's " + std::to_string(expected);
  return w;
}

}  // namespace hook_model
