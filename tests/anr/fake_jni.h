// A stand-in Java VM for native tests of the ANR library: enough of the invocation and
// native interfaces for JNI_OnLoad, the natives and the two callbacks, with every call that
// matters recorded. A jstring is the address of a C string.
#pragma once

#include <jni.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace anr_test {

struct StaticCall {
  jmethodID method;
  pid_t tid;
};

struct RegisteredNative {
  std::string name;
  std::string signature;
  void* function;
};

class FakeJni {
 public:
  static FakeJni& instance();

  JavaVM* vm() { return &vm_; }
  JNIEnv* env() { return &env_; }
  static jstring text(const char* chars) { return reinterpret_cast<jstring>(const_cast<char*>(chars)); }

  // The calling thread counts as a Java thread (GetEnv succeeds) from now on.
  static void attachCallingThread();
  static bool callingThreadAttached();

  // What the VM offers; set before JNI_OnLoad.
  bool get_env_fails = false;
  bool class_found = true;
  bool has_signal_callback = true;
  bool has_dumped_callback = true;
  bool has_failed_callback = true;
  jint register_result = JNI_OK;
  bool attach_fails = false;
  // Set once the VM is gone, as after DestroyJavaVM: any later use of it ends the process with
  // kUsedAfterDestroy, where a real runtime would crash on freed memory.
  std::atomic<bool> destroyed{false};
  static constexpr int kUsedAfterDestroy = 86;

  // What the library did.
  std::atomic<int> attaches{0};
  std::atomic<int> detaches{0};
  std::atomic<int> pending_exceptions{0};
  std::vector<RegisteredNative> natives;
  int register_calls = 0;
  std::vector<StaticCall> calls();
  // Runs inside every static call, on the calling thread.
  std::function<void(jmethodID)> on_call;

  void* native(const std::string& name) const;

  static jmethodID signalMethodId();
  static jmethodID dumpedMethodId();
  static jmethodID failedMethodId();
  // The text of each onAnrTraceFailed(String) call, in order.
  std::vector<std::string> failures();
  static jclass anrClass();

  // Used by the interface tables.
  void recordCall(jmethodID method);
  void recordFailure(const char* reason);
  std::mutex lock;
  std::vector<StaticCall> calls_;
  std::vector<std::string> failures_;

 private:
  FakeJni();
  JavaVM vm_;
  JNIEnv env_;
};

}  // namespace anr_test
