#include "dump_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "art_thread_slot.h"
#include "hprof_test_util.h"
#include "jvm.h"

namespace tarvo::testing {
namespace {

constexpr char kDumperClass[] = "com/brennic/tarvo/apm/hprof/dump/ForkJvmHeapDumper";

}  // namespace

std::string ThreadTokenText() {
  std::ostringstream text;
  text << "0x" << std::hex << kThreadToken;
  return text.str();
}

void HeapDumpProcess::Start(const std::map<std::string, std::string>& props,
                            const std::string& art_variant, bool with_loader) {
  props_ = std::make_unique<ScopedBuildProp>(props);
  setenv("TARVO_STANDIN_LOG", dir_.file("runtime.log").c_str(), 1);
  if (with_loader) Preload(HPROF_LIBDL);
  if (!art_variant.empty()) Preload(std::string(HPROF_FIXTURES "/") + art_variant + "/" HPROF_ART_PATH);
  ASSERT_EQ(SetArtThreadSlot(reinterpret_cast<void*>(kThreadToken)), "");
  ASSERT_EQ(jvm_load_library(HPROF_DELIVERABLE), "");
}

bool HeapDumpProcess::NativeInit() {
  JNIEnv* env = jvm_env();
  jclass cls = env->FindClass(kDumperClass);
  EXPECT_NE(cls, nullptr) << take_exception(env);
  jmethodID method = env->GetStaticMethodID(cls, "nativeInit", "()Z");
  jboolean result = env->CallStaticBooleanMethod(cls, method);
  EXPECT_EQ(take_exception(env), "");
  env->DeleteLocalRef(cls);
  return result == JNI_TRUE;
}

bool HeapDumpProcess::ForkDump(const char* path, bool wait) {
  JNIEnv* env = jvm_env();
  jclass cls = env->FindClass(kDumperClass);
  EXPECT_NE(cls, nullptr) << take_exception(env);
  jmethodID method = env->GetStaticMethodID(cls, "forkDump", "(Ljava/lang/String;Z)Z");
  jstring jpath = path ? env->NewStringUTF(path) : nullptr;
  jboolean result = env->CallStaticBooleanMethod(cls, method, jpath, wait ? JNI_TRUE : JNI_FALSE);
  EXPECT_EQ(take_exception(env), "");
  if (jpath) env->DeleteLocalRef(jpath);
  env->DeleteLocalRef(cls);
  return result == JNI_TRUE;
}

RuntimeEvents HeapDumpProcess::Events() const {
  RuntimeEvents events;
  const std::string me = std::to_string(getpid());
  for (const std::string& line : split_lines(read_file(dir_.file("runtime.log")))) {
    // A line is a pid, a space and an event, so "412 SuspendVM" gives "412" and "SuspendVM"; later
    // spaces stay in the event.
    size_t space = line.find(' ');
    std::string pid = line.substr(0, space), event = line.substr(space + 1);
    if (pid == me) {
      events.parent.push_back(event);
      continue;
    }
    events.child.push_back(event);
    pid_t child = atoi(pid.c_str());
    // Compares with the last pid alone, so children whose lines alternate are listed again: A, B,
    // A gives three entries.
    if (events.child_pids.empty() || events.child_pids.back() != child) events.child_pids.push_back(child);
  }
  return events;
}

std::string HprofProblem(const std::string& path) {
  std::string data = read_file(path);
  // The length is given because the text holds a NUL, at which a plain literal would end: 18
  // characters and the NUL make 19.
  const std::string header("JAVA PROFILE 1.0.2\0", 19);
  if (data.compare(0, header.size(), header) != 0) return "no hprof header";
  auto u4 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(data[at + i]);
    return v;
  };
  if (data.size() < header.size() + 12 || u4(header.size()) != 8) return "identifier size is not 8";
  // After the 19 bytes come the 4-byte identifier size and an 8-byte timestamp, so records start
  // at 31. Each has a 9-byte header of tag, time and length; a record of length 0 at 31 leads to
  // 40.
  size_t at = header.size() + 12;
  uint8_t last = 0;
  while (at < data.size()) {
    if (data.size() - at < 9) return "truncated record header";
    last = static_cast<uint8_t>(data[at]);
    uint32_t length = u4(at + 5);
    if (data.size() - at - 9 < length) return "record runs past the end";
    at += 9 + length;
  }
  return last == 0x2c ? "" : "no HEAP DUMP END record";
}

}  // namespace tarvo::testing
