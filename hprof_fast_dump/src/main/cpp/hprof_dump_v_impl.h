// API level 35 and up: the runtime's ScopedSuspendAll and GC critical section, wrapped in
// objects of this library; the thread-list lock is held across fork(), and the child ends
// its copy of the suspension itself before dumping.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "art_runtime.h"
#include "hprof_dump_impl.h"

namespace tarvo::leak_monitor {

// Storage for the runtime's art::ScopedSuspendAll, built and torn down by its own functions.
class ScopedSuspendAll {
 public:
  ScopedSuspendAll(const char* cause, bool long_suspend);
  ~ScopedSuspendAll();
  ScopedSuspendAll(const ScopedSuspendAll&) = delete;
  ScopedSuspendAll& operator=(const ScopedSuspendAll&) = delete;

 private:
  alignas(16) unsigned char storage_[64];
};

// Storage for the runtime's art::gc::ScopedGCCriticalSection.
class ScopedGCCriticalSection {
 public:
  ScopedGCCriticalSection(void* self, GcCause cause, CollectorType collector_type);
  ~ScopedGCCriticalSection();
  ScopedGCCriticalSection(const ScopedGCCriticalSection&) = delete;
  ScopedGCCriticalSection& operator=(const ScopedGCCriticalSection&) = delete;

 private:
  alignas(16) unsigned char storage_[64];
};

// Holds the runtime mutex that `lock_variable` points to for the object's lifetime.
class MutexLock {
 public:
  MutexLock(void* self, void** lock_variable);
  ~MutexLock();
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  void* self_;
  void** lock_variable_;
};

class HprofDumpVImpl : public HprofDumpImpl {
 public:
  static HprofDumpVImpl* GetInstance();

  bool Initialize() override;
  bool Suspend() override;
  pid_t Fork() override;
  bool Resume() override;
  void DumpHeap(const char* path, int fd) override;

 private:
  friend class ScopedSuspendAll;
  friend class ScopedGCCriticalSection;
  friend class MutexLock;

  // Set once every symbol is resolved (release), read by every operation (acquire); the
  // mutex makes concurrent first calls of Initialize resolve once.
  std::atomic<bool> init_done_{false};
  std::mutex init_mutex_;
  void (*ssa_constructor_fnc_)(void*, const char*, bool) = nullptr;
  void (*ssa_destructor_fnc_)(void*) = nullptr;
  void (*sgc_constructor_fnc_)(void*, void*, int, int) = nullptr;
  void (*sgc_destructor_fnc_)(void*) = nullptr;
  void** thread_list_lock_ptr_ = nullptr;
  void (*exclusive_lock_fnc_)(void*, void*) = nullptr;
  void (*exclusive_unlock_fnc_)(void*, void*) = nullptr;
  void (*dump_heap_func_)(const char*, int, bool) = nullptr;
  // Non-null exactly between Suspend() and Resume(); destroyed sgc first at exit.
  std::unique_ptr<ScopedSuspendAll> ssa_instance_;
  std::unique_ptr<ScopedGCCriticalSection> sgc_instance_;
};

}  // namespace tarvo::leak_monitor
