#include "crash_fixture.h"

#include <stdio.h>
#include <stdlib.h>

namespace tarvo::testing {

CrashAppTest::CrashAppTest() : env_(jvm_env()) {
  setenv("STANDIN_ENGINE_JOURNAL", tmp_.file("journal").c_str(), 1);
}

CrashAppTest::~CrashAppTest() { unsetenv("STANDIN_ENGINE_JOURNAL"); }

std::string CrashAppTest::app(const std::string& name) { return std::string(CRASH_APPS) + "/" + name + "/"; }

void CrashAppTest::set_api_level(int level) {
  // Level 0 passes an empty property map, so that no level is set.
  props_ = std::make_unique<ScopedBuildProp>(level ? api_level(level) : std::map<std::string, std::string>{});
}

void CrashAppTest::load(const std::string& path) { ASSERT_EQ(jvm_load_library(path), "") << path; }

std::vector<std::string> CrashAppTest::journal() const { return split_lines(read_file(tmp_.file("journal"))); }

std::string CrashAppTest::pointer(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace tarvo::testing
