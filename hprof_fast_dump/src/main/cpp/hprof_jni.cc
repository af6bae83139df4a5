// Java entry points of com.brennic.tarvo.apm.hprof.dump.ForkJvmHeapDumper, bound by their
// JNI names (the library has no JNI_OnLoad). Neither uses its receiver.
#include <jni.h>
#include <unistd.h>

#include <string>

#include "child_reaper.h"
#include "hprof_dump.h"

using tarvo::leak_monitor::HprofDump;
using tarvo::leak_monitor::ReapInBackground;

extern "C" HPROF_EXPORT jboolean
Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_nativeInit(JNIEnv*, jobject) {
  return HprofDump::GetInstance()->Initialize() ? JNI_TRUE : JNI_FALSE;
}

extern "C" HPROF_EXPORT jboolean Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_forkDump(
    JNIEnv* env, jobject, jstring path, jboolean wait) {
  if (path == nullptr) return JNI_FALSE;
  // The child may make no JNI call and the parent allocates nothing while the runtime is
  // suspended: the path is copied and the Java text released first.
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return JNI_FALSE;
  std::string copy(chars);
  env->ReleaseStringUTFChars(path, chars);

  HprofDump* dump = HprofDump::GetInstance();
  pid_t pid = dump->SuspendAndFork();
  if (pid == 0) {
    dump->DumpHeap(copy.c_str());
    _exit(0);
  }
  if (pid < 1) return JNI_FALSE;
  if (wait == JNI_TRUE) return dump->ResumeAndWait(pid) ? JNI_TRUE : JNI_FALSE;
  bool resumed = dump->Resume();
  // After resuming, so that starting the thread adds nothing to the pause.
  ReapInBackground(pid);
  return resumed ? JNI_TRUE : JNI_FALSE;
}
