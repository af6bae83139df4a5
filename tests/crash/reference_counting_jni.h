// A stand-in Java VM for the crash bridge's reference and thread handling: enough of the invocation and
// native interfaces for libwreckscan's JNI_OnLoad and external_api_*, and for crashpadMain,
// counting the local and global references the bridge holds. A string array is a
// std::vector<std::string>; its elements are the strings themselves.
#pragma once

#include <jni.h>

#include <atomic>
#include <string>
#include <vector>

namespace crash_test {

class ReferenceCountingJni {
 public:
  static ReferenceCountingJni& instance();

  JavaVM* vm() { return &vm_; }
  JNIEnv* env() { return &env_; }
  static jobjectArray array(std::vector<std::string>* items) { return reinterpret_cast<jobjectArray>(items); }

  // The calling thread counts as a Java thread (GetEnv succeeds) from now on.
  static void attach_calling_thread();
  static bool calling_thread_attached();
  std::atomic<int> attaches{0};
  std::atomic<int> detaches{0};

  // References the bridge holds now, and the most local ones it held at once.
  int live_globals = 0;
  int live_locals = 0;
  int peak_locals = 0;
  int instance_calls = 0;
  // What the Java side received through the report methods, one line per call.
  std::vector<std::string> received;

  void add_local() {
    live_locals++;
    if (live_locals > peak_locals) peak_locals = live_locals;
  }

 private:
  ReferenceCountingJni();
  JavaVM vm_;
  JNIEnv env_;
};

}  // namespace crash_test
