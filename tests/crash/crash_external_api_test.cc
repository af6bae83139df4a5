// Crash report metadata from native code: external_api_* forward to the Java singleton
// ApmWreckScan from any thread, attached to the VM or not.
#include <wreckscan/external_api.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jvm.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

// Returns the calls recorded on the Java side, one line per call in the order they came. Tests
// that compare the whole text hold only while no calls from another test are in that record.
std::string received(JNIEnv* env) {
  return call_static_string(env, "com/brennic/tarvo/testing/CrashReportProbe", "describe");
}

// Loads libwreckscan.so the way the Java layer does; this test program is linked against
// the same file, so JNI_OnLoad runs on the copy whose functions the test calls.
class ExternalApiTest : public ::testing::Test {
 protected:
  // An empty string means that Java raised no error. A fatal failure in SetUp makes GoogleTest
  // skip the test body, so no test goes on with a library that failed to load.
  void SetUp() override { ASSERT_EQ(jvm_load_library(LIBWRECKSCAN), ""); }
  JNIEnv* env_ = jvm_env();
};

// GetEnv only asks about the calling thread and does not attach it, so the question can be put
// before and after a call without changing the answer. An attached thread gives JNI_OK, any other
// JNI_EDETACHED.
jint thread_env_state() {
  JNIEnv* env = nullptr;
  return jvm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
}

// Uses no fixture, because ExternalApiTest loads the library in SetUp and this test needs the time
// before that. It also needs a process in which no earlier test has loaded it.
TEST(ExternalApiBeforeLoad, InitializeGivesNullAndCallsDoNothing) {
  jvm_env();
  EXPECT_EQ(external_api_initialize(), nullptr);
  external_api_set(nullptr, "k", "v");
  external_api_log(nullptr, "m");
  external_api_set_user_id(nullptr, "u");
  external_api_dispose(nullptr);
  // Loading after the calls shows that none of them was held back and delivered once the Java side
  // could be reached.
  ASSERT_EQ(jvm_load_library(LIBWRECKSCAN), "");
  EXPECT_EQ(received(jvm_env()), "");
}

TEST_F(ExternalApiTest, JavaThreadKeepsItsAttachment) {
  external_api_handle* handle = external_api_initialize();
  ASSERT_NE(handle, nullptr);
  external_api_set(handle, "build", "nightly-7");
  external_api_log(handle, "checkout started");
  external_api_set_user_id(handle, "user-42");
  EXPECT_EQ(received(env_), "key build=nightly-7\nlog checkout started\nuser user-42\n");
  // This thread was attached before the calls, so they must leave it attached: a detach would make
  // env_ invalid for the rest of the test.
  EXPECT_EQ(thread_env_state(), JNI_OK);
  external_api_dispose(handle);
}

TEST_F(ExternalApiTest, UnknownNativeThreadIsAttachedOnlyForTheCall) {
  external_api_handle* handle = external_api_initialize();
  ASSERT_NE(handle, nullptr);
  // -100 is none of the answers GetEnv gives, so a thread body that did not run cannot pass the
  // checks below.
  jint before = -100, after = -100;
  std::thread native([&] {
    before = thread_env_state();
    external_api_set(handle, "screen", "cart");
    after = thread_env_state();
  });
  // The join comes before the checks because it also makes the writes to before and after visible
  // to this thread.
  native.join();
  EXPECT_EQ(before, JNI_EDETACHED);
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(received(env_), "key screen=cart\n");
  external_api_dispose(handle);
}

// The handle is made on a thread that is detached and gone by the time the handle is used. JNI
// local references are valid only in the thread that made them, so the handle must not rest on
// one.
TEST_F(ExternalApiTest, InitializeFromAnUnknownNativeThread) {
  external_api_handle* handle = nullptr;
  jint after = -100;
  std::thread native([&] {
    handle = external_api_initialize();
    after = thread_env_state();
  });
  native.join();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(after, JNI_EDETACHED);
  external_api_log(handle, "from main");
  EXPECT_EQ(received(env_), "log from main\n");
  external_api_dispose(handle);
}

// Puts null in one text position at a time, then in the handle. Unlike the test before loading,
// the library is ready here, so it is the null that has to stop the call.
TEST_F(ExternalApiTest, NullTextsDoNothing) {
  external_api_handle* handle = external_api_initialize();
  ASSERT_NE(handle, nullptr);
  external_api_set(handle, nullptr, "v");
  external_api_set(handle, "k", nullptr);
  external_api_log(handle, nullptr);
  external_api_set_user_id(handle, nullptr);
  external_api_set(nullptr, "k", "v");
  EXPECT_EQ(received(env_), "");
  external_api_dispose(handle);
}

TEST_F(ExternalApiTest, OneHandleServesManyThreadsAtOnce) {
  external_api_handle* handle = external_api_initialize();
  ASSERT_NE(handle, nullptr);
  // 4 threads with 25 calls give 100 different keys, from t0.0 to t3.24, so a lost call can be
  // named.
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([handle, t] {
      // The temporary string lives until the end of the whole expression, so its c_str() is valid
      // during the call and not after it.
      for (int i = 0; i < kCalls; i++)
        external_api_set(handle, ("t" + std::to_string(t) + "." + std::to_string(i)).c_str(), "x");
    });
  for (std::thread& thread : threads) thread.join();
  std::string text = received(env_);
  // The threads' lines may interleave in any order, so each one is searched for instead of
  // comparing the whole text. The closing "=x" and newline keep the search for t1.2 from matching
  // t1.24.
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kCalls; i++)
      EXPECT_NE(text.find("key t" + std::to_string(t) + "." + std::to_string(i) + "=x\n"), std::string::npos);
  external_api_dispose(handle);
}

// ---- the SDK's classes in a class loader of their own, as on Android ----

jobject file_url(JNIEnv* env, const std::string& path) {
  // Goes through File, URI and URL so that Java does the escaping. For an existing directory,
  // toURI also adds the closing slash by which URLClassLoader tells a directory from an archive.
  jclass file_class = env->FindClass("java/io/File");
  jobject file = env->NewObject(file_class, env->GetMethodID(file_class, "<init>", "(Ljava/lang/String;)V"),
                                env->NewStringUTF(path.c_str()));
  jobject uri = env->CallObjectMethod(file, env->GetMethodID(file_class, "toURI", "()Ljava/net/URI;"));
  jclass uri_class = env->FindClass("java/net/URI");
  return env->CallObjectMethod(uri, env->GetMethodID(uri_class, "toURL", "()Ljava/net/URL;"));
}

// A URLClassLoader over the entries of a class path, below the system class loader.
jobject child_loader(JNIEnv* env, const std::string& class_path) {
  // Splits at ':' with start <= size, so the last piece is kept. For "a.jar:b" (size 7) the pieces
  // are 0 to 5 and 6 to 7, then start becomes 8 and the loop ends. An empty path gives one empty
  // entry, and so does a closing ':'.
  std::vector<std::string> entries;
  for (size_t start = 0; start <= class_path.size();) {
    size_t end = class_path.find(':', start);
    if (end == std::string::npos) end = class_path.size();
    entries.push_back(class_path.substr(start, end - start));
    start = end + 1;
  }
  jclass url_class = env->FindClass("java/net/URL");
  jobjectArray urls = env->NewObjectArray(static_cast<jsize>(entries.size()), url_class, nullptr);
  for (size_t i = 0; i < entries.size(); i++) env->SetObjectArrayElement(urls, static_cast<jsize>(i), file_url(env, entries[i]));
  jclass loader_class = env->FindClass("java/net/URLClassLoader");
  // This constructor takes the system class loader as parent, and a parent is asked first. Classes
  // come from the new loader only if the system loader cannot find them.
  return env->NewObject(loader_class, env->GetMethodID(loader_class, "<init>", "([Ljava/net/URL;)V"), urls);
}

// Takes the name with dots, as loadClass wants it, where FindClass wants slashes. If the class is
// missing, the result is null and the exception stays pending for the caller to take.
jclass load_class(JNIEnv* env, jobject loader, const char* name) {
  jclass loader_class = env->GetObjectClass(loader);
  jmethodID load = env->GetMethodID(loader_class, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  return static_cast<jclass>(env->CallObjectMethod(loader, load, env->NewStringUTF(name)));
}

TEST(ExternalApiInAChildClassLoader, InitializeOnANativeThreadReachesTheSdkClasses) {
  add_jvm_option("-Djava.class.path=/nonexistent");  // the system class loader holds none of ours
  // The option has to be added before this call, because a VM takes its class path when it is
  // created. The test therefore needs a process in which no VM is running yet.
  JNIEnv* env = jvm_env();
  ASSERT_EQ(env->FindClass("com/brennic/tarvo/apm/crash/ApmWreckScan"), nullptr);
  // The failed FindClass left an exception pending, and most JNI calls are not allowed until it is
  // cleared.
  take_exception(env);
  jobject loader = child_loader(env, TARVO_TEST_CLASSPATH);
  ASSERT_EQ(take_exception(env), "");
  jclass native_loader = load_class(env, loader, "com.brennic.tarvo.testing.NativeLoader");
  ASSERT_NE(native_loader, nullptr) << take_exception(env);
  // A native library belongs to the class loader of the class that loads it, so the load goes
  // through a class from the child loader and not through jvm_load_library.
  env->CallStaticVoidMethod(native_loader, env->GetStaticMethodID(native_loader, "load", "(Ljava/lang/String;)V"),
                            env->NewStringUTF(LIBWRECKSCAN));
  ASSERT_EQ(take_exception(env), "");

  // Starts after the set-up, so that what is printed there does not count. The VM prints an
  // exception that is still pending when a thread detaches, which is what the search for
  // "Exception" looks for.
  StderrCapture log;
  external_api_handle* handle = nullptr;
  jint after = -100;
  std::thread native([&] {
    // On a native thread with no Java caller, FindClass asks the system class loader, which has
    // none of the SDK's classes here. A handle that is not null shows that the class was reached
    // another way.
    handle = external_api_initialize();
    external_api_set(handle, "screen", "cart");
    after = thread_env_state();
  });
  native.join();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(log.text().find("Exception"), std::string::npos) << "nothing was left pending at the detach";
  // The probe has to come from the same loader: a class of the same name from another loader is a
  // different class with its own static fields. That is why received() is not used here.
  jclass probe = load_class(env, loader, "com.brennic.tarvo.testing.CrashReportProbe");
  ASSERT_NE(probe, nullptr) << take_exception(env);
  auto text = static_cast<jstring>(
      env->CallStaticObjectMethod(probe, env->GetStaticMethodID(probe, "describe", "()Ljava/lang/String;")));
  EXPECT_EQ(to_string(env, text), "key screen=cart\n");
  external_api_dispose(handle);
}

}  // namespace
}  // namespace tarvo::testing
