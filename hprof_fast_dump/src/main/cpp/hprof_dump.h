// The heap dump's facade: one process-wide object that picks the runtime strategy for the
// device's API level and forwards every step of a dump to it.
#pragma once

#include <sys/types.h>

#define HPROF_EXPORT __attribute__((visibility("default")))

namespace tarvo::leak_monitor {

class HprofDumpImpl;

class HPROF_EXPORT HprofDump {
 public:
  static HprofDump* GetInstance();

  HprofDump();
  bool Initialize();
  pid_t SuspendAndFork();
  bool Resume();
  bool ResumeAndWait(pid_t pid, int* exit_code = nullptr);
  void DumpHeap(const char* path);
  // The runtime writes the dump into `fd`; `path` names it in the runtime's messages.
  void DumpHeap(const char* path, int fd);

 private:
  HprofDumpImpl* impl_;  // a strategy singleton; never freed
};

}  // namespace tarvo::leak_monitor
