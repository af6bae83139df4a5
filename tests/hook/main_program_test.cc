// Automatic refresh with loads made by the program itself (not by a library): the loader
// names the program "" (glibc) and a fixed-address program has a load bias of 0; its
// imports of the loader are hooked like any library's. Built as a position-independent and
// as a fixed-address program.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

TEST(MainProgramTest, LoadsMadeByTheProgramItselfAreHookedBeforeTheyReturn) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr),
            0);
  ASSERT_EQ(vorlap_set_auto_refresh(1), 0);
  // This program's own import of dlopen.
  void* handle = dlopen(fixture_path("libvlfx_ld_gnu_now.so").c_str(), RTLD_NOW);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(symbol<binary_fn>(handle, "vlfx_call_add")(1, 1), 1002);
  ASSERT_EQ(vorlap_set_auto_refresh(0), 0);
}

}  // namespace
