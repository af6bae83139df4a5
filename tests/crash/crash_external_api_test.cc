// Crash report metadata from native code: external_api_* forward to the Java singleton
// ApmWreckScan from any thread, attached to the VM or not.
#include <wreckscan/external_api.h>

#include <thread>

#include <gtest/gtest.h>

#include "jvm.h"

namespace tarvo::testing {
namespace {

std::string received(JNIEnv* env) {
  return call_static_string(env, "com/brennic/tarvo/testing/CrashReportProbe", "describe");
}

// Loads libwreckscan.so the way the Java layer does; this test program is linked against
// the same file, so JNI_OnLoad runs on the copy whose functions the test calls.
class ExternalApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(jvm_load_library(LIBWRECKSCAN), ""); }
  JNIEnv* env_ = jvm_env();
};

jint thread_env_state() {
  JNIEnv* env = nullptr;
  return jvm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
}

TEST(ExternalApiBeforeLoad, InitializeGivesNullAndCallsDoNothing) {
  jvm_env();
  EXPECT_EQ(external_api_initialize(), nullptr);
  external_api_set(nullptr, "k", "v");
  external_api_log(nullptr, "m");
  external_api_set_user_id(nullptr, "u");
  external_api_dispose(nullptr);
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
  EXPECT_EQ(thread_env_state(), JNI_OK);
  external_api_dispose(handle);
}

TEST_F(ExternalApiTest, UnknownNativeThreadIsAttachedOnlyForTheCall) {
  external_api_handle* handle = external_api_initialize();
  ASSERT_NE(handle, nullptr);
  jint before = -100, after = -100;
  std::thread native([&] {
    before = thread_env_state();
    external_api_set(handle, "screen", "cart");
    after = thread_env_state();
  });
  native.join();
  EXPECT_EQ(before, JNI_EDETACHED);
  EXPECT_EQ(after, JNI_EDETACHED);
  EXPECT_EQ(received(env_), "key screen=cart\n");
  external_api_dispose(handle);
}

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
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([handle, t] {
      for (int i = 0; i < kCalls; i++)
        external_api_set(handle, ("t" + std::to_string(t) + "." + std::to_string(i)).c_str(), "x");
    });
  for (std::thread& thread : threads) thread.join();
  std::string text = received(env_);
  for (int t = 0; t < kThreads; t++)
    for (int i = 0; i < kCalls; i++)
      EXPECT_NE(text.find("key t" + std::to_string(t) + "." + std::to_string(i) + "=x\n"), std::string::npos);
  external_api_dispose(handle);
}

}  // namespace
}  // namespace tarvo::testing
