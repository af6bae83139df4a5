// Start-up of native crash capture: finding this library's own file, loading the crash
// engine beside it, and the Java VM shared with the report metadata interface.
#pragma once

#include <jni.h>

#include <atomic>
#include <string>

#include "engine_interface.h"

namespace wreckscan {

inline constexpr char kTag[] = "Apm-WreckScan";

// Recorded by JNI_OnLoad: the first VM seen, used for engine loading.
extern std::atomic<JavaVM*> g_java_vm;
// The same VM, published once it has given an environment; read with acquire ordering.
extern std::atomic<JavaVM*> g_api_java_vm;

// API level above 28 (computed once per process).
bool api_above_28();

struct SelfLocation {
  std::string self_path;
  std::string self_dir;  // self_path up to and including its last "/"
};

// Finds the path under which the loader knows this library; false when it cannot.
bool locate_self(SelfLocation* out);

// Opens libwreckscan-common.so beside this library (never closed) and, when this thread
// has a Java environment, hands the engine the VM. Null when the engine cannot be loaded.
void* load_engine();

// The engine's symbol, or null (logged) when missing; null without a message for a null handle.
void* find_engine_symbol(void* engine, const char* name);

// The calling thread's environment, attaching it (detached again at thread exit) if needed.
// `*detach_after` is set when the thread was attached but no thread key could mark it for
// that: the caller then detaches it once its work with the environment is done.
JNIEnv* get_attached_env(bool* detach_after);

// Resolves ApmWreckScan and its methods for the report metadata interface, once, while the
// SDK's class loader is in reach (JNI_OnLoad). Leaves no exception pending; a missing class
// leaves the interface unusable (external_api_initialize gives null).
void bind_report_api(JNIEnv* env);

// Builds the environment list and start-up record's companions and asks the engine to
// install crash handling, the linker way above API level 28, the Java way otherwise.
bool install_crash_handling(crash_init_args* args);

}  // namespace wreckscan
