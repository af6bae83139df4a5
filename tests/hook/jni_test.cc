// The natives of com.quenby.vorlap.NativeHandler, called from a real JVM.
#include <gtest/gtest.h>
#include <signal.h>

#include "hook_test_support.h"
#include "jvm.h"
#include "vorlap/vorlap.h"

namespace {

using namespace tarvo::testing;

TEST(NativeHandlerTest, NativesDriveTheEngine) {
  ScopedBuildProp props(api_level(30));
  ASSERT_EQ(jvm_load_library(HOOK_LIB), "");
  JNIEnv* env = jvm_env();
  jclass handler = env->FindClass("com/quenby/vorlap/NativeHandler");
  ASSERT_NE(handler, nullptr) << take_exception(env);
  jmethodID refresh = env->GetStaticMethodID(handler, "refresh", "(Z)I");
  jmethodID clear = env->GetStaticMethodID(handler, "clear", "()V");
  jmethodID debug = env->GetStaticMethodID(handler, "enableDebug", "(Z)V");
  jmethodID protect = env->GetStaticMethodID(handler, "enableSigSegvProtection", "(Z)V");
  ASSERT_TRUE(refresh && clear && debug && protect) << take_exception(env);

  env->CallStaticVoidMethod(handler, debug, JNI_FALSE);
  EXPECT_EQ(vl_log_priority, 5);
  env->CallStaticVoidMethod(handler, debug, JNI_TRUE);
  EXPECT_EQ(vl_log_priority, 3);

  // The JVM handles SIGSEGV itself: keep the engine's handler out of its way.
  env->CallStaticVoidMethod(handler, protect, JNI_FALSE);
  struct sigaction before, after;
  sigaction(SIGSEGV, nullptr, &before);
  void* handle = hook_testing::load_fixture("libvlfx_ld_gnu_now.so");
  // The escaped dot and the final $ tie the pattern to this file name at the end of a path. The
  // fixture is already loaded here, so the refresh below can find it. No place to store the
  // original function is passed.
  ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(hook_testing::replacement_add),
                            nullptr),
            0);
  EXPECT_EQ(env->CallStaticIntMethod(handler, refresh, JNI_FALSE), 0);
  // The handler address read before and after the refresh must match, which shows that the refresh
  // left the JVM's SIGSEGV handling in place.
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_sigaction, before.sa_sigaction);
  // replacement_add returns 1000 + 1 + 1 = 1002, while the program's own vlfx_add would give 2, so
  // the value proves the fixture's call was redirected.
  EXPECT_EQ(hook_testing::symbol<hook_testing::binary_fn>(handle, "vlfx_call_add")(1, 1), 1002);

  env->CallStaticVoidMethod(handler, clear);
  // Refreshing right after a clear must still report 0, this time with the flag set.
  EXPECT_EQ(env->CallStaticIntMethod(handler, refresh, JNI_TRUE), 0);
  env->CallStaticVoidMethod(handler, clear);
  EXPECT_EQ(take_exception(env), "");
}

}  // namespace
