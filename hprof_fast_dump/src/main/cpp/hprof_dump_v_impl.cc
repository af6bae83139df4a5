#include "hprof_dump_v_impl.h"

#include <dlfcn.h>
#include <string.h>

#include <new>

#include "hprof_check.h"
#include "tarvo_linker/tarvo_dlfcn.h"

namespace tarvo::leak_monitor {
namespace {

constexpr char kTag[] = "HprofDumpVImpl";

}  // namespace

#define RESOLVE(handle, symbol, field) HPROF_RESOLVE(linker::DlFcn::dlsym_elf, handle, symbol, field)

ScopedSuspendAll::ScopedSuspendAll(const char* cause, bool long_suspend) {
  memset(storage_, 0, sizeof storage_);
  HprofDumpVImpl::GetInstance()->ssa_constructor_fnc_(storage_, cause, long_suspend);
}

ScopedSuspendAll::~ScopedSuspendAll() { HprofDumpVImpl::GetInstance()->ssa_destructor_fnc_(storage_); }

ScopedGCCriticalSection::ScopedGCCriticalSection(void* self, GcCause cause,
                                                 CollectorType collector_type) {
  memset(storage_, 0, sizeof storage_);
  HprofDumpVImpl::GetInstance()->sgc_constructor_fnc_(storage_, self, cause, collector_type);
}

ScopedGCCriticalSection::~ScopedGCCriticalSection() {
  HprofDumpVImpl::GetInstance()->sgc_destructor_fnc_(storage_);
}

MutexLock::MutexLock(void* self, void** lock_variable) : self_(self), lock_variable_(lock_variable) {
  HprofDumpVImpl::GetInstance()->exclusive_lock_fnc_(*lock_variable_, self_);
}

MutexLock::~MutexLock() { HprofDumpVImpl::GetInstance()->exclusive_unlock_fnc_(*lock_variable_, self_); }

HprofDumpVImpl* HprofDumpVImpl::GetInstance() {
  static HprofDumpVImpl instance;
  return &instance;
}

bool HprofDumpVImpl::Initialize() {
  if (init_done_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (init_done_.load(std::memory_order_relaxed)) return true;  // another thread got there first
  // The runtime keeps these symbols out of its dynamic table on these levels: they are read
  // from the library file, its full symbol table or its compressed debug data.
  void* handle = linker::DlFcn::dlopen_elf("libart.so", RTLD_NOW);
  if (!HPROF_CHECK(kTag, "Initialize", handle)) return false;
  bool found =
      RESOLVE(handle, "_ZN3art16ScopedSuspendAllC1EPKcb", ssa_constructor_fnc_) &&
      RESOLVE(handle, "_ZN3art16ScopedSuspendAllD1Ev", ssa_destructor_fnc_) &&
      RESOLVE(handle,
              "_ZN3art2gc23ScopedGCCriticalSectionC1EPNS_6ThreadENS0_7GcCauseENS0_13CollectorTypeE",
              sgc_constructor_fnc_) &&
      RESOLVE(handle, "_ZN3art2gc23ScopedGCCriticalSectionD1Ev", sgc_destructor_fnc_) &&
      RESOLVE(handle, "_ZN3art5Locks17thread_list_lock_E", thread_list_lock_ptr_) &&
      RESOLVE(handle, "_ZN3art5Mutex13ExclusiveLockEPNS_6ThreadE", exclusive_lock_fnc_) &&
      RESOLVE(handle, "_ZN3art5Mutex15ExclusiveUnlockEPNS_6ThreadE", exclusive_unlock_fnc_) &&
      RESOLVE(handle, "_ZN3art5hprof8DumpHeapEPKcib", dump_heap_func_);
  init_done_.store(found, std::memory_order_release);
  linker::DlFcn::dlclose_elf(handle);
  return found;
}

bool HprofDumpVImpl::Suspend() {
  if (!HPROF_CHECK(kTag, "Suspend", init_done_)) return false;
  void* self = CurrentArtThread();
  // reset() stores the new object before it destroys one left from an earlier dump.
  sgc_instance_.reset(new (std::nothrow)
                          ScopedGCCriticalSection(self, kGcCauseHprof, kCollectorTypeHprof));
  if (!sgc_instance_) return false;
  ssa_instance_.reset(new (std::nothrow) ScopedSuspendAll(kTag, true));
  if (!ssa_instance_) {
    sgc_instance_.reset();
    return false;
  }
  return true;
}

pid_t HprofDumpVImpl::Fork() {
  if (!HPROF_CHECK(kTag, "Fork", init_done_)) return -1;
  void* self = CurrentArtThread();
  // No other thread may hold the thread-list lock when the child is created; each process
  // releases its own copy when `lock` goes out of scope.
  MutexLock lock(self, thread_list_lock_ptr_);
  return HprofDumpImpl::Fork();
}

bool HprofDumpVImpl::Resume() {
  if (!HPROF_CHECK(kTag, "Resume", init_done_)) return false;
  ssa_instance_.reset();
  sgc_instance_.reset();
  return true;
}

void HprofDumpVImpl::DumpHeap(const char* path, int fd) {
  if (!HPROF_CHECK(kTag, "DumpHeap", init_done_)) return;
  Resume();  // the child's copy of the runtime must run to write the dump
  dump_heap_func_(path, fd, false);
}

}  // namespace tarvo::leak_monitor
