// A process that hosts a real JVM, the stand-in runtime (and loader library) of fixtures/, and
// libtarvo-hprof-dump loaded through System.load, driven through ForkJvmHeapDumper's natives.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvo::testing {

// The thread object the tests put where the runtime keeps it.
constexpr uintptr_t kThreadToken = 0x7e57ab1e0;
std::string ThreadTokenText();  // as the stand-in logs it: "0x7e57ab1e0"

struct RuntimeEvents {
  std::vector<std::string> parent;
  std::vector<std::string> child;
  std::vector<pid_t> child_pids;
};

class HeapDumpProcess : public ::testing::Test {
 protected:
  // `props` as the build.prop; `art_variant` one of fixtures/' stand-in runtimes (empty: none);
  // the stand-in loader library is loaded too when `with_loader` is set.
  void Start(const std::map<std::string, std::string>& props, const std::string& art_variant,
             bool with_loader);
  bool NativeInit();
  bool ForkDump(const char* path, bool wait);
  RuntimeEvents Events() const;
  std::string HprofPath() const { return dir_.file("heap.hprof"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedBuildProp> props_;
};

// Whether `path` holds a well-formed hprof file: header, identifier size 8, and records that
// end exactly at the end of the file with a HEAP DUMP END. Empty text when it does.
std::string HprofProblem(const std::string& path);

}  // namespace tarvo::testing
