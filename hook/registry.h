// The registry of hook and ignore requests: the default group, numbered groups in ascending
// number and the engine's own group, the rule by which requests apply to a library, and
// withdrawal. It owns the requests; passes read them without vl_registry_lock.
//
// Lifetimes: a request is linked at the tail only when complete (release store) and passes
// follow the links with acquire loads, so a pass sees a request whole or not at all. A
// withdrawn request stays linked, skipped by passes, until a withdrawal finds no pass running
// (or a clear) and releases it; the layers it left name it by serial number, never by
// pointer. Groups are never released: the list of groups only grows, in place.
#pragma once

#include <regex.h>
#include <stdint.h>

#include <atomic>

namespace vorlap::registry {

// A request whose replacement reads no variable of its own: its previous value is handed,
// per library, to `record` (the loader hooks of automatic refresh). `image_start` and
// `image_end` bound the library's loaded image; a null `previous` forgets the library.
using PerLibraryPrevious = void (*)(uintptr_t image_start, uintptr_t image_end, void* previous);

struct HookRequest {
  regex_t path_regex;
  char* symbol;
  void* replacement;
  void** previous_out;          // may be null
  PerLibraryPrevious per_library;  // set only for the engine's own requests
  char* pattern;                // the pattern's text, by which a withdrawal names the request
  uint64_t serial;              // names the request in the layers it left, which outlive it
  std::atomic<bool> withdrawn{false};
  std::atomic<HookRequest*> next{nullptr};
};

struct IgnoreRequest {
  regex_t path_regex;
  char* symbol;  // null: every symbol
  std::atomic<IgnoreRequest*> next{nullptr};
};

template <typename Request>
struct RequestList {
  std::atomic<Request*> head{nullptr};
  Request* tail = nullptr;  // under vl_registry_lock

  Request* first() const { return head.load(std::memory_order_acquire); }
};

template <typename Request>
Request* next_of(const Request* request) {
  return request->next.load(std::memory_order_acquire);
}

using HookList = RequestList<HookRequest>;
using IgnoreList = RequestList<IgnoreRequest>;

struct Group {
  int32_t number;
  HookList hooks;
  IgnoreList ignores;
  std::atomic<Group*> next{nullptr};  // the next higher number
};

HookList& default_hooks();
IgnoreList& default_ignores();
// The engine's own requests, consulted after every numbered group; a clear leaves them.
HookList& engine_hooks();
const IgnoreList& no_ignores();

// Numbered groups in ascending order (walked with next_of-style acquire loads).
Group* first_group();
inline Group* next_group(const Group* group) { return group->next.load(std::memory_order_acquire); }
Group* find_group(int32_t number);
// The group with this number, created on first mention; null when memory is short.
Group* group_for(int32_t number);

// Moves on with every registration, withdrawal and clear: passes compare it to know whether
// a library's layers are up to date.
uint64_t generation();
void bump_generation();

// 0 or a result code (VL_RESULT_CHAIN_LOOP when `previous_out` is the variable of a live
// request for another symbol: one variable cannot be in two symbols' chains).
int add_hook(HookList* list, const char* pattern, const char* symbol, void* replacement, void** previous_out,
             PerLibraryPrevious per_library = nullptr);
int add_ignore(IgnoreList* list, const char* pattern, const char* symbol);
// Withdraws the latest live request of `list` registered with exactly these arguments.
int withdraw_hook(HookList* list, const char* pattern, const char* symbol, void* replacement);

// Whether the request with this serial number is still registered and not withdrawn (in a
// pass, or under vl_registry_lock).
bool registered(uint64_t serial);

bool pattern_matches(const regex_t* regex, const char* path);

enum class IgnoreVerdict { kNone, kSymbol, kWholeGroup };
// What the group's ignore requests say about `request` in the library at `path`.
IgnoreVerdict ignore_verdict(const IgnoreList& ignores, const HookRequest& request, const char* path);

// Whether some request of some group applies to `path` (the applicability rule).
bool library_wanted(const char* path);

// Releases the default group's requests. Under vl_registry_lock and vl_pass_lock.
void release_default_group();

}  // namespace vorlap::registry
