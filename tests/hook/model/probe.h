// What the random sequences observe in the process: the import slots of a loaded library
// (read from its relocations), and chains of replacements walked by calling through a slot.
// Replacements check each previous value before calling it, so that a bad chain is reported
// instead of crashing or recursing forever.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

extern "C" int vlmodel_add(int a, int b);

namespace hook_model {

// Addresses of every relocated slot of `symbol` in the loaded library whose path ends with
// `suffix` (empty when it is not loaded or imports no such symbol).
std::vector<void**> import_slots(const std::string& suffix, const char* symbol);

// The replacement with this tag (1..kTags) for the symbol, and its previous variable.
void* replacement(int symbol, int tag);
void** previous_variable(int symbol, int tag);
// The tag of a replacement address, 0 when it is none.
int tag_of(int symbol, const void* address);

// The original function of each symbol now (vlmodel_base moves with its library).
extern std::atomic<void*> current_original[kSymbols];

// One call through a chain: the tags met from the slot down, and what went wrong.
struct Walk {
  std::vector<int> tags;  // top first
  bool reached_original = false;
  std::string fault;  // empty when sound
  // Passes may re-layer the chain while the call goes down it: each previous value is read
  // when the call gets there, so a call that spans passes may meet a replacement again that a
  // later pass placed lower down. Then only an endless call is a loop.
  bool while_passes_run = false;
};

// Calls the library's entry for `symbol` (vlmodel_call_add or vlmodel_call_base) and
// records the walk; the result is checked against the original's.
Walk walk(void* handle, int symbol, bool while_passes_run = false);

// Whether an address is one this symbol's chains may hold: a replacement or the original.
bool valid_value(int symbol, const void* value);

}  // namespace hook_model
