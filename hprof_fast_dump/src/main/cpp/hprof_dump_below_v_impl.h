// API levels 30 to 34: the runtime's ScopedSuspendAll and GC critical section, built in
// storage this class reserves; the mutator lock is handed back for the time of the fork.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "hprof_dump_impl.h"

namespace tarvo::leak_monitor {

class HprofDumpBelowVImpl : public HprofDumpImpl {
 public:
  static HprofDumpBelowVImpl* GetInstance();

  bool Initialize() override;
  bool Suspend() override;
  bool Resume() override;
  void DumpHeap(const char* path, int fd) override;

 private:
  static constexpr size_t kRuntimeObjectSize = 64;

  // Set once every symbol is resolved (release), read by every operation (acquire); the
  // mutex makes concurrent first calls of Initialize resolve once.
  std::atomic<bool> init_done_{false};
  std::mutex init_mutex_;
  void (*ssa_constructor_fnc_)(void*, const char*, bool) = nullptr;
  void (*ssa_destructor_fnc_)(void*) = nullptr;
  void (*sgc_constructor_fnc_)(void*, void*, int, int) = nullptr;
  void (*sgc_destructor_fnc_)(void*) = nullptr;
  void** mutator_lock_ptr_ = nullptr;
  void (*exclusive_lock_fnc_)(void*, void*) = nullptr;
  void (*exclusive_unlock_fnc_)(void*, void*) = nullptr;
  void (*dump_heap_func_)(const char*, int, bool) = nullptr;
  std::unique_ptr<unsigned char[]> ssa_instance_;
  std::unique_ptr<unsigned char[]> sgc_instance_;
  // Whether ssa_instance_ holds a live ScopedSuspendAll, so that Resume() never destroys
  // an object that was not constructed.
  bool suspended_ = false;
};

}  // namespace tarvo::leak_monitor
