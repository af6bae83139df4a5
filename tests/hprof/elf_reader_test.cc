// The ELF reader: checked against readelf's view of real libraries, and against small built
// images for the edges of each search step and for input that points outside the image.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "elf_builder.h"
#include "tarvo_linker/elf_reader.h"
#include "tarvo_linker/elf_wrapper.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using linker::ElfReader;
using linker::FileElfWrapper;
using linker::MemoryElfWrapper;

// Load address that LookupSymbol is given. It is large and non-zero, so a result that lacks the
// bias, or has it twice, cannot equal the expected address.
constexpr unsigned long long kBias = 0x7a5000000000ULL;

void* At(uint64_t value) { return reinterpret_cast<void*>(kBias + value); }

// The process's address space in use, from /proc/self/statm (its first field, in pages).
[[maybe_unused]] uint64_t CurrentAddressSpace() {
  unsigned long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "re");
  if (statm != nullptr) {
    if (fscanf(statm, "%lu", &pages) != 1) pages = 0;
    fclose(statm);
  }
  return uint64_t{pages} * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// ---- readelf as the oracle -------------------------------------------------------------

struct OracleSymbol {
  std::string name;
  uint64_t value;
  std::string type;
  bool defined;
  bool hidden_version;  // name@VERSION: an older version that only explicit requests bind to
};

// Symbol tables in readelf -sW order: ".dynsym", ".symtab", and the debug data's ".symtab".
struct Oracle {
  std::map<std::string, std::vector<OracleSymbol>> tables;
};

// Reads the listing line by line with two pieces of state: prefix, which changes at the debug data
// marker and holds for the rest, and table, which each "Symbol table" heading sets. Symbol rows go
// to the table named last, in file order, on which the first-match rule in ExpectedValues relies.
Oracle ReadOracle(const std::string& path) {
  Oracle oracle;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string table, prefix;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("=== .gnu_debugdata", 0) == 0) {
      prefix = "debug";
      continue;
    }
    size_t quote = line.find("Symbol table '");
    if (quote != std::string::npos) {
      // 14 is the length of "Symbol table '". A heading with '.symtab' gives ".symtab", or
      // "debug.symtab" after the marker.
      table = prefix + line.substr(quote + 14, line.find('\'', quote + 14) - quote - 14);
      continue;
    }
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    // Keeps rows whose first word ends in a colon, as in "12:", and drops the column titles, blank
    // lines and other text. The size test comes first, so w[0] exists when it is read.
    if (w.size() < 7 || w[0].back() != ':' || w[0] == "Num:") continue;
    // Num: Value Size Type Bind Vis [visibility notes in brackets] Ndx [Name [(version)]]
    size_t at = 6;
    // A note may hold a space and so span words: with "[<other>:" at 6 and "88]" at 7, the inner
    // loop stops at 7 and at becomes 8, the section column.
    while (at < w.size() && w[at].front() == '[') {
      while (at < w.size() && w[at].back() != ']') at++;
      at++;
    }
    if (at + 1 >= w.size()) continue;  // the null entry has no name
    OracleSymbol s;
    s.value = std::stoull(w[1], nullptr, 16);
    s.type = w[3];
    s.defined = w[at] != "UND";
    const std::string& versioned = w[at + 1];
    size_t at_sign = versioned.find('@');
    // "f@@V2" gives the name f in its default version, "f@V1" the name f in a hidden one. Without
    // an @, at_sign is npos and the whole word is the name.
    s.name = versioned.substr(0, at_sign);
    s.hidden_version = at_sign != std::string::npos && versioned.compare(at_sign, 2, "@@") != 0;
    oracle.tables[table].push_back(s);
  }
  return oracle;
}

// IFUNC and TLS symbols do not count: the value of the first is a resolver's address, that of the
// second an offset, and neither is the address a caller wants.
bool IsFunctionOrObject(const OracleSymbol& s) { return s.type == "FUNC" || s.type == "OBJECT"; }

// What a lookup must give for each name: the non-zero value of the dynamic table's defined
// function or object in its default version (never an older, hidden one, nor an IFUNC
// resolver), else the first defined function or object of the full symbol table, else that of
// the debug data's table. Empty when nothing should be found.
std::map<std::string, std::set<uint64_t>> ExpectedValues(const Oracle& oracle) {
  auto table = [&](const char* which) {
    auto it = oracle.tables.find(which);
    return it == oracle.tables.end() ? std::vector<OracleSymbol>{} : it->second;
  };
  std::map<std::string, std::set<uint64_t>> expected;
  // The result is a set because the dynamic table may hold more than one such entry for a name; a
  // lookup may then return any of the values.
  for (const OracleSymbol& s : table(".dynsym"))
    if (s.defined && IsFunctionOrObject(s) && !s.hidden_version && s.value != 0) expected[s.name].insert(s.value);
  for (const char* which : {".symtab", "debug.symtab"}) {
    for (const OracleSymbol& s : table(which)) {
      // The first match fills the set, so later ones of the same name find it non-empty and are
      // skipped, in this table and the next. A value from the dynamic table blocks both in the
      // same way.
      if (s.defined && IsFunctionOrObject(s) && expected[s.name].empty())
        expected[s.name].insert(s.value);
    }
  }
  return expected;
}

struct OracleCase {
  const char* label;
  const char* library;
  const char* oracle;
  size_t at_least;  // symbols checked, so that an empty oracle cannot pass
};
void PrintTo(const OracleCase& c, std::ostream* out) { *out << c.label; }

class ElfReaderOracle : public ::testing::TestWithParam<OracleCase> {};

// Collects the names from every table and looks each one up once. A name for which ExpectedValues
// gives no address, such as one with just a hidden dynamic version and no other entry, must come
// back as null.
TEST_P(ElfReaderOracle, FindsEveryDefinedFunctionAndObjectAtReadelfsValuePlusBias) {
  const OracleCase& c = GetParam();
  Oracle oracle = ReadOracle(c.oracle);
  ElfReader reader(std::make_shared<FileElfWrapper>(c.library));
  ASSERT_TRUE(reader.Init()) << c.library;

  std::set<std::string> names;
  for (const auto& [table, symbols] : oracle.tables)
    for (const OracleSymbol& s : symbols)
      if (s.defined && IsFunctionOrObject(s)) names.insert(s.name);
  ASSERT_GE(names.size(), c.at_least);

  std::map<std::string, std::set<uint64_t>> all_expected = ExpectedValues(oracle);
  size_t wrong = 0;
  for (const std::string& name : names) {
    const std::set<uint64_t>& expected = all_expected[name];
    auto found = reinterpret_cast<uintptr_t>(reader.LookupSymbol(name.c_str(), kBias, false));
    // A null result for an expected symbol fails too: 0 - kBias wraps round to a huge value that
    // is not in the set.
    bool ok = expected.empty() ? found == 0 : expected.count(found - kBias) == 1;
    // Reports the first 10 mismatches in detail; the count goes on, and the check after the loop
    // gives the total.
    if (!ok && ++wrong <= 10)
      ADD_FAILURE() << name << ": got 0x" << std::hex << found << ", readelf gives 0x"
                    << (expected.empty() ? 0 : *expected.begin()) << " + bias";
  }
  EXPECT_EQ(wrong, 0u) << "of " << names.size() << " symbols";
}

INSTANTIATE_TEST_SUITE_P(
    RealAndStandInLibraries, ElfReaderOracle,
    ::testing::Values(OracleCase{"libc", HPROF_SYSTEM_LIB "/libc.so.6", HPROF_ORACLE_DIR "/libc.txt", 1000},
                      OracleCase{"libstdcxx", HPROF_SYSTEM_LIB "/libstdc++.so.6",
                                 HPROF_ORACLE_DIR "/libstdcxx.txt", 3000},
                      OracleCase{"android_libart", HPROF_SYSTEM_LIB "/android/libart.so",
                                 HPROF_ORACLE_DIR "/android_libart.txt", 5000},
                      OracleCase{"standin_symtab", HPROF_FIXTURES "/symtab/" HPROF_ART_PATH,
                                 HPROF_ORACLE_DIR "/standin_symtab.txt", 14},
                      OracleCase{"standin_debugdata", HPROF_FIXTURES "/debugdata/" HPROF_ART_PATH,
                                 HPROF_ORACLE_DIR "/standin_debugdata.txt", 14}),
    [](const ::testing::TestParamInfo<OracleCase>& p) { return std::string(p.param.label); });

// ---- the search order, on built images -------------------------------------------------

std::shared_ptr<MemoryElfWrapper> Image(std::string bytes) { return std::make_shared<MemoryElfWrapper>(bytes); }

// One built image and one lookup in it. expected is the value without the bias; 0 stands for null,
// so a case cannot ask for a symbol found at value 0.
struct LookupCase {
  std::string label;
  ElfLayout layout;
  const char* name;
  bool dynamic_only;
  uint64_t expected;  // 0: not found
};
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.label; }

std::string MiniDebugInfo(std::vector<SymbolDef> symbols) {
  ElfLayout embedded;
  embedded.full = std::move(symbols);
  return XzCompress(BuildElf(embedded));
}

// The outer image exports an unrelated symbol, so a lookup of another name has to get past a
// working dynamic table first.
ElfLayout WithDebugData(std::string data) {
  ElfLayout layout;
  layout.dynamic = {{"exported", 0x100}};
  layout.debug_data = std::move(data);
  return layout;
}

ElfLayout Layout(std::vector<SymbolDef> dynamic, std::vector<SymbolDef> full = {}) {
  ElfLayout layout;
  layout.dynamic = std::move(dynamic);
  layout.full = std::move(full);
  return layout;
}

std::vector<LookupCase> LookupCases() {
  std::vector<LookupCase> cases;
  auto add = [&](std::string label, ElfLayout layout, const char* name, bool dynamic_only, uint64_t expected) {
    cases.push_back({std::move(label), std::move(layout), name, dynamic_only, expected});
  };
  // The three symbols share the one bucket, so the search has to walk the chain to its last entry.
  add("gnu_hash_finds_a_hashed_symbol", Layout({{"alpha", 0x10}, {"beta", 0x20}, {"gamma", 0x30}}), "gamma",
      true, 0x30);
  ElfLayout sysv = Layout({{"alpha", 0x10}, {"beta", 0x20}});
  sysv.gnu_hash = false;
  sysv.sysv_hash = true;
  add("sysv_hash_alone_is_searched", sysv, "beta", true, 0x20);
  ElfLayout both = Layout({{"sysv_only", 0x10}, {"in_both", 0x20}});
  both.sysv_hash = true;
  // The GNU table now starts at index 2, "in_both". The SysV table still holds "sysv_only" at
  // index 1, and the lookup must return null all the same.
  both.gnu_first_hashed = 2;  // the GNU table leaves "sysv_only" out
  add("with_both_tables_only_gnu_is_searched", both, "sysv_only", true, 0);
  add("with_both_tables_gnu_finds_its_symbols", both, "in_both", true, 0x20);
  ElfLayout empty_bucket = Layout({{"alpha", 0x10}});
  // One symbol makes two entries with the null one, so starting at 2 hashes nothing and the bucket
  // is 0.
  empty_bucket.gnu_first_hashed = 2;
  add("empty_gnu_bucket_finds_nothing", empty_bucket, "alpha", true, 0);
  ElfLayout bloom = Layout({{"alpha", 0x10}});
  // The chain still holds "alpha"; only the zeroed filter word turns the lookup away.
  bloom.gnu_bloom_empty = true;
  add("failing_bloom_test_finds_nothing", bloom, "alpha", true, 0);
  add("symtab_only_symbol_found_when_searching_everything", Layout({{"alpha", 0x10}}, {{"local_fn", 0x40}}),
      "local_fn", false, 0x40);
  add("symtab_only_symbol_not_found_when_dynamic_only", Layout({{"alpha", 0x10}}, {{"local_fn", 0x40}}),
      "local_fn", true, 0);
  add("dynamic_value_zero_falls_through_to_symtab", Layout({{"zero", 0}}, {{"zero", 0x50}}), "zero", false, 0x50);
  add("symtab_object_found", Layout({}, {{"table", 0x60, STT_OBJECT}}), "table", false, 0x60);
  // Two entries of one name: the TLS one comes first and has to be passed over rather than end the
  // search.
  add("symtab_entries_of_other_types_skipped", Layout({}, {{"tls", 0x70, STT_TLS}, {"tls", 0x78, STT_FUNC}}),
      "tls", false, 0x78);
  add("undefined_symtab_entry_is_no_address", Layout({}, {{"imported", 0, STT_FUNC, SHN_UNDEF}}), "imported",
      false, 0);
  add("first_symtab_match_wins", Layout({}, {{"twice", 0x80}, {"twice", 0x90}}), "twice", false, 0x80);
  add("debug_data_symbol_found_at_its_embedded_value",
      WithDebugData(MiniDebugInfo({{"hidden_fn", 0x1234}, {"hidden_obj", 0x2000, STT_OBJECT}})), "hidden_obj",
      false, 0x2000);
  add("debug_data_not_searched_when_dynamic_only", WithDebugData(MiniDebugInfo({{"hidden_fn", 0x1234}})),
      "hidden_fn", true, 0);
  std::string truncated = MiniDebugInfo({{"hidden_fn", 0x1234}});
  truncated.resize(truncated.size() / 2);
  add("truncated_debug_data_finds_nothing", WithDebugData(truncated), "hidden_fn", false, 0);
  std::string corrupt = MiniDebugInfo({{"hidden_fn", 0x1234}});
  // Flips bits in one byte near the middle; the length is unchanged, so the damage shows only in
  // decoding or its checks.
  corrupt[corrupt.size() / 2] ^= 0x55;
  add("corrupt_debug_data_finds_nothing", WithDebugData(corrupt), "hidden_fn", false, 0);
  add("debug_data_that_is_not_xz_finds_nothing", WithDebugData("not compressed at all"), "hidden_fn", false, 0);
  add("unknown_name_finds_nothing", Layout({{"alpha", 0x10}}, {{"beta", 0x20}}), "delta", false, 0);
  ElfLayout widest_shift = Layout({{"alpha", 0x10}, {"beta", 0x20}});
  // 31 is the largest shift defined for a 32-bit hash and leaves 0 or 1 of it. The damage cases
  // below go on with 32.
  widest_shift.gnu_bloom_shift = 31;
  add("gnu_bloom_shift_of_31_is_used", widest_shift, "beta", true, 0x20);

  // What the dynamic table may give, through either hash table: a defined function or object
  // in its default version, as the loader would bind an unversioned reference.
  for (bool sysv_only : {false, true}) {
    // Gives the image exactly one of the two hash tables, so each rule below is tested once
    // through GNU and once through SysV.
    auto dynamic = [sysv_only](std::vector<SymbolDef> symbols, std::vector<SymbolDef> full = {}) {
      ElfLayout layout = Layout(std::move(symbols), std::move(full));
      layout.gnu_hash = !sysv_only;
      layout.sysv_hash = sysv_only;
      return layout;
    };
    auto label = [sysv_only](const char* what) { return std::string(sysv_only ? "sysv_" : "gnu_") + what; };
    // The numbers after the type are the section and the version: 2 | kHiddenVersion is 0x8002,
    // hidden, while plain 3 is a default version. The hidden entry comes first, so a search that
    // stops at the first matching name would return 0x10.
    add(label("default_version_taken_over_an_earlier_hidden_one"),
        dynamic({{"memcpy", 0x10, STT_FUNC, 1, 2 | kHiddenVersion}, {"memcpy", 0x20, STT_FUNC, 1, 3}}), "memcpy",
        true, 0x20);
    add(label("default_version_taken_over_a_later_hidden_one"),
        dynamic({{"memcpy", 0x20, STT_FUNC, 1, 3}, {"memcpy", 0x10, STT_FUNC, 1, 2 | kHiddenVersion}}), "memcpy",
        true, 0x20);
    add(label("hidden_version_alone_leaves_the_search_to_symtab"),
        dynamic({{"old_only", 0x10, STT_FUNC, 1, 2 | kHiddenVersion}}, {{"old_only", 0x50}}), "old_only", false,
        0x50);
    add(label("versioned_and_unversioned_objects_found"),
        dynamic({{"plain", 0x10, STT_OBJECT}, {"versioned", 0x20, STT_OBJECT, 1, 2}}), "versioned", true, 0x20);
    add(label("ifunc_resolver_not_taken_as_the_function"), dynamic({{"fast_copy", 0x30, STT_GNU_IFUNC}}),
        "fast_copy", false, 0);
    add(label("tls_offset_not_taken_as_an_address"), dynamic({{"tls_var", 0x8, STT_TLS}}), "tls_var", false, 0);
    // The entry has a non-zero value, 0x40, so it is the undefined section and not the value that
    // rules it out.
    add(label("undefined_entry_not_taken"), dynamic({{"imported", 0x40, STT_FUNC, SHN_UNDEF}}), "imported",
        false, 0);
  }
  return cases;
}

class ElfReaderLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ElfReaderLookup, SearchesDynamicThenFullThenDebugData) {
  const LookupCase& c = GetParam();
  ElfReader reader(Image(BuildElf(c.layout)));
  ASSERT_TRUE(reader.Init());
  // An expected 0 maps to nullptr instead of At(0), which would be the bias itself.
  EXPECT_EQ(reader.LookupSymbol(c.name, kBias, c.dynamic_only), c.expected ? At(c.expected) : nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfReaderLookup, ::testing::ValuesIn(LookupCases()),
                         [](const ::testing::TestParamInfo<LookupCase>& p) { return p.param.label; });

TEST(ElfReaderDebugData, DecompressesTheEmbeddedFileAndRefusesATruncatedStream) {
  std::string embedded = BuildElf(Layout({}, {{"hidden_fn", 0x1234}}));
  std::string compressed = XzCompress(embedded);
  std::string out;
  ElfReader whole(Image(BuildElf(WithDebugData(compressed))));
  ASSERT_TRUE(whole.Init());
  ASSERT_TRUE(whole.DecGnuDebugdata(out));
  EXPECT_EQ(out, embedded);

  // The stream footer is 12 bytes, so cutting 8 leaves the compressed data whole and spoils just
  // the end. The reader must refuse the stream even though the full content could have been
  // decoded.
  compressed.resize(compressed.size() - 8);
  ElfReader truncated(Image(BuildElf(WithDebugData(compressed))));
  ASSERT_TRUE(truncated.Init());
  std::string none;
  EXPECT_FALSE(truncated.DecGnuDebugdata(none));
}

// A stream may ask for far more memory than debug data needs: the decoder refuses it before
// allocating, whatever the section holds.
struct DemandCase {
  const char* label;
  std::string (*stream)();
  bool decodes;
};
void PrintTo(const DemandCase& c, std::ostream* out) { *out << c.label; }

std::string EmbeddedElf() { return BuildElf(Layout({}, {{"hidden_fn", 0x1234}})); }

// The dictionary rows change the size that the stream declares and not its data, so the refusal of
// 2 GiB can come from the header alone. For the output, exactly 64 MiB passes and one byte more
// fails.
const DemandCase kDemandCases[] = {
    {"dictionary_of_32_MiB_declared",
     [] { return XzCompress(EmbeddedElf(), XzOptions{6, 32u << 20}); }, true},
    {"dictionary_of_2_GiB_declared",
     [] { return XzCompress(EmbeddedElf(), XzOptions{6, 2u << 30}); }, false},
    {"output_of_64_MiB", [] { return XzZeros(64u << 20); }, true},
    {"output_beyond_64_MiB", [] { return XzZeros((64u << 20) + 1); }, false},
};

class ElfReaderDebugDataDemand : public ::testing::TestWithParam<DemandCase> {};

TEST_P(ElfReaderDebugDataDemand, DecodesOnlyWhatDebugDataCanNeed) {
  ElfReader reader(Image(BuildElf(WithDebugData(GetParam().stream()))));
  ASSERT_TRUE(reader.Init());
  std::string out;
  EXPECT_EQ(reader.DecGnuDebugdata(out), GetParam().decodes);
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfReaderDebugDataDemand, ::testing::ValuesIn(kDemandCases),
                         [](const ::testing::TestParamInfo<DemandCase>& p) { return std::string(p.param.label); });

// Run in a child whose address space is nearly full: the lookup must fail, not abort.
TEST(ElfReaderDebugData, AnAllocationThatFailsIsAFailedLookupNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator dies on a failed allocation by design";
#else
  // 60 MiB stays under the 64 MiB that the reader accepts, so a failure here comes from the
  // allocation and not from that cap. The image is made before the fork, outside the limit.
  std::string image = BuildElf(WithDebugData(XzZeros(60u << 20)));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit limit;
    getrlimit(RLIMIT_AS, &limit);
    // Leaves 24 MiB to spare: room for small allocations, too little for 60 MiB of output.
    limit.rlim_cur = CurrentAddressSpace() + (24u << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    // The limit does not bind everywhere (an emulator ignores it for its own sake).
    void* probe = mmap(nullptr, 32u << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // 32 MiB exceeds the 24 MiB left, so a mapping that works shows that the limit has no effect;
    // exit code 3 tells the parent to skip.
    if (probe != MAP_FAILED) _exit(3);
    // noexcept: as in the library, which is built without exceptions, a throw ends the process.
    auto looked_up = [&image]() noexcept {
      ElfReader reader(Image(image));
      return reader.Init() && reader.LookupSymbol("anything", kBias, false) == nullptr;
    };
    _exit(looked_up() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "address-space limits are not enforced here";
  // Exit code 0 means that the lookup returned null, 1 that it did not or that Init failed, 2 that
  // the limit could not be set. An abort shows up as a signal instead.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// ---- input that points outside the image -----------------------------------------------

struct DamageCase {
  const char* label;
  void (*damage)(std::string& image);
  // False in the rows that damage what Init checks: the file header, the section header table or
  // the section names. Damage to other sections shows only at lookup.
  bool init_succeeds;
  const char* name;  // looked up when Init succeeds; must not be found
};
void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.label; }

char& LastByte(std::string& image, const char* section) {
  const Elf64_Shdr* header = SectionHeader(image, section);
  return image[header->sh_offset + header->sh_size - 1];
}

void SetBloomShift(std::string& image, uint32_t shift) {
  // Word 3 of the GNU table is the shift, after bucket count, first index and bloom word count.
  reinterpret_cast<uint32_t*>(&image[SectionHeader(image, ".gnu.hash")->sh_offset])[3] = shift;
  SectionHeader(image, ".hash")->sh_size = 0;  // no SysV table to fall back on
}

// Each name sits in one table only: alpha and beta in .dynsym, the local ones in .symtab,
// hidden_fn in the debug data. When its table is damaged, no other table can supply the name.
ElfLayout Everything() {
  ElfLayout layout = Layout({{"alpha", 0x10}, {"beta", 0x20}}, {{"local_fn", 0x40}, {"local_obj", 0x48, STT_OBJECT}});
  layout.sysv_hash = true;
  layout.debug_data = MiniDebugInfo({{"hidden_fn", 0x1234}});
  return layout;
}

// Several values make a plain sum wrap round: e_shoff = 2^64 - 17 plus one 64-byte header is 47 in
// 64-bit arithmetic, which looks like a place inside the image. A bounds check that trusts such a
// sum would pass.
const DamageCase kDamageCases[] = {
    {"section_header_table_past_the_end",
     [](std::string& i) { ElfHeader(i)->e_shoff = i.size() - 8; }, false, nullptr},
    {"section_header_count_past_the_end", [](std::string& i) { ElfHeader(i)->e_shnum = 0xfff0; }, false, nullptr},
    {"section_header_offset_overflowing", [](std::string& i) { ElfHeader(i)->e_shoff = ~uint64_t{0} - 16; },
     false, nullptr},
    {"section_name_table_index_out_of_range", [](std::string& i) { ElfHeader(i)->e_shstrndx = 200; }, false,
     nullptr},
    {"section_name_table_past_the_end",
     [](std::string& i) { SectionHeader(i, ".shstrtab")->sh_size = 1 << 20; }, false, nullptr},
    {"header_size_beyond_the_image", [](std::string& i) { ElfHeader(i)->e_ehsize = 0xffff; }, false, nullptr},
    {"section_entry_size_not_64", [](std::string& i) { ElfHeader(i)->e_shentsize = 40; }, false, nullptr},
    {"not_elf", [](std::string& i) { i[1] = 'X'; }, false, nullptr},
    {"symtab_past_the_end", [](std::string& i) { SectionHeader(i, ".symtab")->sh_offset = i.size() + 64; }, true,
     "local_fn"},
    {"symtab_size_overflowing", [](std::string& i) { SectionHeader(i, ".symtab")->sh_size = ~uint64_t{0} - 8; },
     true, "local_fn"},
    {"symbol_names_past_their_table", [](std::string& i) { SectionHeader(i, ".strtab")->sh_size = 3; }, true,
     "local_fn"},
    {"dynamic_names_past_their_table", [](std::string& i) { SectionHeader(i, ".dynstr")->sh_size = 2; }, true,
     "beta"},
    {"gnu_hash_larger_than_its_section",
     [](std::string& i) {
       auto* words = reinterpret_cast<uint32_t*>(&i[SectionHeader(i, ".gnu.hash")->sh_offset]);
       // 0x40000000 buckets of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic and would
       // seem to fit.
       words[0] = 0x40000000;  // bucket count
       SectionHeader(i, ".hash")->sh_size = 0;  // no SysV table to fall back on
     },
     true, "beta"},
    {"gnu_hash_bucket_beyond_the_symbols",
     [](std::string& i) {
       auto* words = reinterpret_cast<uint32_t*>(&i[SectionHeader(i, ".gnu.hash")->sh_offset]);
       // The image has three dynamic entries, the null one included. The .hash section is left
       // intact, and "beta" must still not be found through it.
       words[6] = 5000;  // the only bucket
     },
     true, "beta"},
    {"gnu_hash_without_buckets",
     [](std::string& i) {
       // With a count of zero, taking the hash modulo the bucket count would divide by zero.
       reinterpret_cast<uint32_t*>(&i[SectionHeader(i, ".gnu.hash")->sh_offset])[0] = 0;
       SectionHeader(i, ".hash")->sh_size = 0;
     },
     true, "beta"},
    {"debug_data_past_the_end",
     [](std::string& i) { SectionHeader(i, ".gnu_debugdata")->sh_offset = i.size() - 4; }, true, "hidden_fn"},
    {"dynsym_past_the_end", [](std::string& i) { SectionHeader(i, ".dynsym")->sh_offset = i.size(); }, true,
     "alpha"},
    // A string table must end with a NUL; one that does not is no string table.
    {"symbol_names_without_a_final_nul", [](std::string& i) { LastByte(i, ".strtab") = 'x'; }, true, "local_fn"},
    {"dynamic_names_without_a_final_nul", [](std::string& i) { LastByte(i, ".dynstr") = 'x'; }, true, "alpha"},
    {"section_names_without_a_final_nul", [](std::string& i) { LastByte(i, ".shstrtab") = 'x'; }, false, nullptr},
    // The bloom filter's second bit is h >> shift; a shift of the word's width or more is no table.
    {"gnu_bloom_shift_of_32", [](std::string& i) { SetBloomShift(i, 32); }, true, "beta"},
    {"gnu_bloom_shift_huge", [](std::string& i) { SetBloomShift(i, 0xffffffff); }, true, "beta"},
};

class ElfReaderDamaged : public ::testing::TestWithParam<DamageCase> {};

// The damage is done before the reader sees the image. Where Init has to fail, name is null and
// nothing is looked up; where it succeeds, the damaged part must count as absent.
TEST_P(ElfReaderDamaged, NeverReadsOutsideTheImage) {
  const DamageCase& c = GetParam();
  std::string image = BuildElf(Everything());
  c.damage(image);
  // The image sits in a heap buffer of exactly its size, so a read past it is caught by
  // the sanitizer build.
  ElfReader reader(Image(image));
  ASSERT_EQ(reader.Init(), c.init_succeeds);
  if (c.name != nullptr) {
    EXPECT_EQ(reader.LookupSymbol(c.name, kBias, false), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ElfReaderDamaged, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& p) { return std::string(p.param.label); });

// Without a bound on the steps, the search for an absent name would go 1, 2, 1, 2 for ever. A name
// on the cycle is still found, as the walk meets it before it comes round.
TEST(ElfReaderDamaged, CyclicSysvChainEndsTheSearch) {
  ElfLayout layout = Layout({{"alpha", 0x10}, {"beta", 0x20}});
  layout.gnu_hash = false;
  layout.sysv_hash = true;
  std::string image = BuildElf(layout);
  auto* words = reinterpret_cast<uint32_t*>(&image[SectionHeader(image, ".hash")->sh_offset]);
  // Two header words and one bucket come before the chain, so chain[2] is word 5.
  words[2 + 1 + 2] = 1;  // chain[2] points back to 1
  ElfReader reader(Image(image));
  ASSERT_TRUE(reader.Init());
  EXPECT_EQ(reader.LookupSymbol("gamma", kBias, true), nullptr);
  EXPECT_EQ(reader.LookupSymbol("beta", kBias, true), At(0x20));
}

// ---- images --------------------------------------------------------------------------------

TEST(ElfWrapper, FileImagesOfMissingOrEmptyFilesAreInvalid) {
  TempDir dir;
  write_file(dir.file("empty.so"), "");
  // One file exists but has no bytes, the other cannot be opened; either way the constructor must
  // leave an invalid image, which Init then refuses, instead of failing itself.
  for (const std::string& path : {dir.file("empty.so"), dir.file("missing.so")}) {
    auto image = std::make_shared<FileElfWrapper>(path.c_str());
    EXPECT_FALSE(image->IsValid()) << path;
    ElfReader reader(image);
    EXPECT_FALSE(reader.Init()) << path;
  }
  FileElfWrapper null_path(nullptr);
  EXPECT_FALSE(null_path.IsValid());
}

TEST(ElfWrapper, MemoryImageTakesTheBufferOver) {
  std::string buffer = BuildElf(Layout({{"alpha", 0x10}}));
  const size_t size = buffer.size();
  // The constructor empties the string it is given, which is why the size is noted first and why
  // Image hands over its own copy.
  MemoryElfWrapper image(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(image.IsValid());
  EXPECT_EQ(image.size(), size);
  std::string nothing;
  EXPECT_FALSE(MemoryElfWrapper(nothing).IsValid());
}

// A copy would point into the original's buffer or mapping, which dies with the original.
TEST(ElfWrapper, ImagesCannotBeCopied) {
  EXPECT_FALSE(std::is_copy_constructible<MemoryElfWrapper>::value);
  EXPECT_FALSE(std::is_copy_assignable<MemoryElfWrapper>::value);
  EXPECT_FALSE(std::is_copy_constructible<FileElfWrapper>::value);
  EXPECT_FALSE(std::is_copy_assignable<FileElfWrapper>::value);
}

TEST(ElfReaderInit, ShortImagesAreRefused) {
  // The first has 4 bytes, the second 44: both start with the ELF magic but are shorter than the
  // 64-byte file header, so reading its later fields would run past the end.
  for (std::string bytes : {std::string("\x7f" "ELF"), std::string("\x7f" "ELF") + std::string(40, '\0')}) {
    ElfReader reader(Image(bytes));
    EXPECT_FALSE(reader.Init()) << bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarvo::testing
