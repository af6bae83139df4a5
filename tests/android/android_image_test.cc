// Each Android deliverable (TARVO_ANDROID_BINARIES: a folder like the AAR's jni/<abi>/) mapped
// as Android's loader maps it, without relocation, under this host build of the hook engine:
// the engine reads its dynamic table, finds every export through the image's hash tables (the
// GNU table, and the SysV table alone as a loader before API 23 would offer it), and rewrites
// every slot a relocation names a symbol in, read-only RELRO pages included.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "android_image.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vorlap.h"

namespace {

using android_image::MappedImage;

const char* const kDeliverables[] = {"libvorlap-tarvo.so", "libwreckscan-anr.so", "libtarvo-hprof-dump.so",
                                     "libwreckscan.so", "libwreckscan-handler.so", "libwreckscan-trampoline.so"};

#if defined(__aarch64__)
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT, kAbs64 = R_AARCH64_ABS64;
#else
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbs64 = R_X86_64_64;
#endif

std::string binary(const char* name) {
  const char* folder = getenv("TARVO_ANDROID_BINARIES");
  return std::string(folder == nullptr ? "" : folder) + "/" + name;
}

enum class HashTables { kAsShipped, kSysvOnly };

class AndroidImageTest : public ::testing::TestWithParam<std::tuple<const char*, HashTables>> {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("TARVO_ANDROID_BINARIES"), nullptr) << "set TARVO_ANDROID_BINARIES to the Android binaries' folder";
    image_ = std::make_unique<MappedImage>(binary(std::get<0>(GetParam())));
    ASSERT_EQ(image_->error(), "");
    if (std::get<1>(GetParam()) == HashTables::kSysvOnly) {
      ASSERT_TRUE(image_->hide_gnu_hash());
    }
    ASSERT_TRUE(image_->seal());
    ASSERT_EQ(vl_elf_init(&elf_, image_->bias(), image_->phdr(), image_->phnum(), image_->path().c_str()), 0);
    ASSERT_EQ(elf_.uses_gnu_hash, std::get<1>(GetParam()) == HashTables::kAsShipped ? 1 : 0);
  }

  std::unique_ptr<MappedImage> image_;
  vl_elf_image elf_;
};

TEST_P(AndroidImageTest, EveryExportIsFoundThroughTheHashTables) {
  auto exports = image_->exports();
  // The trampoline exports nothing; every library exports its interface.
  if (strcmp(std::get<0>(GetParam()), "libwreckscan-trampoline.so") != 0) {
    EXPECT_GT(exports.size(), 0u);
  }
  for (const auto& [name, index] : exports) {
    uint32_t found = 0;
    EXPECT_EQ(vl_elf_find_symidx_by_name(&elf_, name.c_str(), &found), 0) << name;
    EXPECT_EQ(found, index) << name;
  }
  uint32_t none = 0;
  EXPECT_EQ(vl_elf_find_symidx_by_name(&elf_, "tarvo_no_such_symbol", &none), VL_RESULT_SYMBOL_NOT_FOUND);
}

TEST_P(AndroidImageTest, EverySymbolSlotIsRewritten) {
  auto slots = image_->symbol_slots();
  ASSERT_GT(slots.size(), 0u);
  for (const auto& slot : slots) {
    ASSERT_NE(slot.slot, 0u) << slot.symbol << ": slot outside the image";
    ASSERT_TRUE(slot.type == kJumpSlot || slot.type == kGlobDat || slot.type == kAbs64) << slot.symbol << " " << slot.type;
  }
  // A replacement per symbol, each distinct and far from any real address.
  std::map<std::string, uintptr_t> replacements;
  for (const auto& slot : slots) replacements.emplace(slot.symbol, 0x7e5700000000u + 0x100 * replacements.size());
  for (const auto& [symbol, replacement] : replacements) {
    void* previous = nullptr;
    ASSERT_EQ(vl_elf_hook(&elf_, symbol.c_str(), reinterpret_cast<void*>(replacement), &previous), 0) << symbol;
  }
  for (const auto& slot : slots) {
    uintptr_t value = *reinterpret_cast<const uintptr_t*>(slot.slot);
    uintptr_t expected = replacements[slot.symbol] + (slot.type == kAbs64 ? slot.addend : 0);
    EXPECT_EQ(value, expected) << slot.symbol << " at " << std::hex << slot.slot;
  }
}

std::string case_name(const ::testing::TestParamInfo<AndroidImageTest::ParamType>& info) {
  std::string name = std::get<0>(info.param);
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + (std::get<1>(info.param) == HashTables::kAsShipped ? "_shipped" : "_sysv_only");
}

INSTANTIATE_TEST_SUITE_P(Deliverables, AndroidImageTest,
                         ::testing::Combine(::testing::ValuesIn(kDeliverables),
                                            ::testing::Values(HashTables::kAsShipped, HashTables::kSysvOnly)),
                         case_name);

}  // namespace
