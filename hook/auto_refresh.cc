// Automatic refresh: the engine hooks the loader's entry points in the imports of every
// library (libraries loaded later included), and each successful load through them runs a
// pass on the loading thread before the load returns to its caller.
//
// The loader looks at its caller's address: Android chooses the linker namespace by it,
// glibc the caller's search paths and $ORIGIN. On Android the replacements hand the caller's
// address to the loader's caller-aware entry points; glibc has none, so there the load is
// made as if from this library.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>

#include "engine.h"
#include "export.h"
#include "vorlap/vorlap.h"

#ifdef __ANDROID__
#include <android/dlext.h>
#endif

namespace {

using dlopen_fn = void* (*)(const char*, int);

// What each library's slot held before the engine's layer (the loader's entry, or a layer
// applied below it), per library: a library's loads must go through that library's own
// layers only. Passes write (one at a time, under vl_pass_lock) while any thread that loads
// reads, so each record is a sequence lock over atomic fields: a reader retries while a
// write is under way and never blocks.
class CallerTable {
 public:
  static constexpr size_t kRecords = 1024;

  // A null `previous` forgets the library at `start`.
  void record(uintptr_t start, uintptr_t end, void* previous) {
    size_t used = used_.load(std::memory_order_relaxed);
    Record* free_record = nullptr;
    for (size_t i = 0; i < used; i++) {
      Record& r = records_[i];
      uintptr_t at = r.start.load(std::memory_order_relaxed);
      if (at == start && start != 0) return write(&r, previous != nullptr ? start : 0, end, previous);
      if (at == 0 && free_record == nullptr) free_record = &r;
    }
    if (previous == nullptr || start == 0) return;
    if (free_record == nullptr) {
      if (used == kRecords) return;  // the caller's loads then go to the loader itself
      free_record = &records_[used];
      used_.store(used + 1, std::memory_order_release);
    }
    write(free_record, start, end, previous);
  }

  // The previous value of the library whose image holds `caller`; null when none is known.
  void* previous_for(uintptr_t caller) const {
    size_t used = used_.load(std::memory_order_acquire);
    for (size_t i = 0; i < used; i++) {
      const Record& r = records_[i];
      for (;;) {
        uint32_t before = r.sequence.load(std::memory_order_acquire);
        if ((before & 1) != 0) continue;
        uintptr_t start = r.start.load(std::memory_order_relaxed);
        uintptr_t end = r.end.load(std::memory_order_relaxed);
        void* previous = r.previous.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (r.sequence.load(std::memory_order_relaxed) != before) continue;
        if (start != 0 && caller >= start && caller < end) return previous;
        break;
      }
    }
    return nullptr;
  }

 private:
  struct Record {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uintptr_t> start{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<void*> previous{nullptr};
  };

  static void write(Record* r, uintptr_t start, uintptr_t end, void* previous) {
    uint32_t sequence = r->sequence.load(std::memory_order_relaxed);
    r->sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    r->start.store(start, std::memory_order_relaxed);
    r->end.store(end, std::memory_order_relaxed);
    r->previous.store(previous, std::memory_order_relaxed);
    r->sequence.store(sequence + 2, std::memory_order_release);
  }

  Record records_[kRecords];
  std::atomic<size_t> used_{0};
};

CallerTable previous_dlopen;
#ifdef __ANDROID__
using android_dlopen_ext_fn = void* (*)(const char*, int, const android_dlextinfo*);
CallerTable previous_android_dlopen_ext;
#else
using dlmopen_fn = void* (*)(Lmid_t, const char*, int);
CallerTable previous_dlmopen;
#endif

void record_dlopen(uintptr_t start, uintptr_t end, void* previous) { previous_dlopen.record(start, end, previous); }
#ifdef __ANDROID__
void record_android_dlopen_ext(uintptr_t start, uintptr_t end, void* previous) {
  previous_android_dlopen_ext.record(start, end, previous);
}
#else
void record_dlmopen(uintptr_t start, uintptr_t end, void* previous) { previous_dlmopen.record(start, end, previous); }
#endif

uintptr_t address_of(const void* caller) { return reinterpret_cast<uintptr_t>(caller); }

std::atomic<bool> auto_refresh_on{false};

// Loads made by replacements of this thread that have not returned yet: a load from a
// constructor run by an outer one is left to the outer one's pass.
thread_local int loads_under_way = 0;

struct LoadScope {
  LoadScope() { loads_under_way++; }
  ~LoadScope() { loads_under_way--; }
  bool outermost() const { return loads_under_way == 1; }
};

void* after_load(void* handle, const LoadScope& scope) {
  if (handle != nullptr && scope.outermost() && auto_refresh_on.load(std::memory_order_acquire))
    vorlap::engine::refresh_after_load();
  return handle;
}

template <typename Fn>
Fn previous_or(void* previous, Fn fallback) {
  return previous != nullptr ? reinterpret_cast<Fn>(previous) : fallback;
}

#ifdef __ANDROID__
// The loader's caller-aware entry points (Android 8 and later), found once.
using loader_dlopen_fn = void* (*)(const char*, int, const void*);
using loader_dlopen_ext_fn = void* (*)(const char*, int, const android_dlextinfo*, const void*);

struct LoaderEntries {
  loader_dlopen_fn dlopen;
  loader_dlopen_ext_fn dlopen_ext;
};

const LoaderEntries& loader_entries() {
  static const LoaderEntries entries = {
      reinterpret_cast<loader_dlopen_fn>(dlsym(RTLD_DEFAULT, "__loader_dlopen")),
      reinterpret_cast<loader_dlopen_ext_fn>(dlsym(RTLD_DEFAULT, "__loader_android_dlopen_ext"))};
  return entries;
}

// The caller-aware entry applies only when the slot held the loader's own function: a layer
// below this one gets the call as it was made.
bool slot_held_the_loader(void* previous, void* loader_function) {
  return previous == nullptr || previous == loader_function;
}

__attribute__((noinline)) void* vl_auto_dlopen(const char* filename, int flags) {
  const void* caller = __builtin_return_address(0);
  LoadScope scope;
  void* previous = previous_dlopen.previous_for(address_of(caller));
  const LoaderEntries& loader = loader_entries();
  if (loader.dlopen != nullptr && slot_held_the_loader(previous, reinterpret_cast<void*>(&dlopen)))
    return after_load(loader.dlopen(filename, flags, caller), scope);
  return after_load(previous_or<dlopen_fn>(previous, &dlopen)(filename, flags), scope);
}

__attribute__((noinline)) void* vl_auto_android_dlopen_ext(const char* filename, int flags,
                                                           const android_dlextinfo* info) {
  const void* caller = __builtin_return_address(0);
  LoadScope scope;
  void* previous = previous_android_dlopen_ext.previous_for(address_of(caller));
  const LoaderEntries& loader = loader_entries();
  if (loader.dlopen_ext != nullptr && slot_held_the_loader(previous, reinterpret_cast<void*>(&android_dlopen_ext)))
    return after_load(loader.dlopen_ext(filename, flags, info, caller), scope);
  return after_load(previous_or<android_dlopen_ext_fn>(previous, &android_dlopen_ext)(filename, flags, info), scope);
}
#else
__attribute__((noinline)) void* vl_auto_dlopen(const char* filename, int flags) {
  void* previous = previous_dlopen.previous_for(address_of(__builtin_return_address(0)));
  LoadScope scope;
  return after_load(previous_or<dlopen_fn>(previous, &dlopen)(filename, flags), scope);
}

__attribute__((noinline)) void* vl_auto_dlmopen(Lmid_t namespace_id, const char* filename, int flags) {
  void* previous = previous_dlmopen.previous_for(address_of(__builtin_return_address(0)));
  LoadScope scope;
  return after_load(previous_or<dlmopen_fn>(previous, &dlmopen)(namespace_id, filename, flags), scope);
}
#endif

struct LoaderHook {
  const char* symbol;
  void* replacement;
  vorlap::registry::PerLibraryPrevious per_library;
};

const LoaderHook kLoaderHooks[] = {
    {"dlopen", reinterpret_cast<void*>(&vl_auto_dlopen), record_dlopen},
#ifdef __ANDROID__
    {"android_dlopen_ext", reinterpret_cast<void*>(&vl_auto_android_dlopen_ext), record_android_dlopen_ext},
#else
    {"dlmopen", reinterpret_cast<void*>(&vl_auto_dlmopen), record_dlmopen},
#endif
};

pthread_mutex_t auto_refresh_lock = PTHREAD_MUTEX_INITIALIZER;
bool hooks_registered = false;  // under auto_refresh_lock

int register_loader_hooks() {
  size_t added = 0;
  for (const LoaderHook& hook : kLoaderHooks) {
    int result = vorlap::engine::add_loader_hook(hook.symbol, hook.replacement, hook.per_library);
    if (result != 0) {
      while (added-- > 0) vorlap::engine::withdraw_loader_hook(kLoaderHooks[added].symbol, kLoaderHooks[added].replacement);
      return result;
    }
    added++;
  }
  return 0;
}

void withdraw_loader_hooks() {
  for (const LoaderHook& hook : kLoaderHooks) vorlap::engine::withdraw_loader_hook(hook.symbol, hook.replacement);
}

}  // namespace

void vorlap::engine::auto_refresh_fork_prepare() { pthread_mutex_lock(&auto_refresh_lock); }
void vorlap::engine::auto_refresh_fork_after() { pthread_mutex_unlock(&auto_refresh_lock); }

// On: the loader hooks are registered and a pass puts them into the libraries loaded so far
// (the worker's pass when the calling thread holds a block). Off: loads stop running passes
// at once; the hooks are taken out by that pass.
VL_EXPORT int vorlap_set_auto_refresh(int on) {
  {
    if (pthread_mutex_lock(&auto_refresh_lock) != 0) return VL_RESULT_FAILED;
    int result = 0;
    if (on != 0 && !hooks_registered) {
      result = register_loader_hooks();
      hooks_registered = result == 0;
    } else if (on == 0 && hooks_registered) {
      withdraw_loader_hooks();
      hooks_registered = false;
    }
    auto_refresh_on.store(on != 0 && hooks_registered, std::memory_order_release);
    pthread_mutex_unlock(&auto_refresh_lock);
    if (result != 0) return result;
  }
  return vorlap::engine::refresh_after_load();
}
