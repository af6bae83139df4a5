// Java access shared by the ANR library: a JNIEnv for any thread, the cached Java class and
// callback IDs, the ANR trace path, and the two callbacks into ApmNativeAnr.
#pragma once

#include <jni.h>

#include <string>

#include "support.h"

class APM_ANR_EXPORT JniInvocation {
 public:
  static void init(JavaVM* vm);
  // The VM, or null once it is gone (after DestroyJavaVM): from then on nothing touches it.
  static JavaVM* getJavaVM();
  // The calling thread's environment, attaching the thread (and detaching it again when it
  // ends) if the VM does not know it yet; null when that fails.
  static JNIEnv* getEnv();
  // Attaches the calling thread as a daemon (it then never holds the VM open at exit);
  // true when this call attached it, which the thread undoes with detachCurrentThread().
  static bool attachCurrentThreadAsDaemon();
  static void detachCurrentThread();
};

// Calls ApmNativeAnr.onANRSignal() / onAnrTraceDumped(); false when no environment could be
// had or the class lacks the method.
extern "C" APM_ANR_EXPORT bool anrDumpCallback();
extern "C" APM_ANR_EXPORT bool printTraceCallback();

namespace ApmAnr {

inline constexpr char kTag[] = "Apm-WreckScan";
// The names of the library's threads (at most 15 characters), as the runtime's report shows
// them: the worker, the thread of one Java call, the thread of one hook-engine pass.
inline constexpr char kWorkerThreadName[] = "Apm-AnrWorker";
inline constexpr char kJavaCallThreadName[] = "Apm-AnrJava";
inline constexpr char kPassThreadName[] = "Apm-AnrHooks";
inline constexpr char kApmNativeAnrClass[] = "com/brennic/tarvo/apm/crash/anr/ApmNativeAnr";

// Filled by JNI_OnLoad, read by the callbacks.
extern jclass sApmNativeAnrClass;
extern jmethodID sOnAnrSignalId;
extern jmethodID sOnAnrTraceDumpedId;
// onAnrTraceFailed(String); null for a class without it.
extern jmethodID sOnAnrTraceFailedId;

// The file that captured traces go to (empty: none). Written by the natives on a Java
// thread and read by the runtime's trace-writing thread, hence the copy-out accessors.
void setAnrTracePathText(const char* path);
std::string anrTracePathText();

// Calls the static void method `name` of ApmNativeAnr on the calling thread and clears what
// it throws; false when skipped. A thread attached for the call without a detach marker is
// detached again before this returns.
bool callStaticCallback(jmethodID method, const char* name);
// The same for a static void method taking one String, given `text`.
bool callStaticCallbackWithText(jmethodID method, const char* name, const char* text);

}  // namespace ApmAnr
