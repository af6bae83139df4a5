#include "fake_jni.h"

#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <deque>

namespace anr_test {
namespace {

thread_local bool tAttached = false;

char sClassToken;
char sSignalToken;
char sDumpedToken;
char sFailedToken;
char sGlobalToken;

FakeJni& fake() { return FakeJni::instance(); }

void failIfDestroyed(const char* call) {
  if (!fake().destroyed) return;
  static const char kPrefix[] = "fake VM: used after DestroyJavaVM: ";
  ssize_t ignored = write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  ignored = write(STDERR_FILENO, call, strlen(call));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  // Ends the process with a status of its own and without running exit handlers, since this can be
  // reached while they are already running.
  _exit(FakeJni::kUsedAfterDestroy);
}

jint GetEnv(JavaVM*, void** env, jint) {
  failIfDestroyed("GetEnv");
  if (fake().get_env_fails || !tAttached) {
    *env = nullptr;
    return JNI_EDETACHED;
  }
  *env = fake().env();
  return JNI_OK;
}

jint AttachCurrentThread(JavaVM*, void** env, void*) {
  failIfDestroyed("AttachCurrentThread");
  // A refused attach leaves both the flag and the counter untouched.
  if (fake().attach_fails) return JNI_ERR;
  tAttached = true;
  fake().attaches++;
  *env = fake().env();
  return JNI_OK;
}

jint DetachCurrentThread(JavaVM*) {
  failIfDestroyed("DetachCurrentThread");
  tAttached = false;
  fake().detaches++;
  return JNI_OK;
}

jclass FindClass(JNIEnv*, const char* name) {
  if (!fake().class_found || strcmp(name, "com/brennic/tarvo/apm/crash/anr/ApmNativeAnr") != 0) {
    // Failed lookups leave an exception pending, as in a real VM, so a caller that forgets to
    // clear it is noticed.
    fake().pending_exceptions++;
    return nullptr;
  }
  return FakeJni::anrClass();
}

jobject NewGlobalRef(JNIEnv*, jobject) { return reinterpret_cast<jobject>(&sGlobalToken); }
void DeleteLocalRef(JNIEnv*, jobject) {}

jmethodID GetStaticMethodID(JNIEnv*, jclass, const char* name, const char* signature) {
  bool void_no_args = strcmp(signature, "()V") == 0;
  if (void_no_args && strcmp(name, "onANRSignal") == 0 && fake().has_signal_callback) return FakeJni::signalMethodId();
  if (void_no_args && strcmp(name, "onAnrTraceDumped") == 0 && fake().has_dumped_callback)
    return FakeJni::dumpedMethodId();
  if (strcmp(signature, "(Ljava/lang/String;)V") == 0 && strcmp(name, "onAnrTraceFailed") == 0 &&
      fake().has_failed_callback)
    return FakeJni::failedMethodId();
  fake().pending_exceptions++;
  return nullptr;
}

// A jstring is the address of a C string: the text is kept for the life of the process.
jstring NewStringUTF(JNIEnv*, const char* text) {
  static std::mutex lock;
  static auto* kept = new std::deque<std::string>;
  std::lock_guard<std::mutex> guard(lock);
  kept->emplace_back(text);
  return FakeJni::text(kept->back().c_str());
}

jboolean ExceptionCheck(JNIEnv*) { return fake().pending_exceptions > 0 ? JNI_TRUE : JNI_FALSE; }
// One clear drops everything: after two failed lookups the count goes from 2 to 0, as a VM holds a
// single pending exception.
void ExceptionClear(JNIEnv*) { fake().pending_exceptions = 0; }

jint RegisterNatives(JNIEnv*, jclass, const JNINativeMethod* methods, jint count) {
  // Counted before the refusal, so a test can tell a refused registration from one never tried.
  fake().register_calls++;
  if (fake().register_result != JNI_OK) return fake().register_result;
  for (jint i = 0; i < count; i++) fake().natives.push_back({methods[i].name, methods[i].signature, methods[i].fnPtr});
  return JNI_OK;
}

const char* GetStringUTFChars(JNIEnv*, jstring text, jboolean* is_copy) {
  if (is_copy) *is_copy = JNI_FALSE;
  // Here a jstring is just a C string pointer in disguise, so nothing is copied and null stays
  // null.
  return reinterpret_cast<const char*>(text);
}

void CallStaticVoidMethod(JNIEnv*, jclass, jmethodID method, ...) {
  if (method == FakeJni::failedMethodId()) {
    va_list args;
    va_start(args, method);
    fake().recordFailure(reinterpret_cast<const char*>(va_arg(args, jstring)));
    va_end(args);
  }
  fake().recordCall(method);
}
void CallStaticVoidMethodV(JNIEnv*, jclass, jmethodID method, va_list args) {
  if (method == FakeJni::failedMethodId()) fake().recordFailure(reinterpret_cast<const char*>(va_arg(args, jstring)));
  fake().recordCall(method);
}

JNIInvokeInterface_ makeInvokeInterface() {
  JNIInvokeInterface_ table;
  // Entries not assigned below stay null, so using an unsupported JNI function fails at the call.
  memset(&table, 0, sizeof table);
  table.GetEnv = GetEnv;
  table.AttachCurrentThread = AttachCurrentThread;
  table.AttachCurrentThreadAsDaemon = AttachCurrentThread;
  table.DetachCurrentThread = DetachCurrentThread;
  return table;
}

JNINativeInterface_ makeNativeInterface() {
  JNINativeInterface_ table;
  memset(&table, 0, sizeof table);
  table.FindClass = FindClass;
  table.NewGlobalRef = NewGlobalRef;
  table.DeleteLocalRef = DeleteLocalRef;
  table.GetStaticMethodID = GetStaticMethodID;
  table.ExceptionCheck = ExceptionCheck;
  table.ExceptionClear = ExceptionClear;
  table.RegisterNatives = RegisterNatives;
  table.GetStringUTFChars = GetStringUTFChars;
  table.NewStringUTF = NewStringUTF;
  table.CallStaticVoidMethod = CallStaticVoidMethod;
  table.CallStaticVoidMethodV = CallStaticVoidMethodV;
  return table;
}

const JNIInvokeInterface_ kInvoke = makeInvokeInterface();
const JNINativeInterface_ kNative = makeNativeInterface();

}  // namespace

FakeJni::FakeJni() {
  vm_.functions = &kInvoke;
  env_.functions = &kNative;
}

FakeJni& FakeJni::instance() {
  // Never deleted, so the fake can still answer calls made during process exit.
  static FakeJni* jni = new FakeJni;
  return *jni;
}

void FakeJni::attachCallingThread() { tAttached = true; }
bool FakeJni::callingThreadAttached() { return tAttached; }

jmethodID FakeJni::signalMethodId() { return reinterpret_cast<jmethodID>(&sSignalToken); }
jmethodID FakeJni::dumpedMethodId() { return reinterpret_cast<jmethodID>(&sDumpedToken); }
jmethodID FakeJni::failedMethodId() { return reinterpret_cast<jmethodID>(&sFailedToken); }
jclass FakeJni::anrClass() { return reinterpret_cast<jclass>(&sClassToken); }

void FakeJni::recordCall(jmethodID method) {
  {
    std::lock_guard<std::mutex> guard(lock);
    calls_.push_back({method, gettid()});
  }
  // Called after the lock is released, so the hook may use calls() without deadlocking.
  if (on_call) on_call(method);
}

void FakeJni::recordFailure(const char* reason) {
  std::lock_guard<std::mutex> guard(lock);
  failures_.push_back(reason != nullptr ? reason : "(null)");
}

std::vector<std::string> FakeJni::failures() {
  std::lock_guard<std::mutex> guard(lock);
  return failures_;
}

std::vector<StaticCall> FakeJni::calls() {
  std::lock_guard<std::mutex> guard(lock);
  return calls_;
}

// Gives null for a name that was not registered, so JNI_OnLoad must have succeeded before the
// result is called.
void* FakeJni::native(const std::string& name) const {
  for (const RegisteredNative& entry : natives) {
    if (entry.name == name) return entry.function;
  }
  return nullptr;
}

}  // namespace anr_test
