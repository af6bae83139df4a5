// What the crash bridge hands the crash engine libwreckscan-common.so, which lies beside it
// and is loaded at run time. Standard-library objects cross this boundary by pointer, so the
// engine is built against the same C++ standard library as the bridge.
#pragma once

#include <jni.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace wreckscan {

inline constexpr char kEngineFileName[] = "libwreckscan-common.so";
inline constexpr char kHandlerMainSymbol[] = "CrashpadHandlerMain";

// The handler process's environment: "CLASSPATH=...", "LD_LIBRARY_PATH=...",
// "ANDROID_DATA=/data", then the bridge's own directory (ending in "/", or empty).
using handler_env = std::vector<std::string>;

// Start-up record; texts are valid for the life of the process.
struct crash_init_args {
  int32_t pid;
  const char* handler_argument;
  JNIEnv* env;
  const char* class_path;
  const char* library_path;
};
static_assert(offsetof(crash_init_args, handler_argument) == sizeof(void*), "engine reads this layout");
static_assert(offsetof(crash_init_args, library_path) == 4 * sizeof(void*), "engine reads this layout");

using SetJavaVmFn = void (*)(JavaVM*);
using EnvFn = void (*)(JNIEnv*);
// The engine answers in the lowest bit only.
using InstallJavaFn = uint8_t (*)(handler_env*, crash_init_args*);
using InstallLinkerFn = uint8_t (*)(handler_env*, crash_init_args*, std::string* trampoline_path,
                                    std::string* library_path);
using MainType = int32_t (*)(int32_t argc, char** argv);

}  // namespace wreckscan
