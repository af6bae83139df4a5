// ELF image set-up, symbol lookup and slot rewriting on images assembled for each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "hook_test_support.h"
#include "synthetic_image.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vl_util.h"
#include "vorlap/vorlap.h"

namespace {

using hook_testing::EngineLog;
using hook_testing::SyntheticImage;
using hook_testing::SyntheticLayout;
using Hash = SyntheticLayout::Hash;

#if defined(__aarch64__)
// Relocation numbers differ by machine, so the images must use those of the machine the engine was
// built for.
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT, kAbs64 = R_AARCH64_ABS64,
                   kRelative = R_AARCH64_RELATIVE;
constexpr uint16_t kMachine = EM_AARCH64;
#else
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT, kAbs64 = R_X86_64_64,
                   kRelative = R_X86_64_RELATIVE;
constexpr uint16_t kMachine = EM_X86_64;
#endif

// A recognisable value that is compared but not called, so it need not point at code.
void* const kReplacement = reinterpret_cast<void*>(0x5eed);

int init(vl_elf_image* image, SyntheticImage& synthetic) {
  return vl_elf_init(image, synthetic.bias(), synthetic.phdr(), synthetic.phnum(), synthetic.path());
}

// --- header check ----------------------------------------------------------------------------

struct HeaderCase {
  const char* name;
  void (*change)(Elf64_Ehdr*);
  int expected;
};

// Passes the check as it stands. Each case below starts from a fresh copy and changes at most one
// field, so a wrong result points at that field.
Elf64_Ehdr valid_header() {
  Elf64_Ehdr ehdr = {};
  memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_DYN;
  ehdr.e_machine = kMachine;
  ehdr.e_version = EV_CURRENT;
  return ehdr;
}

TEST(ElfHeaderTest, AcceptsOnlyLittleEndian64BitImagesOfThisMachine) {
  const HeaderCase cases[] = {
      {"shared object", [](Elf64_Ehdr*) {}, 0},
      {"executable", [](Elf64_Ehdr* e) { e->e_type = ET_EXEC; }, 0},
      {"relocatable", [](Elf64_Ehdr* e) { e->e_type = ET_REL; }, VL_RESULT_BAD_ELF},
      {"bad magic", [](Elf64_Ehdr* e) { e->e_ident[1] = 'e'; }, VL_RESULT_BAD_ELF},
      {"32-bit", [](Elf64_Ehdr* e) { e->e_ident[EI_CLASS] = ELFCLASS32; }, VL_RESULT_BAD_ELF},
      {"big-endian", [](Elf64_Ehdr* e) { e->e_ident[EI_DATA] = ELFDATA2MSB; }, VL_RESULT_BAD_ELF},
      {"ident version 0", [](Elf64_Ehdr* e) { e->e_ident[EI_VERSION] = 0; }, VL_RESULT_BAD_ELF},
      {"other machine", [](Elf64_Ehdr* e) { e->e_machine = EM_RISCV; }, VL_RESULT_BAD_ELF},
      {"version 0", [](Elf64_Ehdr* e) { e->e_version = 0; }, VL_RESULT_BAD_ELF},
  };
  for (const auto& c : cases) {
    Elf64_Ehdr ehdr = valid_header();
    c.change(&ehdr);
    EXPECT_EQ(vl_elf_check_elfheader(reinterpret_cast<uintptr_t>(&ehdr)), c.expected) << c.name;
  }
}

// --- set-up ----------------------------------------------------------------------------------

TEST(ElfInitTest, RejectsMissingArguments) {
  SyntheticImage synthetic(SyntheticLayout{});
  vl_elf_image image;
  // The other arguments are usable in both calls, so the result can only come from the zero base
  // here and from the null path in the next call.
  EXPECT_EQ(vl_elf_init(&image, 0, synthetic.phdr(), 2, synthetic.path()), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vl_elf_init(&image, synthetic.bias(), synthetic.phdr(), 2, nullptr), VL_RESULT_INVALID_ARGUMENT);
}

TEST(ElfInitTest, ReadsTablesOfACompleteImage) {
  SyntheticLayout layout;
  layout.imports = {"imp"};
  layout.defined = {"def"};
  // Each entry gives symbol index, relocation type and slot number. Index 0 is the null symbol, so
  // "imp" is 1 and "def" is 2.
  layout.plt = {{1, kJumpSlot, 0}};
  layout.dyn = {{1, kGlobDat, 1}, {2, kAbs64, 2}};
  SyntheticImage synthetic(layout);
  EngineLog log;
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  EXPECT_EQ(image.base_addr, synthetic.bias());
  EXPECT_EQ(image.ehdr, synthetic.bias());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(image.symtab), synthetic.at(SyntheticImage::kSymtab));
  EXPECT_EQ(image.strtab, reinterpret_cast<const char*>(synthetic.at(SyntheticImage::kStrtab)));
  // An Elf64_Rela entry takes 24 bytes: one PLT relocation gives 24 and two data relocations give
  // 48.
  EXPECT_EQ(image.plt_rel_size, 24u);
  EXPECT_EQ(image.dyn_rel_size, 48u);
  EXPECT_EQ(image.uses_rela, 1);
  EXPECT_EQ(image.uses_gnu_hash, 1);
  // The GNU hash table covers symbols from this index on. The null symbol and the one import come
  // before it, so the first hashed symbol is 2.
  EXPECT_EQ(image.sym_offset, 2u);
  EXPECT_TRUE(log.has('I', "vorlap", std::string("init OK: ") + synthetic.path() +
                                         " (RELA GNU_HASH PLT:24 DYN:48 ANDROID:0)"));
}

struct InitFailure {
  const char* name;
  // Applied to a finished image just before set-up, so it must edit the mapped bytes and not the
  // layout.
  void (*corrupt)(SyntheticImage&);
  const char* message;  // nullptr: none expected
};

TEST(ElfInitTest, RejectsUnusableDynamicData) {
  const InitFailure cases[] = {
      {"no loadable segment", [](SyntheticImage& s) { s.as<Elf64_Phdr>(SyntheticImage::kPhdr)->p_type = PT_NOTE; },
       "Can NOT found the first load segment. "},
      {"no dynamic segment", [](SyntheticImage& s) { s.as<Elf64_Phdr>(SyntheticImage::kPhdr)[1].p_type = PT_NOTE; },
       "Can NOT found dynamic segment. "},
      {"no program headers counted",
       [](SyntheticImage& s) { s.as<Elf64_Ehdr>(0)->e_phnum = 0; }, "Can NOT found dynamic segment. "},
      {"table below base", [](SyntheticImage& s) { s.as<Elf64_Dyn>(SyntheticImage::kDynamic)[0].d_un.d_ptr = -64; },
       nullptr},
      {"no symbol table",
       [](SyntheticImage& s) {
         // Retagging as DT_DEBUG hides the entry but keeps its place. Writing DT_NULL would end
         // the dynamic table here and hide the entries after it as well.
         for (auto* d = s.as<Elf64_Dyn>(SyntheticImage::kDynamic); d->d_tag != DT_NULL; d++)
           if (d->d_tag == DT_SYMTAB) d->d_tag = DT_DEBUG;
       },
       "symtab == NULL"},
      {"no string table",
       [](SyntheticImage& s) {
         for (auto* d = s.as<Elf64_Dyn>(SyntheticImage::kDynamic); d->d_tag != DT_NULL; d++)
           if (d->d_tag == DT_STRTAB) d->d_tag = DT_DEBUG;
       },
       "strtab == NULL"},
      {"no hash table",
       [](SyntheticImage& s) {
         for (auto* d = s.as<Elf64_Dyn>(SyntheticImage::kDynamic); d->d_tag != DT_NULL; d++)
           if (d->d_tag == DT_GNU_HASH) d->d_tag = DT_DEBUG;
       },
       "bucket == NULL"},
  };
  for (const auto& c : cases) {
    SyntheticImage synthetic(SyntheticLayout{});
    c.corrupt(synthetic);
    EngineLog log;
    vl_elf_image image;
    EXPECT_EQ(init(&image, synthetic), VL_RESULT_BAD_ELF) << c.name;
    // Without an expected message only the result code is checked.
    if (c.message == nullptr) continue;
    std::string message = c.message;
    // A trailing space marks a message that the engine completes with the library's path. The
    // others come from the final check, which logs the path in a second line.
    if (message.back() == ' ') {
      EXPECT_TRUE(log.has('E', "vorlap", message + synthetic.path())) << c.name << "\n" << log.text();
    } else {
      EXPECT_TRUE(log.has('E', "vorlap", message)) << c.name;
      EXPECT_TRUE(log.has('E', "vorlap", std::string("elf init check failed. ") + synthetic.path())) << c.name;
    }
  }
}

TEST(ElfInitTest, RejectsLoadAddressThatWrapsAround) {
  Elf64_Phdr phdr[1] = {};
  phdr[0].p_type = PT_LOAD;
  // This is 2^64 - 0x100, so adding the 0x1000 passed below gives 0xf00 modulo 2^64, an address
  // under the bias itself. No image is mapped there, so the rejection has to come before any
  // header is read from memory.
  phdr[0].p_vaddr = UINT64_MAX - 0xff;
  vl_elf_image image;
  EXPECT_EQ(vl_elf_init(&image, 0x1000, phdr, 1, "/wrap.so"), VL_RESULT_BAD_ELF);
}

TEST(ElfInitTest, RejectsPackedStreamWithoutSignature) {
  // The first stream is shorter than the four-byte signature, and the second is long enough but
  // ends its signature in '1' where the decoder wants '2'.
  const std::vector<uint8_t> streams[] = {{'A', 'P', 'S'}, {'A', 'P', 'S', '1', 0, 0}};
  for (const auto& stream : streams) {
    SyntheticLayout layout;
    layout.android = stream;
    SyntheticImage synthetic(layout);
    EngineLog log;
    vl_elf_image image;
    EXPECT_EQ(init(&image, synthetic), VL_RESULT_BAD_ELF);
    EXPECT_TRUE(log.has('E', "vorlap", "android rel/rela format error"));
  }
}

// The entry format of every relocation table follows the tags that name a format; without
// DT_PLTREL (no PLT relocations) the data tables alone decide. Disagreeing tags, or an entry
// size that is not the format's, leave no safe way to read the tables.
struct FormatCase {
  const char* name;
  bool rela;
  bool pltrel_tag;
  // Lets a case add one tag that the layout does not write itself, such as an entry size that
  // contradicts the table.
  int64_t extra_tag;  // replaces the DT_NULL terminator when not DT_NULL
  uint64_t extra_value;
  int expected;
};

TEST(ElfInitTest, RelocationFormatFollowsEveryTagThatNamesOne) {
  const FormatCase cases[] = {
      {"RELA data table, no DT_PLTREL", true, false, DT_NULL, 0, 0},
      {"REL data table, no DT_PLTREL", false, false, DT_NULL, 0, 0},
      {"RELA with DT_RELAENT 24", true, false, DT_RELAENT, sizeof(Elf64_Rela), 0},
      {"RELA with DT_RELAENT 16", true, false, DT_RELAENT, sizeof(Elf64_Rel), VL_RESULT_BAD_ELF},
      {"REL with DT_RELENT 24", false, false, DT_RELENT, sizeof(Elf64_Rela), VL_RESULT_BAD_ELF},
      {"RELA table, DT_PLTREL says REL", true, false, DT_PLTREL, DT_REL, VL_RESULT_BAD_ELF},
      {"REL table, DT_PLTREL says RELA", false, false, DT_PLTREL, DT_RELA, VL_RESULT_BAD_ELF},
      {"DT_PLTREL names no format", true, false, DT_PLTREL, 3, VL_RESULT_BAD_ELF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticLayout layout;
    layout.imports = {"target"};
    layout.rela = c.rela;
    layout.pltrel_tag = c.pltrel_tag;
    // Both relocations name symbol 1 and there is no PLT table, so the data table's tag is the
    // only source of the format unless the case adds another.
    layout.dyn = {{1, kGlobDat, 0}, {1, kAbs64, 1}};
    SyntheticImage synthetic(layout);
    if (c.extra_tag != DT_NULL) {
      // Finds the terminator, puts the extra tag in its place and writes a new terminator one
      // entry later.
      auto* d = synthetic.as<Elf64_Dyn>(SyntheticImage::kDynamic);
      while (d->d_tag != DT_NULL) d++;
      *d = Elf64_Dyn{c.extra_tag, {c.extra_value}};
      d[1] = Elf64_Dyn{DT_NULL, {0}};
      // Program header 1 is the dynamic segment. It must grow by the added entry, or the new
      // terminator would lie outside the size it declares.
      synthetic.as<Elf64_Phdr>(SyntheticImage::kPhdr)[1].p_memsz += sizeof(Elf64_Dyn);
    }
    vl_elf_image image;
    ASSERT_EQ(init(&image, synthetic), c.expected);
    if (c.expected != 0) continue;
    EXPECT_EQ(image.uses_rela, c.rela ? 1 : 0);
    ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), 0);
    EXPECT_EQ(*synthetic.slot(0), kReplacement);
    EXPECT_EQ(*synthetic.slot(1), kReplacement);
    // No relocation names slot 2, so a change here would mean that entries were read with the
    // wrong size or layout.
    EXPECT_EQ(*synthetic.slot(2), SyntheticImage::initial(2));
  }
}

// --- symbol lookup ---------------------------------------------------------------------------

class SymbolLookupTest : public ::testing::TestWithParam<Hash> {};

// Runs once for each hash style. The expected indexes are the same in all of them, because they
// follow the symbol table: null symbol, imports, then defined names in layout order.
TEST_P(SymbolLookupTest, FindsDefinedAndImportedSymbols) {
  SyntheticLayout layout;
  layout.imports = {"imp_one", "imp_two"};
  layout.defined = {"alpha", "beta", "gamma", "delta"};
  layout.hash = GetParam();
  SyntheticImage synthetic(layout);
  EngineLog log;
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  // With both tables present the GNU one is used, whichever of the two tags comes first.
  bool gnu = GetParam() != Hash::kSysv;
  EXPECT_EQ(image.uses_gnu_hash, gnu ? 1 : 0);

  const std::pair<const char*, uint32_t> expected[] = {{"imp_one", 1}, {"imp_two", 2}, {"alpha", 3},
                                                       {"beta", 4},    {"gamma", 5},   {"delta", 6}};
  for (const auto& [name, index] : expected) {
    uint32_t found = 0;
    EXPECT_EQ(vl_elf_find_symidx_by_name(&image, name, &found), 0) << name;
    EXPECT_EQ(found, index) << name;
  }
  // A failed lookup must leave the caller's index alone. The two names are a prefix and an
  // extension of "alpha", so a comparison that stops at the shorter length would wrongly match.
  uint32_t untouched = 77;
  EXPECT_EQ(vl_elf_find_symidx_by_name(&image, "alph", &untouched), VL_RESULT_SYMBOL_NOT_FOUND);
  EXPECT_EQ(vl_elf_find_symidx_by_name(&image, "alphabet", &untouched), VL_RESULT_SYMBOL_NOT_FOUND);
  EXPECT_EQ(untouched, 77u);
  // The GNU table leaves out imports, so symbol 2 has to be found apart from its buckets and is
  // logged as UNDEF. The SysV table covers the whole symbol table and its message makes no such
  // distinction.
  if (gnu) {
    EXPECT_TRUE(log.has('I', "vorlap", "found imp_two at symidx: 2 (GNU_HASH UNDEF)"));
    EXPECT_TRUE(log.has('I', "vorlap", "found gamma at symidx: 5 (GNU_HASH DEF)"));
  } else {
    EXPECT_TRUE(log.has('I', "vorlap", "found gamma at symidx: 5 (ELF_HASH)"));
  }
}

INSTANTIATE_TEST_SUITE_P(HashStyles, SymbolLookupTest,
                         ::testing::Values(Hash::kGnu, Hash::kSysv, Hash::kGnuThenSysv, Hash::kSysvThenGnu));

struct Corruption {
  const char* name;
  Hash hash;
  void (*corrupt)(SyntheticImage&);
};

// Every table ends where the image's segment ends (a guard page follows): a lookup through a
// corrupted table must report "not found" without reading past it, and must terminate.
TEST(SymbolLookupTest, CorruptedHashTablesAreNeverReadOutside) {
  // Constants, so that the lambdas below can use them without a capture; a capturing lambda would
  // not convert to the plain function pointer in Corruption. The GNU header is four words: bucket
  // count, first hashed symbol, bloom word count and bloom shift. One 8-byte bloom word follows at
  // 16, the single bucket at 24 and the chain at 28.
  constexpr size_t kGnu = SyntheticImage::kGnuHash, kSysv = SyntheticImage::kSysvHash;
  const Corruption cases[] = {
      {"gnu: no buckets", Hash::kGnu, [](SyntheticImage& s) { *s.as<uint32_t>(kGnu) = 0; }},
      {"gnu: no bloom words", Hash::kGnu, [](SyntheticImage& s) { s.as<uint32_t>(kGnu)[2] = 0; }},
      {"gnu: buckets past the segment", Hash::kGnu, [](SyntheticImage& s) { *s.as<uint32_t>(kGnu) = 0x40000000; }},
      {"gnu: bloom past the segment", Hash::kGnu, [](SyntheticImage& s) { s.as<uint32_t>(kGnu)[2] = 0x10000000; }},
      {"gnu: bucket index past the symbols", Hash::kGnu,
       [](SyntheticImage& s) {
         // Unless the filter passes the name, the lookup ends here and the bad bucket goes unread.
         s.as<uint64_t>(kGnu + 16)[0] = ~uint64_t{0};  // bloom admits everything
         s.as<uint32_t>(kGnu + 24)[0] = 0x7fffffff;
       }},
      {"gnu: chain without end marker", Hash::kGnu,
       [](SyntheticImage& s) {
         s.as<uint64_t>(kGnu + 16)[0] = ~uint64_t{0};
         // The low bit of a chain word marks the end of the chain. 0xfffffffe has it clear, and
         // the words are filled up to the end of the image, so only a bounds check can stop the
         // walk.
         for (size_t off = kGnu + 28; off < SyntheticImage::kSize; off += 4) *s.as<uint32_t>(off) = 0xfffffffe;
       }},
      {"gnu: imports past the symbol table", Hash::kGnu, [](SyntheticImage& s) { s.as<uint32_t>(kGnu)[1] = 0x7fffffff; }},
      {"sysv: no buckets", Hash::kSysv, [](SyntheticImage& s) { *s.as<uint32_t>(kSysv) = 0; }},
      {"sysv: buckets past the segment", Hash::kSysv, [](SyntheticImage& s) { *s.as<uint32_t>(kSysv) = 0x40000000; }},
      {"sysv: bucket index past the symbols", Hash::kSysv, [](SyntheticImage& s) { s.as<uint32_t>(kSysv)[2] = 0x7fffffff; }},
      {"sysv: chain cycle", Hash::kSysv, [](SyntheticImage& s) { s.as<uint32_t>(kSysv)[3 + 1] = 1; }},
      {"sysv: chain count past the segment", Hash::kSysv,
       [](SyntheticImage& s) {
         // A SysV table holds bucket count, chain count, buckets and then chains. With one bucket
         // the chains start at word 3, so word 3 + 3 is the link of symbol 3, "gamma". The link
         // 0x3fffffff is below the forged count of 0x7fffffff, so comparing with the count alone
         // would accept it and read almost 4 GiB further on.
         s.as<uint32_t>(kSysv)[1] = 0x7fffffff;
         s.as<uint32_t>(kSysv)[3 + 3] = 0x3fffffff;
       }},
      {"name offset past the strings", Hash::kSysv,
       [](SyntheticImage& s) { s.as<Elf64_Sym>(SyntheticImage::kSymtab)[1].st_name = 0x7fffffff; }},
  };
  for (const auto& c : cases) {
    SyntheticLayout layout;
    layout.defined = {"alpha", "beta", "gamma"};
    layout.hash = c.hash;
    SyntheticImage synthetic(layout);
    c.corrupt(synthetic);
    vl_elf_image image;
    // Set-up still succeeds, since the damage matters only when a lookup follows the tables.
    ASSERT_EQ(init(&image, synthetic), 0) << c.name;
    uint32_t index = 99;
    // No symbol has this name, so a lookup cannot end early on a match and has to deal with the
    // damaged part.
    EXPECT_EQ(vl_elf_find_symidx_by_name(&image, "nothere", &index), VL_RESULT_SYMBOL_NOT_FOUND) << c.name;
    EXPECT_EQ(index, 99u) << c.name;
  }
}

// Hashes are 32 bits wide: a bloom shift of 32 or more cannot come from a linker, and
// shifting by it is undefined. Such a table finds nothing, not even its defined symbols.
TEST(SymbolLookupTest, BloomShiftOf32OrMoreRejectsTheTable) {
  // 31 and 32 lie on either side of the limit. 64 and 0xffffffff check that a large value is
  // compared as it is and not reduced to a small shift first.
  for (uint32_t shift : {6u, 31u, 32u, 33u, 64u, 0xffffffffu}) {
    SyntheticLayout layout;
    layout.imports = {"imported"};
    layout.defined = {"alpha"};
    SyntheticImage synthetic(layout);
    // Word 3 of the GNU header is the bloom shift.
    synthetic.as<uint32_t>(SyntheticImage::kGnuHash)[3] = shift;
    synthetic.as<uint64_t>(SyntheticImage::kGnuHash + 16)[0] = ~uint64_t{0};  // admits any shift
    vl_elf_image image;
    ASSERT_EQ(init(&image, synthetic), 0) << shift;
    uint32_t index = 0;
    EXPECT_EQ(vl_elf_find_symidx_by_name(&image, "alpha", &index), shift < 32 ? 0 : VL_RESULT_SYMBOL_NOT_FOUND)
        << shift;
  }
}

// --- slot rewriting --------------------------------------------------------------------------

TEST(ElfHookTest, RewritesFirstPltSlotAndEveryDataSlotOfTheSymbol) {
  SyntheticLayout layout;
  layout.imports = {"target", "other"};
  // Symbol 1 is the target and symbol 2 the other import. The target has two PLT entries, for
  // slots 1 and 2, to show that the PLT search stops at its first match.
  layout.plt = {{2, kJumpSlot, 0}, {1, kJumpSlot, 1}, {1, kJumpSlot, 2}};
  layout.dyn = {{1, kGlobDat, 3}, {2, kGlobDat, 4}, {1, kAbs64, 5}, {1, kRelative, 6}, {1, kJumpSlot, 7}};
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  void* previous = nullptr;
  EngineLog log;
  ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, &previous), 0);

  // Slots 0 and 4 belong to the other symbol and slot 2 is the second PLT entry. Slots 6 and 7
  // name the target in the data table, but with types that are not rewritten there: a relative
  // relocation and a jump slot. That leaves 1, 3 and 5.
  const bool rewritten[] = {false, true, false, true, false, true, false, false};
  for (size_t i = 0; i < 8; i++)
    EXPECT_EQ(*synthetic.slot(i), rewritten[i] ? kReplacement : SyntheticImage::initial(i)) << "slot " << i;
  // One output serves every rewritten slot and is overwritten each time. The PLT goes first and
  // the data table follows in order, so slots 1, 3 and 5 leave the old value of 5.
  EXPECT_EQ(previous, SyntheticImage::initial(5));  // the last slot rewritten
  EXPECT_TRUE(log.has('I', "vorlap", std::string("hooking target in ") + synthetic.path()));
  char ok[256];
  snprintf(ok, sizeof ok, "VL_HK_OK %p: %p -> %p target %s", static_cast<void*>(synthetic.slot(1)),
           SyntheticImage::initial(1), kReplacement, synthetic.path());
  EXPECT_TRUE(log.has('I', "vorlap", ok)) << log.text();
}

TEST(ElfHookTest, SlotAlreadyHoldingTheReplacementIsLeftAlone) {
  SyntheticLayout layout;
  layout.imports = {"target"};
  layout.plt = {{1, kJumpSlot, 0}};
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  void* first = nullptr;
  ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, &first), 0);
  // A marker that must survive the second call. Storing the slot's current value instead would
  // hand the caller its own replacement as the original, and calling through it would recurse.
  void* second = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, &second), 0);
  EXPECT_EQ(first, SyntheticImage::initial(0));
  EXPECT_EQ(second, reinterpret_cast<void*>(0x1));
}

TEST(ElfHookTest, ImageWithoutPltRelTagUsesRelEntriesEverywhere) {
  SyntheticLayout layout;
  layout.imports = {"target"};
  layout.rela = false;
  // A PLT table is present but no tag gives its format, so the engine has to take it from the data
  // table, here 16-byte REL entries without addends.
  layout.pltrel_tag = false;
  layout.plt = {{1, kJumpSlot, 0}};
  layout.dyn = {{1, kGlobDat, 1}, {1, kAbs64, 2}};
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  EXPECT_EQ(image.uses_rela, 0);
  ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), 0);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(*synthetic.slot(i), kReplacement) << i;
}

TEST(ElfHookTest, RejectsUnsetImageMissingArgumentsAndUnknownSymbols) {
  // An image that was not set up has null table pointers, so the hook must refuse it before
  // following them.
  vl_elf_image zeroed = {};
  EngineLog log;
  EXPECT_EQ(vl_elf_hook(&zeroed, "target", kReplacement, nullptr), VL_RESULT_ELF_NOT_READY);
  EXPECT_TRUE(log.has('E', "vorlap", "not inited"));

  SyntheticLayout layout;
  layout.imports = {"target"};
  layout.plt = {{1, kJumpSlot, 0}};
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  EXPECT_EQ(vl_elf_hook(&image, nullptr, kReplacement, nullptr), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vl_elf_hook(&image, "target", nullptr, nullptr), VL_RESULT_INVALID_ARGUMENT);
  void* previous = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(vl_elf_hook(&image, "absent", kReplacement, &previous), VL_RESULT_SYMBOL_NOT_FOUND);
  // A symbol that is not found changes neither the slots nor the caller's previous pointer.
  EXPECT_EQ(*synthetic.slot(0), SyntheticImage::initial(0));
  EXPECT_EQ(previous, reinterpret_cast<void*>(0x1));
}

// A slot outside the image (below its base, or past its loadable segment) is never read.
TEST(ElfHookTest, SlotOutsideTheImageIsBadElf) {
  // -64 wraps to an address 64 bytes below the bias. kSize - 4 starts inside the image, but only 4
  // of the slot's 8 bytes fit. kSize + 64 lies wholly past the end.
  for (uint64_t offset : {static_cast<uint64_t>(-64), uint64_t{SyntheticImage::kSize - 4},
                          uint64_t{SyntheticImage::kSize + 64}}) {
    SyntheticLayout layout;
    layout.imports = {"target"};
    layout.plt = {{1, kJumpSlot, 0}};
    SyntheticImage synthetic(layout);
    // Patched in the finished image, since the layout can only name slots by number. Set-up does
    // not look at relocation offsets, so the error appears when the hook reaches the entry.
    synthetic.as<Elf64_Rela>(SyntheticImage::kPltRel)->r_offset = offset;
    vl_elf_image image;
    ASSERT_EQ(init(&image, synthetic), 0);
    EXPECT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), VL_RESULT_BAD_ELF) << offset;
  }
}

TEST(ElfHookTest, PackedStreamSlotsOfTheSymbolAreRewritten) {
  // Three GLOB_DAT relocations grouped by info and offset step, then one of another symbol.
  std::vector<uint8_t> stream = {'A', 'P', 'S', '2'};
  // Numbers in the packed stream are signed LEB128, so each may take a different number of bytes.
  auto sleb = [&](int64_t v) { hook_testing::append_sleb(&stream, v); };
  sleb(4);                                   // relocations
  // The decoder adds a step before it uses the offset, so the start lies one slot early: -8 + 8
  // gives slot 0, and the next steps give slots 1, 2 and 3.
  sleb(SyntheticImage::slot_offset(0) - 8);  // initial offset
  // A group is its size, its flags, then the shared values: flag 1 shares the info and flag 2 the
  // offset step. With both set, no data follows for the single relocations.
  sleb(3); sleb(1 | 2); sleb(8); sleb(ELF64_R_INFO(1, kGlobDat));
  sleb(1); sleb(1 | 2); sleb(8); sleb(ELF64_R_INFO(2, kGlobDat));
  SyntheticLayout layout;
  layout.imports = {"target", "other"};
  layout.android = stream;
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  // The stored size leaves out the four signature bytes.
  EXPECT_EQ(image.android_rel_size, stream.size() - 4);
  ASSERT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), 0);
  const bool rewritten[] = {true, true, true, false};
  for (size_t i = 0; i < 4; i++)
    EXPECT_EQ(*synthetic.slot(i), rewritten[i] ? kReplacement : SyntheticImage::initial(i)) << i;
}

TEST(ElfHookTest, PackedRelStreamWithGroupAddendStopsDecodingWithoutFailure) {
  std::vector<uint8_t> stream = {'A', 'P', 'S', '2'};
  auto sleb = [&](int64_t v) { hook_testing::append_sleb(&stream, v); };
  sleb(2);
  sleb(SyntheticImage::slot_offset(0) - 8);
  sleb(1); sleb(1 | 2); sleb(8); sleb(ELF64_R_INFO(1, kGlobDat));  // slot 0
  // Flags 4 and 8 announce an addend shared by the group, here 16. REL relocations have no
  // addends, so the decoder logs an error and stops before it reaches slot 1.
  sleb(1); sleb(1 | 2 | 4 | 8); sleb(8); sleb(ELF64_R_INFO(1, kGlobDat)); sleb(16);
  SyntheticLayout layout;
  layout.imports = {"target"};
  // Makes the packed table the REL kind; in a RELA image the same group would be valid.
  layout.rela = false;
  layout.android = stream;
  SyntheticImage synthetic(layout);
  vl_elf_image image;
  ASSERT_EQ(init(&image, synthetic), 0);
  EngineLog log;
  // Relocations decoded before the bad group stay hooked, and the call still reports success: slot
  // 0 is rewritten and slot 1 keeps its value.
  EXPECT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), 0);
  EXPECT_TRUE(log.has('E', "vorlap", "unexpected r_addend in android.rel section"));
  EXPECT_EQ(*synthetic.slot(0), kReplacement);
  EXPECT_EQ(*synthetic.slot(1), SyntheticImage::initial(1));
}

// Slots are written with the protection of the mapping as it is now, and the library's
// file is the one its mapping shows, whatever lies at its path today: a cache read before
// the image was mapped, or before another file was mapped at its place, is read again.
struct StaleCase {
  const char* name;
  void (*change)(SyntheticImage&, const std::string& other_file);  // after the cache was read
  bool cached_image;    // the cache is read again once the image is mapped
  bool named_as_other;  // the image is set up under the other file's path
};

void map_other_file_in_place(SyntheticImage& s, const std::string& other) {
  // MAP_FIXED discards the pages it replaces, so the image is saved first and copied back after
  // the new file is mapped.
  std::vector<uint8_t> bytes(s.at(0), s.at(SyntheticImage::kSize));
  int fd = open(other.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // MAP_PRIVATE keeps the copied-back image out of the file, and the mapping stays valid after the
  // descriptor is closed.
  ASSERT_EQ(mmap(s.at(0), SyntheticImage::kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0), s.at(0));
  close(fd);
  memcpy(s.at(0), bytes.data(), bytes.size());
  // Slots read-only, as after RELRO: a stale rw entry would leave them so after the write.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // mprotect needs a page-aligned address, so the slots' offset is rounded down: with 4096-byte
  // pages 0x1010 becomes 0x1000.
  ASSERT_EQ(mprotect(s.at(SyntheticImage::kSlots & ~(page - 1)), page, PROT_READ), 0);
}

TEST(ElfHookTest, SlotsFollowTheMappingNotAStaleCacheOrThePath) {
  const StaleCase cases[] = {
      {"mapped after the cache was read", [](SyntheticImage&, const std::string&) {}, false, false},
      {"file at the path replaced", [](SyntheticImage& s, const std::string& other) {
         // rename swaps only the directory entry. The mapping still belongs to the old file, so
         // the path now leads to a file that is not the mapped one.
         ASSERT_EQ(rename(other.c_str(), s.path()), 0);
       }, true, false},
      {"another file mapped in place", map_other_file_in_place, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tarvo::testing::TempDir dir;
    std::string other = dir.file("libother.so");
    // The file must be as large as the image, because touching a mapped page past the end of its
    // file raises SIGBUS.
    tarvo::testing::write_file(other, std::string(SyntheticImage::kSize, '\0'));
    SyntheticLayout layout;
    layout.imports = {"target"};
    layout.plt = {{1, kJumpSlot, 0}};
    vl_maps_update();  // the cache predates the image
    SyntheticImage synthetic(layout);
    if (c.cached_image) {
      // Drops the cache and lets the query read it again, so it now holds the image as it was
      // before the case's change. The query returns 1 when it finds the address.
      vl_maps_invalidate();
      ASSERT_EQ(vl_maps_query(synthetic.bias(), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    }
    c.change(synthetic, other);
    vl_elf_image image;
    // Set-up must get the path that the mapping shows after the change. Only the third case maps
    // the other file, so only that case passes its name.
    ASSERT_EQ(vl_elf_init(&image, synthetic.bias(), synthetic.phdr(), synthetic.phnum(),
                          c.named_as_other ? other.c_str() : synthetic.path()),
              0);
    EngineLog log;
    EXPECT_EQ(vl_elf_hook(&image, "target", kReplacement, nullptr), 0) << log.text();
    EXPECT_EQ(*synthetic.slot(0), kReplacement);
    // The cache may still hold what the hook saw, so it is dropped to read the protection the slot
    // has now.
    vl_maps_invalidate();
    unsigned prot = 0;
    ASSERT_EQ(vl_util_get_addr_protect(reinterpret_cast<uintptr_t>(synthetic.slot(0)), nullptr, &prot), 0);
    // 1 is PROT_READ and 3 is PROT_READ | PROT_WRITE. The hook must put back what it found: the
    // third case made the slot's page read-only, while the other two leave it writable.
    EXPECT_EQ(prot, c.named_as_other ? 1u : 3u);
  }
}

}  // namespace
