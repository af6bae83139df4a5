#include "hprof_dump.h"

#include "android_api.h"
#include "hprof_dump_impl.h"

namespace tarvo::leak_monitor {

HprofDump* HprofDump::GetInstance() {
  static HprofDump instance;
  return &instance;
}

// An unreadable level arrives as -1 and selects the strategy for 29 and below.
HprofDump::HprofDump() : impl_(HprofDumpImpl::GetInstance(ReadApiLevel())) {}

bool HprofDump::Initialize() { return impl_->Initialize(); }

pid_t HprofDump::SuspendAndFork() { return impl_->SuspendAndFork(); }

bool HprofDump::Resume() { return impl_->Resume(); }

bool HprofDump::ResumeAndWait(pid_t pid, int* exit_code) { return impl_->ResumeAndWait(pid, exit_code); }

void HprofDump::DumpHeap(const char* path) { impl_->DumpHeap(path, -1); }

void HprofDump::DumpHeap(const char* path, int fd) { impl_->DumpHeap(path, fd); }

}  // namespace tarvo::leak_monitor
