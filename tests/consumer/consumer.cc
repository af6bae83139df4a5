// What an app's own native code does with the SDK: redirects a call that one of its
// libraries makes, and attaches crash report metadata once the Java side has loaded
// libwreckscan.so. Exits 0 when every step gave what the SDK's headers promise.
#include <dlfcn.h>
#include <jni.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include <vorlap/vorlap.h>
#include <wreckscan/external_api.h>

// Defined in libgreeting, so its getpid call is made from that library and not from this program.
extern "C" int greeting_pid(void);

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run reports as many failures as it can.
void expect(bool holds, const std::string& what) {
  printf("consumer: %s: %s\n", holds ? "ok" : "FAILED", what.c_str());
  if (!holds) failures++;
}

constexpr int kFakePid = 4242;
void* original_getpid = nullptr;
int fake_getpid() { return kFakePid; }

void redirect_a_call_of_our_library() {
  // The pattern is matched against a library path: the escaped dot is literal and $ ties it to the
  // end. It names libgreeting alone, so the getpid call in this program is expected to stay the
  // real one.
  expect(vorlap_register(".*/libgreeting\\.so$", "getpid", reinterpret_cast<void*>(fake_getpid),
                         &original_getpid) == VL_RESULT_OK, "hook request registered");
  expect(vorlap_refresh(0) == VL_RESULT_OK, "refresh");
  expect(greeting_pid() == kFakePid, "libgreeting's getpid reaches the replacement");
  // The null test comes first, so a pointer that was never filled in fails the check instead of
  // crashing the program.
  expect(original_getpid != nullptr &&
             reinterpret_cast<int (*)()>(original_getpid)() == static_cast<int>(getpid()),
         "the saved pointer reaches the real getpid");
}

// The app's Java side: a VM with the SDK's classes that loads libwreckscan.so.
JNIEnv* start_java_side() {
  void* libjvm = dlopen(CONSUMER_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
  if (libjvm == nullptr) return nullptr;
  auto create = reinterpret_cast<jint (*)(JavaVM**, void**, void*)>(dlsym(libjvm, "JNI_CreateJavaVM"));
  if (create == nullptr) return nullptr;
  // Writable arrays, because JavaVMOption takes a non-const char*. They need to live only until
  // the create call returns.
  char class_path[] = "-Djava.class.path=" CONSUMER_CLASSES;
  // Makes the JVM use fewer operating-system signals, leaving SIGQUIT among others alone.
  char no_quit[] = "-Xrs";
  JavaVMOption options[] = {{class_path, nullptr}, {no_quit, nullptr}};
  // Zeroing also sets ignoreUnrecognized to false, so an option the VM does not know makes
  // creation fail.
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_6;
  args.nOptions = 2;
  args.options = options;
  JavaVM* vm = nullptr;
  JNIEnv* env = nullptr;
  if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  jclass system = env->FindClass("java/lang/System");
  jmethodID load = env->GetStaticMethodID(system, "load", "(Ljava/lang/String;)V");
  // System.load reports failure by throwing, so the pending exception checked next is the only
  // sign of it.
  env->CallStaticVoidMethod(system, load, env->NewStringUTF(LIBWRECKSCAN));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return nullptr;
  }
  return env;
}

std::string report_metadata(JNIEnv* env) {
  jclass report = env->FindClass("com/brennic/tarvo/apm/crash/ApmWreckScan");
  if (report == nullptr) return "(no ApmWreckScan)";
  jmethodID get = env->GetStaticMethodID(report, "getInstance", "()Lcom/brennic/tarvo/apm/crash/ApmWreckScan;");
  jmethodID describe = env->GetMethodID(report, "describe", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(env->CallStaticObjectMethod(report, get), describe));
  const char* chars = env->GetStringUTFChars(text, nullptr);
  // Copied before the release, after which chars is no longer valid.
  std::string copy(chars);
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

void attach_report_metadata() {
  // Must run before start_java_side, which loads the library and would make this check
  // meaningless.
  expect(external_api_initialize() == nullptr, "no handle before the Java side loaded libwreckscan.so");
  JNIEnv* env = start_java_side();
  expect(env != nullptr, "Java side started and loaded " LIBWRECKSCAN);
  // The failure is already counted; without an env the metadata cannot be read back.
  if (env == nullptr) return;
  external_api_handle* handle = external_api_initialize();
  expect(handle != nullptr, "handle once libwreckscan.so is loaded");
  external_api_set(handle, "build", "consumer");
  external_api_log(handle, "checkout started");
  external_api_set_user_id(handle, "user-7");
  external_api_dispose(handle);
  std::string received = report_metadata(env);
  // One line per call, in the order the calls were made, so a lost, repeated or reordered entry
  // fails the comparison.
  expect(received == "key build=consumer\nlog checkout started\nuser user-7\n",
         "ApmWreckScan received the key, the log line and the user id (got \"" + received + "\")");
}

}  // namespace

int main() {
  redirect_a_call_of_our_library();
  attach_report_metadata();
  printf("consumer: %d failure(s)\n", failures);
  // The count itself is not returned, since an exit status keeps only 8 bits and 256 failures
  // would read as success.
  return failures == 0 ? 0 : 1;
}
