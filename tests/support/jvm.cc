/*
 * Runs a single Java VM inside the test process and wraps the JNI calls that tests need. Options
 * gathered beforehand are read once, when the first request for the VM or an environment creates
 * it. The helpers then work on the calling thread's environment and turn a pending Java exception
 * into text, leaving none behind for the next JNI call.
 */
#include "jvm.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

namespace tarvo::testing {
namespace {

using CreateJavaVm = jint (*)(JavaVM**, void**, void*);

// A function-local static exists from its first use, so options can be added even from another
// file's static initialiser.
std::vector<std::string>& extra_options() {
  static std::vector<std::string> options;
  return options;
}

// `detail` may be null, as dlerror() returns null when it has no error to report.
[[noreturn]] void die(const char* what, const char* detail) {
  fprintf(stderr, "test JVM: %s: %s\n", what, detail ? detail : "");
  abort();
}

JavaVM* create_vm() {
  void* libjvm = dlopen(TARVO_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == nullptr) die("cannot load " TARVO_LIBJVM, dlerror());
  auto create = reinterpret_cast<CreateJavaVm>(dlsym(libjvm, "JNI_CreateJavaVM"));
  if (create == nullptr) die("no JNI_CreateJavaVM", dlerror());

  // -Xrs leaves SIGQUIT to the code under test, as the platform's runtime does for apps.
  std::vector<std::string> texts = {"-Djava.class.path=" TARVO_TEST_CLASSPATH, "-Xrs",
                                    "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-Xss2m"};
  texts.insert(texts.end(), extra_options().begin(), extra_options().end());
  std::vector<JavaVMOption> options(texts.size());
  // The options point into the strings of `texts`, so it must not grow or change between this loop
  // and the create call.
  for (size_t i = 0; i < texts.size(); i++) options[i].optionString = texts[i].data();
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  // An option the VM does not know makes creation fail, and so ends the program, instead of being
  // dropped silently.
  args.ignoreUnrecognized = JNI_FALSE;

  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) die("JNI_CreateJavaVM failed", nullptr);
  return vm;
}

}  // namespace

void add_jvm_option(const std::string& option) { extra_options().push_back(option); }

JavaVM* jvm() {
  // Initialisation of a local static runs once even when several threads arrive together; the
  // others wait for it. Options added later have no effect.
  static JavaVM* vm = create_vm();
  return vm;
}

JNIEnv* jvm_env() {
  JavaVM* vm = jvm();
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
  return env;
}

std::string take_exception(JNIEnv* env) {
  jthrowable error = env->ExceptionOccurred();
  if (error == nullptr) return "";
  // Cleared first because FindClass and the calls below must not run with an exception pending.
  // The local reference `error` keeps the object usable.
  env->ExceptionClear();
  jclass throwable = env->FindClass("java/lang/Throwable");
  jmethodID to_string = env->GetMethodID(throwable, "toString", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(error, to_string));
  // Qualified because the local method ID hides the function of the same name. If toString()
  // itself throws, `text` is null and the clear below drops that second exception.
  std::string description = text ? tarvo::testing::to_string(env, text) : "(exception)";
  env->ExceptionClear();
  // An empty result means that nothing was pending, so an exception without a description gets a
  // placeholder.
  return description.empty() ? "(exception)" : description;
}

std::string jvm_load_library(const std::string& path) {
  JNIEnv* env = jvm_env();
  jclass loader = env->FindClass("com/brennic/tarvo/testing/NativeLoader");
  if (loader == nullptr) return take_exception(env);
  jmethodID load = env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
  jstring jpath = env->NewStringUTF(path.c_str());
  env->CallStaticVoidMethod(loader, load, jpath);
  // DeleteLocalRef is allowed while an exception is pending, so an error from the load survives
  // until take_exception reads it.
  env->DeleteLocalRef(jpath);
  env->DeleteLocalRef(loader);
  return take_exception(env);
}

jobjectArray new_string_array(JNIEnv* env, const std::vector<std::string>& items,
                              const std::vector<size_t>& nulls_at) {
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(items.size()), string_class, nullptr);
  for (size_t i = 0; i < items.size(); i++) {
    bool is_null = false;
    for (size_t n : nulls_at) is_null |= n == i;
    // The array starts out filled with nulls, so skipping is enough: items a, b, c with nulls_at
    // {1} give a, null, c. An index past the end has no effect.
    if (is_null) continue;
    jstring item = env->NewStringUTF(items[i].c_str());
    env->SetObjectArrayElement(array, static_cast<jsize>(i), item);
    // Freed on each pass so that a long array does not pile up local references.
    env->DeleteLocalRef(item);
  }
  env->DeleteLocalRef(string_class);
  return array;
}

std::string to_string(JNIEnv* env, jstring text) {
  if (text == nullptr) return "";
  const char* chars = env->GetStringUTFChars(text, nullptr);
  // Copied before the release, after which `chars` is no longer valid.
  std::string result = chars ? chars : "";
  if (chars) env->ReleaseStringUTFChars(text, chars);
  return result;
}

std::string call_static_string(JNIEnv* env, const char* class_name, const char* method,
                               const char* signature) {
  jclass cls = env->FindClass(class_name);
  // A leading "!" marks a failure, followed by the exception's description; a null result from the
  // method gives an empty text instead.
  if (cls == nullptr) return "!" + take_exception(env);
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) return "!" + take_exception(env);
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(cls, id));
  std::string error = take_exception(env);
  if (!error.empty()) return "!" + error;
  std::string result = to_string(env, text);
  env->DeleteLocalRef(cls);
  return result;
}

}  // namespace tarvo::testing
