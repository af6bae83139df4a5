// Import slots of fixture libraries made by GNU ld and lld, rewritten by a refresh pass:
// calls go to the replacement and previous_out reaches the original.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

struct Variant {
  const char* file;
  bool packed;  // data slots in an android-packed table (left unrelocated by glibc)
};

void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.file; }

std::string pattern_for(const char* file) {
  std::string pattern = "/";
  for (const char* c = file; *c != '\0'; c++) {
    if (*c == '.') pattern += '\\';
    pattern += *c;
  }
  return pattern + "$";
}

class SlotsTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    handle_ = load_fixture(GetParam().file);
    ASSERT_NE(handle_, nullptr);
    call_add_ = symbol<binary_fn>(handle_, "vlfx_call_add");
    call_mul_ = symbol<binary_fn>(handle_, "vlfx_call_mul");
    table_ = symbol<binary_fn const* (*)()>(handle_, "vlfx_table_address")();
  }

  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
  void* handle_ = nullptr;
  binary_fn call_add_ = nullptr;
  binary_fn call_mul_ = nullptr;
  binary_fn const* table_ = nullptr;
};

TEST_P(SlotsTest, RefreshRedirectsEverySlotOfTheHookedSymbolsOnly) {
  binary_fn before[3] = {table_[0], table_[1], table_[2]};
  binary_fn previous_add = nullptr;
  ASSERT_EQ(vorlap_register(pattern_for(GetParam().file).c_str(), "vlfx_add",
                            reinterpret_cast<void*>(replacement_add), reinterpret_cast<void**>(&previous_add)),
            0);
  ASSERT_EQ(vorlap_refresh(0), 0);

  EXPECT_EQ(call_add_(2, 3), 1005);  // PLT slot
  EXPECT_EQ(call_mul_(2, 3), 6);     // another symbol's slot is left alone
  EXPECT_EQ(table_[1], before[1]);
  if (GetParam().packed) {
    // glibc leaves the packed slots unrelocated: a pass never writes a slot that holds no
    // function yet (nor takes its content as previous); the PLT slot gives the previous value.
    EXPECT_EQ(table_[0], before[0]);
    EXPECT_EQ(table_[2], before[2]);
    EXPECT_EQ(previous_add, &vlfx_add);
    // Through a handle every slot is written as it is, the packed ones included.
    void* handle = vorlap_elf_open(GetParam().file);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(vorlap_got_hook_symbol(handle, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr), 0);
    vorlap_elf_close(handle);
    EXPECT_EQ(table_[0], &replacement_add);
    EXPECT_EQ(table_[2], &replacement_add);
  } else {
    EXPECT_EQ(table_[0], &replacement_add);
    EXPECT_EQ(table_[2], &replacement_add);
    EXPECT_EQ(before[0], &vlfx_add);
    EXPECT_EQ(table_[1], &vlfx_mul);
    EXPECT_EQ(previous_add, &vlfx_add);
    EXPECT_EQ(previous_add(2, 3), 5);
  }
}

// Fixtures with a GOT load of vlfx_mul (the packed ones have none).
class GotSlotsTest : public SlotsTest {};

TEST_P(GotSlotsTest, GotSlotAndPltSlotOfTheSameSymbol) {
  auto address_of_mul = symbol<binary_fn (*)()>(handle_, "vlfx_address_of_mul");
  binary_fn previous_mul = nullptr;
  ASSERT_EQ(vorlap_register(pattern_for(GetParam().file).c_str(), "vlfx_mul",
                            reinterpret_cast<void*>(replacement_mul), reinterpret_cast<void**>(&previous_mul)),
            0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(address_of_mul(), &replacement_mul);
  EXPECT_EQ(call_mul_(3, 4), 2012);
  EXPECT_EQ(table_[1], &replacement_mul);
  ASSERT_NE(previous_mul, nullptr);
  // Lazy PLT slots hand back the resolver stub, which still reaches the original.
  EXPECT_EQ(previous_mul(3, 4), 12);
}

TEST_P(SlotsTest, SymbolTheLibraryDoesNotUseChangesNothing) {
  binary_fn before[3] = {table_[0], table_[1], table_[2]};
  void* handle = vorlap_elf_open(GetParam().file);
  ASSERT_NE(handle, nullptr);
  void* previous = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(vorlap_got_hook_symbol(handle, "vlfx_sub", reinterpret_cast<void*>(replacement_add), &previous),
            VL_RESULT_SYMBOL_NOT_FOUND);
  vorlap_elf_close(handle);
  EXPECT_EQ(previous, reinterpret_cast<void*>(0x1));
  for (int i = 0; i < 3; i++) EXPECT_EQ(table_[i], before[i]);
  EXPECT_EQ(call_add_(2, 3), 5);
}

// Libraries without PLT relocations: the data-relocation tables alone say RELA, and every
// GOT and data-table slot is rewritten; an absolute slot with an addend keeps its offset
// from the new target, as the loader would have written it.
class GotOnlyTest : public ::testing::TestWithParam<Variant> {
 protected:
  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
};

TEST_P(GotOnlyTest, EveryGotAndDataSlotIsRewritten) {
  void* handle = load_fixture(GetParam().file);
  ASSERT_NE(handle, nullptr);
  binary_fn previous_add = nullptr, previous_mul = nullptr;
  std::string pattern = pattern_for(GetParam().file);
  ASSERT_EQ(vorlap_register(pattern.c_str(), "vlfx_add", reinterpret_cast<void*>(replacement_add),
                            reinterpret_cast<void**>(&previous_add)),
            0);
  ASSERT_EQ(vorlap_register(pattern.c_str(), "vlfx_mul", reinterpret_cast<void*>(replacement_mul),
                            reinterpret_cast<void**>(&previous_mul)),
            0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  if (GetParam().packed) {
    // glibc applies none of the packed relocations: every slot still holds no function, so a
    // pass leaves them all; through a handle they are written as they are.
    EXPECT_EQ(symbol<binary_fn const* (*)()>(handle, "vlgot_table_address")()[0], nullptr);
    void* by_suffix = vorlap_elf_open(GetParam().file);
    ASSERT_NE(by_suffix, nullptr);
    EXPECT_EQ(vorlap_got_hook_symbol(by_suffix, "vlfx_add", reinterpret_cast<void*>(replacement_add), nullptr), 0);
    EXPECT_EQ(vorlap_got_hook_symbol(by_suffix, "vlfx_mul", reinterpret_cast<void*>(replacement_mul), nullptr), 0);
    vorlap_elf_close(by_suffix);
  }

  EXPECT_EQ(symbol<binary_fn>(handle, "vlgot_call_add")(2, 3), 1005);
  EXPECT_EQ(symbol<binary_fn>(handle, "vlgot_call_mul")(2, 3), 2006);
  EXPECT_EQ(symbol<binary_fn (*)()>(handle, "vlgot_address_of_add")(), &replacement_add);
  EXPECT_EQ(symbol<binary_fn (*)()>(handle, "vlgot_address_of_mul")(), &replacement_mul);
  binary_fn const* table = symbol<binary_fn const* (*)()>(handle, "vlgot_table_address")();
  EXPECT_EQ(table[0], &replacement_add);
  EXPECT_EQ(table[1], &replacement_mul);
  EXPECT_EQ(symbol<const char* (*)()>(handle, "vlgot_add_plus_4_value")(),
            reinterpret_cast<const char*>(&replacement_add) + 4);
  if (!GetParam().packed) {
    // The loader filled these slots; the slot with the addend hands back its target too.
    EXPECT_EQ(previous_add, &vlfx_add);
    EXPECT_EQ(previous_mul, &vlfx_mul);
  }
}

const Variant kGotOnly[] = {{"libvlgot_ld_noplt.so", false},
                            {"libvlgot_ld_pltgot.so", false},
                            {"libvlgot_lld_noplt.so", false},
                            {"libvlgot_lld_packed.so", true}};

const Variant kUnpacked[] = {{"libvlfx_ld_gnu_lazy.so", false},   {"libvlfx_ld_gnu_now.so", false},
                              {"libvlfx_ld_sysv_lazy.so", false},  {"libvlfx_ld_sysv_now.so", false},
                              {"libvlfx_ld_both_now.so", false},   {"libvlfx_lld_gnu_now.so", false},
                              {"libvlfx_lld_sysv_lazy.so", false}, {"libvlfx_lld_both_lazy.so", false}};
const Variant kPacked[] = {{"libvlfx_lld_packed.so", true}, {"libvlfx_lld_packed_sysv.so", true}};

std::string variant_name(const ::testing::TestParamInfo<Variant>& param_info) {
  std::string name = param_info.param.file;
  return name.substr(3, name.size() - 6);  // without "lib" and ".so"
}

INSTANTIATE_TEST_SUITE_P(Linkers, SlotsTest, ::testing::ValuesIn(kUnpacked), variant_name);
INSTANTIATE_TEST_SUITE_P(Packed, SlotsTest, ::testing::ValuesIn(kPacked), variant_name);
INSTANTIATE_TEST_SUITE_P(Linkers, GotSlotsTest, ::testing::ValuesIn(kUnpacked), variant_name);
INSTANTIATE_TEST_SUITE_P(NoPlt, GotOnlyTest, ::testing::ValuesIn(kGotOnly), variant_name);

}  // namespace
