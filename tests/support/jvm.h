// The real JVM that JNI contracts are tested against: one per test process, created on
// first use with the SDK classes and the test helpers on its class path.
#pragma once

#include <jni.h>

#include <string>
#include <vector>

namespace tarvo::testing {

// Options added to the JVM's own (class path, -Xrs) when it is created. Call before first use.
void add_jvm_option(const std::string& option);

// The process's VM, created on first use; aborts the test program if it cannot start.
JavaVM* jvm();

// The calling thread's environment; attaches the thread when the VM does not know it yet.
JNIEnv* jvm_env();

// Loads a native library through System.load from Java code, so that JNI_OnLoad runs with
// the SDK's class loader as on Android. Returns an empty text, or the Java error's description.
std::string jvm_load_library(const std::string& path);

// Clears a pending Java exception and returns its description (empty when none was pending).
std::string take_exception(JNIEnv* env);

// A java.lang.String[] of `items`; a null entry of `nulls_at` puts a Java null at that index.
jobjectArray new_string_array(JNIEnv* env, const std::vector<std::string>& items,
                              const std::vector<size_t>& nulls_at = {});

// The UTF-8 text of a Java string (empty for null).
std::string to_string(JNIEnv* env, jstring text);

// Calls a static method that returns a String, for reading state that the Java layer recorded.
std::string call_static_string(JNIEnv* env, const char* class_name, const char* method,
                               const char* signature = "()Ljava/lang/String;");

}  // namespace tarvo::testing
