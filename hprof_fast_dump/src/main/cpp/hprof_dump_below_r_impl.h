// API level 29 and below: the runtime's debugger interface stops and restarts the threads.
#pragma once

#include <atomic>
#include <mutex>

#include "hprof_dump_impl.h"

namespace tarvo::leak_monitor {

class HprofDumpBelowRImpl : public HprofDumpImpl {
 public:
  static HprofDumpBelowRImpl* GetInstance();

  bool Initialize() override;
  bool Suspend() override;
  bool Resume() override;
  void DumpHeap(const char* path, int fd) override;

 private:
  // Set once every symbol is resolved (release), read by every operation (acquire); the
  // mutex makes concurrent first calls of Initialize resolve once.
  std::atomic<bool> init_done_{false};
  std::mutex init_mutex_;
  void (*suspend_vm_fnc_)() = nullptr;
  void (*resume_vm_fnc_)() = nullptr;
  void (*dump_heap_func_)(const char*, int, bool) = nullptr;
};

}  // namespace tarvo::leak_monitor
