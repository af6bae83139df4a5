#include "hprof_dump_below_r_impl.h"

#include <dlfcn.h>

#include "hprof_check.h"
#include "tarvo_linker/tarvo_dlfcn.h"

namespace tarvo::leak_monitor {
namespace {

constexpr char kTag[] = "HprofDumpBelowRImpl";

}  // namespace

#define RESOLVE(handle, symbol, field) HPROF_RESOLVE(linker::DlFcn::dlsym, handle, symbol, field)

HprofDumpBelowRImpl* HprofDumpBelowRImpl::GetInstance() {
  static HprofDumpBelowRImpl instance;
  return &instance;
}

bool HprofDumpBelowRImpl::Initialize() {
  if (init_done_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> lock(init_mutex_);
  if (init_done_.load(std::memory_order_relaxed)) return true;  // another thread got there first
  void* handle = linker::DlFcn::dlopen("libart.so", RTLD_NOW);
  // init_done_ stays false here, so a later call tries the whole lookup again.
  if (!HPROF_CHECK(kTag, "Initialize", handle)) return false;
  // Looked up in order; the first missing one is reported and the rest are not tried.
  bool found = RESOLVE(handle, "_ZN3art3Dbg9SuspendVMEv", suspend_vm_fnc_) &&
               RESOLVE(handle, "_ZN3art3Dbg8ResumeVMEv", resume_vm_fnc_) &&
               RESOLVE(handle, "_ZN3art5hprof8DumpHeapEPKcib", dump_heap_func_);
  // Stored after the pointers, so a thread that reads true also sees all three of them.
  init_done_.store(found, std::memory_order_release);
  linker::DlFcn::dlclose(handle);
  return found;
}

bool HprofDumpBelowRImpl::Suspend() {
  if (!HPROF_CHECK(kTag, "Suspend", init_done_)) return false;
  suspend_vm_fnc_();
  return true;
}

bool HprofDumpBelowRImpl::Resume() {
  if (!HPROF_CHECK(kTag, "Resume", init_done_)) return false;
  resume_vm_fnc_();
  return true;
}

void HprofDumpBelowRImpl::DumpHeap(const char* path, int fd) {
  if (!HPROF_CHECK(kTag, "DumpHeap", init_done_)) return;
  dump_heap_func_(path, fd, false);
}

}  // namespace tarvo::leak_monitor
