/*
 * Keeps the hook and ignore requests that passes apply to libraries, in linked lists: a default
 * pair, a pair for each numbered group, and one hook list for the engine. Writers append under
 * vl_registry_lock while readers walk without it, so a request is complete before it is linked.
 * Adding, withdrawing and releasing requests move the generation on, which tells a pass that
 * earlier decisions no longer hold. A withdrawn request is first only marked; unlinking it also
 * needs vl_pass_lock.
 */
#include "registry.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "locks.h"
#include "log.h"
#include "scoped.h"
#include "vorlap/vorlap.h"

namespace vorlap {
pthread_mutex_t vl_registry_lock = PTHREAD_MUTEX_INITIALIZER;
}  // namespace vorlap

namespace vorlap::registry {
namespace {

std::atomic<uint64_t> g_serial{0};
// Starts at 1 because a pass uses 0 as the decision mark of a library without a record, and that
// must not equal a real generation.
std::atomic<uint64_t> g_generation{1};

HookList g_default_hooks;
IgnoreList g_default_ignores;
HookList g_engine_hooks;
const IgnoreList g_no_ignores;
std::atomic<Group*> g_groups{nullptr};

// Needs vl_registry_lock, since tail is a plain pointer. The generation moves only after the link
// is stored: a pass that reads the new number also finds the request, where the reverse order
// could let it mark libraries up to date without it.
template <typename Request>
void append(RequestList<Request>* list, Request* request) {
  if (list->tail == nullptr)
    list->head.store(request, std::memory_order_release);
  else
    list->tail->next.store(request, std::memory_order_release);
  list->tail = request;
  bump_generation();
}

// Without REG_EXTENDED the syntax is basic, where + and ? are ordinary characters. REG_NOSUB fits
// pattern_matches, which asks for no match positions.
bool compile_pattern(regex_t* regex, const char* pattern) { return regcomp(regex, pattern, REG_NOSUB) == 0; }

// Only for a request whose pattern compiled, since regfree needs a compiled regex; symbol and
// pattern may still be null.
void free_request(HookRequest* request) {
  regfree(&request->path_regex);
  free(request->symbol);
  free(request->pattern);
  delete request;
}

void free_request(IgnoreRequest* request) {
  regfree(&request->path_regex);
  free(request->symbol);
  delete request;
}

template <typename Request>
void release_list(RequestList<Request>* list) {
  Request* request = list->first();
  list->head.store(nullptr, std::memory_order_release);
  list->tail = nullptr;
  while (request != nullptr) {
    Request* next = next_of(request);
    free_request(request);
    request = next;
  }
}

template <typename Visit>
void for_each_hook_list(Visit visit) {
  visit(g_default_hooks);
  for (Group* group = first_group(); group != nullptr; group = next_group(group)) visit(group->hooks);
  visit(g_engine_hooks);
}

// Under vl_registry_lock: whether a live request gives `previous_out` to another symbol (its
// chains would run into that symbol's). Another replacement for the same symbol is left to
// passes: a swap registers the new one before it withdraws the old.
bool variable_taken(void** previous_out, const char* symbol) {
  if (previous_out == nullptr) return false;
  bool taken = false;
  for_each_hook_list([&](const HookList& list) {
    for (HookRequest* request = list.first(); request != nullptr && !taken; request = next_of(request))
      taken = !request->withdrawn.load(std::memory_order_relaxed) && request->previous_out == previous_out &&
              strcmp(request->symbol, symbol) != 0;
  });
  return taken;
}

bool request_named(const HookRequest& request, const char* pattern, const char* symbol, void* replacement) {
  return !request.withdrawn.load(std::memory_order_acquire) && request.replacement == replacement &&
         strcmp(request.symbol, symbol) == 0 && strcmp(request.pattern, pattern) == 0;
}

// Unlinks and releases the withdrawn requests of `list`. Under vl_registry_lock (no append
// runs) and vl_pass_lock (no pass walks the list).
void unlink_withdrawn(HookList* list) {
  // The last request kept so far, which becomes the new tail. With A, B, C and B withdrawn, A's
  // link is set to C; with all three withdrawn, head and tail both end null and append starts
  // afresh.
  HookRequest* kept_tail = nullptr;
  HookRequest* request = list->first();
  while (request != nullptr) {
    HookRequest* next = next_of(request);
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

bool request_in_list(const HookList& list, uint64_t serial) {
  for (HookRequest* request = list.first(); request != nullptr; request = next_of(request))
    if (request->serial == serial) return !request->withdrawn.load(std::memory_order_acquire);
  return false;
}

bool group_withdraws_library(const IgnoreList& ignores, const char* path) {
  for (IgnoreRequest* ignore = ignores.first(); ignore != nullptr; ignore = next_of(ignore))
    if (ignore->symbol == nullptr && pattern_matches(&ignore->path_regex, path)) return true;
  return false;
}

bool group_applies(const HookList& hooks, const IgnoreList& ignores, const char* path) {
  if (group_withdraws_library(ignores, path)) return false;
  for (HookRequest* request = hooks.first(); request != nullptr; request = next_of(request)) {
    if (request->withdrawn.load(std::memory_order_acquire)) continue;
    if (!pattern_matches(&request->path_regex, path)) continue;
    if (ignore_verdict(ignores, *request, path) == IgnoreVerdict::kNone) return true;
  }
  return false;
}

}  // namespace

HookList& default_hooks() { return g_default_hooks; }
IgnoreList& default_ignores() { return g_default_ignores; }
HookList& engine_hooks() { return g_engine_hooks; }
const IgnoreList& no_ignores() { return g_no_ignores; }

Group* first_group() { return g_groups.load(std::memory_order_acquire); }

Group* find_group(int32_t number) {
  for (Group* group = first_group(); group != nullptr && group->number <= number; group = next_group(group))
    if (group->number == number) return group;
  return nullptr;
}

// Groups are linked in ascending order, each complete before the release store that links
// it, so a pass walking them meets every group whole; nothing is copied or released.
Group* group_for(int32_t number) {
  if (Group* known = find_group(number)) return known;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) return nullptr;
  // The link to change, so inserting at the head needs no special case. For 4 in 1, 3, 7 it ends
  // as the next field of 3, with `at` on 7.
  std::atomic<Group*>* link = &g_groups;
  Group* at = link->load(std::memory_order_acquire);
  while (at != nullptr && at->number < number) {
    link = &at->next;
    at = link->load(std::memory_order_acquire);
  }
  // Looked for again because another thread may have linked this number between the search without
  // the lock and taking it; two groups with one number would split its requests.
  if (at != nullptr && at->number == number) return at;
  auto* group = new (std::nothrow) Group();
  if (group == nullptr) return nullptr;
  group->number = number;
  group->next.store(at, std::memory_order_relaxed);
  link->store(group, std::memory_order_release);
  return group;
}

uint64_t generation() { return g_generation.load(std::memory_order_acquire); }
void bump_generation() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

// Compiles and copies everything before taking the lock, so a failure leaves the list as it was.
// Registering the same request twice makes two records.
int add_hook(HookList* list, const char* pattern, const char* symbol, void* replacement, void** previous_out,
             PerLibraryPrevious per_library) {
  if (pattern == nullptr || symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  auto* request = new (std::nothrow) HookRequest();
  if (request == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  if (!compile_pattern(&request->path_regex, pattern)) {
    delete request;
    return VL_RESULT_INVALID_ARGUMENT;
  }
  request->symbol = strdup(symbol);
  request->pattern = strdup(pattern);
  if (request->symbol == nullptr || request->pattern == nullptr) {
    free_request(request);
    return VL_RESULT_OUT_OF_MEMORY;
  }
  request->serial = g_serial.fetch_add(1) + 1;
  request->replacement = replacement;
  request->previous_out = previous_out;
  request->per_library = per_library;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) {
    free_request(request);
    return VL_RESULT_FAILED;
  }
  // Checked under the same lock as the append, or two threads could both find the variable free.
  if (variable_taken(previous_out, symbol)) {
    free_request(request);
    return VL_RESULT_CHAIN_LOOP;
  }
  append(list, request);
  return 0;
}

// A null symbol makes the ignore cover the whole library for its group; a named one holds back
// only the requests for that symbol.
int add_ignore(IgnoreList* list, const char* pattern, const char* symbol) {
  if (pattern == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  auto* request = new (std::nothrow) IgnoreRequest();
  if (request == nullptr) return VL_RESULT_OUT_OF_MEMORY;
  if (!compile_pattern(&request->path_regex, pattern)) {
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
  append(list, request);
  return 0;
}

// Passes take the request's layers out; its record is released at once when no pass runs,
// else by a later withdrawal or a clear.
int withdraw_hook(HookList* list, const char* pattern, const char* symbol, void* replacement) {
  if (pattern == nullptr || symbol == nullptr || replacement == nullptr) return VL_RESULT_INVALID_ARGUMENT;
  MutexLock lock(&vl_registry_lock);
  if (!lock.locked()) return VL_RESULT_FAILED;
  HookRequest* found = nullptr;
  // No break at a match: of several equal live requests the newest is withdrawn, and each further
  // one takes its own call.
  for (HookRequest* request = list->first(); request != nullptr; request = next_of(request))
    if (request_named(*request, pattern, symbol, replacement)) found = request;
  if (found == nullptr) return VL_RESULT_SYMBOL_NOT_FOUND;
  found->withdrawn.store(true, std::memory_order_release);
  bump_generation();
  // Only tried: a running pass may be on the very record to be freed, and waiting would hold
  // vl_registry_lock until it ended.
  MutexLock pass(&vl_pass_lock, MutexLock::Try{});
  if (pass.locked()) unlink_withdrawn(list);
  return 0;
}

// False both for a withdrawn request and for one already freed, so a caller can keep a serial
// where a pointer would dangle.
bool registered(uint64_t serial) {
  bool found = false;
  for_each_hook_list([&](const HookList& list) { found = found || request_in_list(list, serial); });
  return found;
}

bool pattern_matches(const regex_t* regex, const char* path) { return regexec(regex, path, 0, nullptr, 0) == 0; }

// The first matching ignore decides. With a symbol ignore ahead of a whole-library one, that
// symbol gets kSymbol and others kWholeGroup; both keep the request out, and the difference tells
// apply_group whether to go on.
IgnoreVerdict ignore_verdict(const IgnoreList& ignores, const HookRequest& request, const char* path) {
  for (IgnoreRequest* ignore = ignores.first(); ignore != nullptr; ignore = next_of(ignore)) {
    if (!pattern_matches(&ignore->path_regex, path)) continue;
    if (ignore->symbol == nullptr) return IgnoreVerdict::kWholeGroup;
    if (strcmp(ignore->symbol, request.symbol) == 0) return IgnoreVerdict::kSymbol;
  }
  return IgnoreVerdict::kNone;
}

// Stops at the first group that applies. An ignore counts only within its own group, so a library
// left out by the default group can still be wanted by group 5 or by the engine.
bool library_wanted(const char* path) {
  if (group_applies(g_default_hooks, g_default_ignores, path)) return true;
  VL_LOGI("'%s' does not match default request group, try other groups.", path);
  for (Group* group = first_group(); group != nullptr; group = next_group(group)) {
    VL_LOGD("loop group: %d", group->number);
    if (group_applies(group->hooks, group->ignores, path)) return true;
    VL_LOGI("'%s' does not match group %d, try other groups.", path, group->number);
  }
  return group_applies(g_engine_hooks, g_no_ignores, path);
}

// Numbered groups and the engine's hooks stay. The generation moves so that decisions made from
// the released requests are not reused.
void release_default_group() {
  release_list(&g_default_hooks);
  release_list(&g_default_ignores);
  bump_generation();
}

}  // namespace vorlap::registry
