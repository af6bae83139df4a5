#include "hprof_dump_below_v_impl.h"

#include <dlfcn.h>
#include <string.h>

#include <new>

#include "art_runtime.h"
#include "hprof_check.h"
#include "tarvo_linker/tarvo_dlfcn.h"

namespace tarvo::leak_monitor {
namespace {

constexpr char kTag[] = "HprofDumpBelowVImpl";

}  // namespace

#define RESOLVE(handle, symbol, field) HPROF_RESOLVE(linker::DlFcn::dlsym, handle, symbol, field)

HprofDumpBelowVImpl* HprofDumpBelowVImpl::GetInstance() {
  static HprofDumpBelowVImpl instance;
  return &instance;
}

bool HprofDumpBelowVImpl::Initialize() {
  if (init_done_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (init_done_.load(std::memory_order_relaxed)) return true;  // another thread got there first
  void* handle = linker::DlFcn::dlopen("libart.so", RTLD_NOW);
  if (!HPROF_CHECK(kTag, "Initialize", handle)) return false;
  // A retry after a failed lookup replaces both buffers; nothing lives in them yet, since Suspend
  // refuses to run until init_done_ is true. A failed allocation gives null and stops the lookups
  // before the first one, without a CHECK line.
  ssa_instance_.reset(new (std::nothrow) unsigned char[kRuntimeObjectSize]());
  sgc_instance_.reset(new (std::nothrow) unsigned char[kRuntimeObjectSize]());
  bool found =
      ssa_instance_ && sgc_instance_ &&
      RESOLVE(handle, "_ZN3art16ScopedSuspendAllC1EPKcb", ssa_constructor_fnc_) &&
      RESOLVE(handle, "_ZN3art16ScopedSuspendAllD1Ev", ssa_destructor_fnc_) &&
      RESOLVE(handle,
              "_ZN3art2gc23ScopedGCCriticalSectionC1EPNS_6ThreadENS0_7GcCauseENS0_13CollectorTypeE",
              sgc_constructor_fnc_) &&
      RESOLVE(handle, "_ZN3art2gc23ScopedGCCriticalSectionD1Ev", sgc_destructor_fnc_) &&
      RESOLVE(handle, "_ZN3art5Locks13mutator_lock_E", mutator_lock_ptr_) &&
      RESOLVE(handle, "_ZN3art17ReaderWriterMutex13ExclusiveLockEPNS_6ThreadE", exclusive_lock_fnc_) &&
      RESOLVE(handle, "_ZN3art17ReaderWriterMutex15ExclusiveUnlockEPNS_6ThreadE",
              exclusive_unlock_fnc_) &&
      RESOLVE(handle, "_ZN3art5hprof8DumpHeapEPKcib", dump_heap_func_);
  init_done_.store(found, std::memory_order_release);
  linker::DlFcn::dlclose(handle);
  return found;
}

bool HprofDumpBelowVImpl::Suspend() {
  if (!HPROF_CHECK(kTag, "Suspend", init_done_)) return false;
  void* self = CurrentArtThread();
  // Every dump reuses the same two buffers, so the bytes of earlier objects are cleared before the
  // constructors run.
  memset(sgc_instance_.get(), 0, kRuntimeObjectSize);
  memset(ssa_instance_.get(), 0, kRuntimeObjectSize);
  sgc_constructor_fnc_(sgc_instance_.get(), self, kGcCauseHprof, kCollectorTypeHprof);
  ssa_constructor_fnc_(ssa_instance_.get(), kTag, true);
  // Suspending all threads leaves the mutator lock held exclusively by this thread; the
  // child must start with it free, so it is handed back until Resume().
  exclusive_unlock_fnc_(*mutator_lock_ptr_, self);
  // The critical section ends here, which leaves Resume only the suspend-all object to destroy.
  sgc_destructor_fnc_(sgc_instance_.get());
  suspended_ = true;
  return true;
}

bool HprofDumpBelowVImpl::Resume() {
  if (!HPROF_CHECK(kTag, "Resume", init_done_)) return false;
  // A second call in a row must not take the lock and run the destructor again.
  if (!suspended_) return true;
  void* self = CurrentArtThread();
  // The destructor releases the mutator lock, so this thread must hold it again first.
  exclusive_lock_fnc_(*mutator_lock_ptr_, self);
  ssa_destructor_fnc_(ssa_instance_.get());
  suspended_ = false;
  return true;
}

void HprofDumpBelowVImpl::DumpHeap(const char* path, int fd) {
  if (!HPROF_CHECK(kTag, "DumpHeap", init_done_)) return;
  dump_heap_func_(path, fd, false);
}

}  // namespace tarvo::leak_monitor
