// Automatic refresh under a real JVM: System.load of a library that a request matches gets
// the hook before it returns, with no refresh call.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "jvm.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;
using namespace tarvo::testing;

TEST(AutoRefreshJvmTest, SystemLoadHooksTheLibraryItLoads) {
  ScopedBuildProp props(api_level(30));
  ASSERT_NE(jvm_env(), nullptr);
  // The JVM handles SIGSEGV itself: keep the engine's handler out of its way.
  vorlap_enable_sigsegv_protection(0);
  ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr),
            0);
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  ASSERT_EQ(jvm_load_library(fixture_path("libvlfx_ld_gnu_now.so")), "");
  void* handle = dlopen(fixture_path("libvlfx_ld_gnu_now.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(symbol<binary_fn>(handle, "vlfx_call_add")(1, 1), 1002);
  EXPECT_EQ(vorlap_set_auto_refresh(0), 0);
}

}  // namespace
