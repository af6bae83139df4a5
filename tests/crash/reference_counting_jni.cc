/*
 * Builds a fake JavaVM and JNIEnv from two function tables whose entries count what the caller
 * does instead of running Java. The code under test takes the VM or env from the singleton and
 * calls through the tables, and the entries update the singleton's counters for a test to compare.
 * Handles are addresses of static bytes or of the test's own strings, so they carry identity but
 * no Java object.
 */
#include "reference_counting_jni.h"

#include <stdarg.h>
#include <string.h>

namespace crash_test {
namespace {

ReferenceCountingJni& jni() { return ReferenceCountingJni::instance(); }

char sClass;
char sInstance;
char sString;
char sMethods[8];

// A new thread starts detached, so GetEnv gives it JNI_EDETACHED until it attaches through the VM
// or through attach_calling_thread.
thread_local bool tAttached = false;

jint GetEnv(JavaVM*, void** env, jint) {
  *env = tAttached ? jni().env() : nullptr;
  return tAttached ? JNI_OK : JNI_EDETACHED;
}
jint AttachCurrentThread(JavaVM*, void** env, void*) {
  tAttached = true;
  jni().attaches++;
  *env = jni().env();
  return JNI_OK;
}
jint DetachCurrentThread(JavaVM*) {
  tAttached = false;
  jni().detaches++;
  return JNI_OK;
}

jclass FindClass(JNIEnv*, const char*) {
  jni().add_local();
  return reinterpret_cast<jclass>(&sClass);
}
// The same pointer comes back, so a global reference compares equal to the reference it was made
// from; only the counters tell them apart.
jobject NewGlobalRef(JNIEnv*, jobject object) {
  jni().live_globals++;
  return object;
}
void DeleteGlobalRef(JNIEnv*, jobject) { jni().live_globals--; }
void DeleteLocalRef(JNIEnv*, jobject) { jni().live_locals--; }

jmethodID methodNamed(const char* name) {
  static const char* const kNames[] = {"log", "setCustomKey", "setUserId", "getInstance"};
  for (size_t i = 0; i < 4; i++) {
    if (strcmp(kNames[i], name) == 0) return reinterpret_cast<jmethodID>(&sMethods[i]);
  }
  // Other names share the fifth ID, so a lookup here cannot fail.
  return reinterpret_cast<jmethodID>(&sMethods[4]);
}
jmethodID GetMethodID(JNIEnv*, jclass, const char* name, const char*) { return methodNamed(name); }
jmethodID GetStaticMethodID(JNIEnv*, jclass, const char* name, const char*) { return methodNamed(name); }

jobject CallStaticObjectMethodV(JNIEnv*, jclass, jmethodID, va_list) {
  jni().instance_calls++;
  jni().add_local();
  return reinterpret_cast<jobject>(&sInstance);
}
jobject CallStaticObjectMethod(JNIEnv* env, jclass cls, jmethodID method, ...) {
  va_list args;
  va_start(args, method);
  jobject result = CallStaticObjectMethodV(env, cls, method, args);
  va_end(args);
  return result;
}

jint GetJavaVM(JNIEnv*, JavaVM** vm) {
  *vm = jni().vm();
  return JNI_OK;
}

jboolean ExceptionCheck(JNIEnv*) { return JNI_FALSE; }
void ExceptionClear(JNIEnv*) {}
jint RegisterNatives(JNIEnv*, jclass, const JNINativeMethod*, jint) { return JNI_OK; }

jstring NewStringUTF(JNIEnv*, const char* text) {
  jni().add_local();
  // The vector stores a std::string copy, so the record outlives the caller's buffer.
  jni().received.push_back(text);
  return reinterpret_cast<jstring>(&sString);
}
void CallVoidMethodA(JNIEnv*, jobject, jmethodID, const jvalue*) {}

jsize GetArrayLength(JNIEnv*, jarray array) {
  return static_cast<jsize>(reinterpret_cast<std::vector<std::string>*>(array)->size());
}
jobject GetObjectArrayElement(JNIEnv*, jobjectArray array, jsize i) {
  jni().add_local();
  auto& items = *reinterpret_cast<std::vector<std::string>*>(array);
  // The handle points into the vector itself: resizing the vector while a handle is in use would
  // leave it dangling, and the index is not range-checked.
  return reinterpret_cast<jobject>(&items[static_cast<size_t>(i)]);
}
const char* GetStringUTFChars(JNIEnv*, jstring text, jboolean* is_copy) {
  if (is_copy) *is_copy = JNI_FALSE;
  return reinterpret_cast<std::string*>(text)->c_str();
}

JNIInvokeInterface_ makeInvokeInterface() {
  JNIInvokeInterface_ table;
  // Entries not assigned below stay null instead of holding stack garbage.
  memset(&table, 0, sizeof table);
  table.GetEnv = GetEnv;
  table.AttachCurrentThread = AttachCurrentThread;
  table.DetachCurrentThread = DetachCurrentThread;
  return table;
}

JNINativeInterface_ makeNativeInterface() {
  JNINativeInterface_ table;
  memset(&table, 0, sizeof table);
  table.FindClass = FindClass;
  table.NewGlobalRef = NewGlobalRef;
  table.DeleteGlobalRef = DeleteGlobalRef;
  table.DeleteLocalRef = DeleteLocalRef;
  table.GetMethodID = GetMethodID;
  table.GetStaticMethodID = GetStaticMethodID;
  table.CallStaticObjectMethod = CallStaticObjectMethod;
  table.CallStaticObjectMethodV = CallStaticObjectMethodV;
  table.GetJavaVM = GetJavaVM;
  table.ExceptionCheck = ExceptionCheck;
  table.ExceptionClear = ExceptionClear;
  table.RegisterNatives = RegisterNatives;
  table.NewStringUTF = NewStringUTF;
  table.CallVoidMethodA = CallVoidMethodA;
  table.GetArrayLength = GetArrayLength;
  table.GetObjectArrayElement = GetObjectArrayElement;
  table.GetStringUTFChars = GetStringUTFChars;
  return table;
}

// The constructor stores only the addresses of these tables, but calls through them must wait
// until they are filled during static initialisation.
const JNIInvokeInterface_ kInvoke = makeInvokeInterface();
const JNINativeInterface_ kNative = makeNativeInterface();

}  // namespace

ReferenceCountingJni::ReferenceCountingJni() {
  vm_.functions = &kInvoke;
  env_.functions = &kNative;
}

// Leaves attaches alone, so that counter shows only attachments made through the VM table.
void ReferenceCountingJni::attach_calling_thread() { tAttached = true; }
bool ReferenceCountingJni::calling_thread_attached() { return tAttached; }

ReferenceCountingJni& ReferenceCountingJni::instance() {
  // Not deleted, so a thread that detaches during process exit still finds its counters.
  static ReferenceCountingJni* counting = new ReferenceCountingJni;
  return *counting;
}

}  // namespace crash_test
