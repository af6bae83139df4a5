// Java entry points of com.brennic.tarvo.apm.hprof.dump.ForkJvmHeapDumper, bound by their
// JNI names (the library has no JNI_OnLoad). None uses its receiver.
#include <jni.h>
#include <unistd.h>

#include <string>

#include "child_reaper.h"
#include "compressed_dump.h"
#include "hprof_dump.h"

using tarvo::leak_monitor::CompressedDumpResult;
using tarvo::leak_monitor::HprofDump;
using tarvo::leak_monitor::ReapInBackground;
using tarvo::leak_monitor::WriteCompressedDump;

namespace {

// The child may make no JNI call and the parent allocates nothing while the runtime is
// suspended: the path is copied and the Java text released first.
bool CopyPath(JNIEnv* env, jstring path, std::string& copy) {
  if (path == nullptr) return false;
  const char* chars = env->GetStringUTFChars(path, nullptr);
  if (chars == nullptr) return false;
  copy = chars;
  env->ReleaseStringUTFChars(path, chars);
  return true;
}

// Forks a child that runs `dump(path)` and exits with what it returns; then resumes and, with
// `wait`, waits for it. `exit_code_counts`: the result is the child's exit code being 0, not
// only its ending normally.
template <typename Dump>
jboolean ForkAndDump(const std::string& path, jboolean wait, bool exit_code_counts, Dump dump) {
  HprofDump* heap = HprofDump::GetInstance();
  pid_t pid = heap->SuspendAndFork();
  if (pid == 0) _exit(dump(heap, path.c_str()));
  if (pid < 1) return JNI_FALSE;
  if (wait == JNI_TRUE) {
    int exit_code = -1;
    bool ended = heap->ResumeAndWait(pid, &exit_code);
    return ended && (!exit_code_counts || exit_code == 0) ? JNI_TRUE : JNI_FALSE;
  }
  bool resumed = heap->Resume();
  // After resuming, so that starting the thread adds nothing to the pause.
  ReapInBackground(pid);
  return resumed ? JNI_TRUE : JNI_FALSE;
}

void WriteStream(void* heap, const char* name, int fd) { static_cast<HprofDump*>(heap)->DumpHeap(name, fd); }

}  // namespace

extern "C" HPROF_EXPORT jboolean
Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_nativeInit(JNIEnv*, jobject) {
  return HprofDump::GetInstance()->Initialize() ? JNI_TRUE : JNI_FALSE;
}

extern "C" HPROF_EXPORT jboolean Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_forkDump(
    JNIEnv* env, jobject, jstring path, jboolean wait) {
  std::string copy;
  if (!CopyPath(env, path, copy)) return JNI_FALSE;
  // The child always exits with 0, whatever the runtime made of the dump.
  return ForkAndDump(copy, wait, false, [](HprofDump* heap, const char* file) {
    heap->DumpHeap(file);
    return 0;
  });
}

extern "C" HPROF_EXPORT jboolean Java_com_brennic_tarvo_apm_hprof_dump_ForkJvmHeapDumper_forkDumpCompressed(
    JNIEnv* env, jobject, jstring path, jboolean trim, jboolean wait) {
  std::string copy;
  if (!CopyPath(env, path, copy)) return JNI_FALSE;
  bool trimmed = trim == JNI_TRUE;
  // Exit code 0 when a whole dump was written (trimmed, or untrimmed after a stream the
  // trimmer could not parse), 1 when no file was left.
  return ForkAndDump(copy, wait, true, [trimmed](HprofDump* heap, const char* file) {
    return WriteCompressedDump(file, trimmed, WriteStream, heap) == CompressedDumpResult::kFailed ? 1 : 0;
  });
}
