// An app process for the crash bridge: a real JVM, an API level, the stand-in engine's
// journal, and one of the app library folders built beside the tests.
#pragma once

#include <jni.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jvm.h"
#include "test_support.h"

namespace tarvo::testing {

class CrashAppTest : public ::testing::Test {
 protected:
  CrashAppTest();
  ~CrashAppTest() override;

  // The folder of app `name` ("full", "no-engine", ...), ending in "/".
  static std::string app(const std::string& name);
  // Sets the API level (0: no level at all) before anything reads it.
  void set_api_level(int level);
  // Loads a library through System.load; fails the test if Java reports an error.
  void load(const std::string& path);
  // What the stand-in engine received, one line per call.
  std::vector<std::string> journal() const;
  // Text a pointer the way the stand-in engine records it.
  static std::string pointer(const void* p);

  JNIEnv* env_;
  TempDir tmp_;
  std::unique_ptr<ScopedBuildProp> props_;
  StderrCapture log_;
};

}  // namespace tarvo::testing
