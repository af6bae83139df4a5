// Enumeration of loaded libraries in both modes, lookup from .symtab and .dynsym, and the
// export-table hook seen through later dlsym calls.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hook_test_support.h"
#include "vorlap/semi_dlfcn.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;
using tarvo::testing::api_level;
using tarvo::testing::ScopedBuildProp;

// Holds what one walk of semi_dl_iterate_phdr reported. collect appends one entry to each vector
// per record, so the same index in names, biases and sizes describes one library, and index 0 is
// the first one reported. Nothing empties it, so each walk that is examined on its own needs a
// fresh one.
struct Seen {
  std::vector<std::string> names;
  std::vector<uintptr_t> biases;
  std::vector<size_t> sizes;
};

// Copies the name into a std::string, so it outlives the record, which need only be valid during
// the call. The name must not be null, and data must point to a Seen. Returning 0 keeps the walk
// going to its end.
int collect(dl_phdr_info* info, size_t size, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->names.push_back(info->dlpi_name);
  seen->biases.push_back(info->dlpi_addr);
  seen->sizes.push_back(size);
  return 0;
}

// The first match in walk order wins. *bias is written on a match only, so callers set it
// beforehand.
bool has_name_ending(const Seen& seen, const std::string& suffix, uintptr_t* bias = nullptr) {
  for (size_t i = 0; i < seen.names.size(); i++) {
    const std::string& n = seen.names[i];
    // The size test comes first because the subtraction would wrap for a name shorter than the
    // suffix. "/a/libvlsym_full.so" has 19 characters and "/libvlsym_full.so" has 17, so the
    // comparison starts at offset 2.
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      if (bias != nullptr) *bias = seen.biases[i];
      return true;
    }
  }
  return false;
}

// One API level and the enumeration expected for it: loader_mode true means records led by the
// dynamic linker, false means a list taken from the memory map.
struct ModeCase {
  const char* name;
  std::map<std::string, std::string> props;
  bool loader_mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of its raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The level is read once per process: each level is a test case (a process) of its own.
class EnumerationModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EnumerationModeTest, ModeFollowsTheApiLevel) {
  const ModeCase& c = GetParam();
  ScopedBuildProp props(c.props);
  // Loaded before the walk, so that there is a known library to find; its bias is then read
  // independently through find_image to check the reported one.
  load_fixture("libvlsym_full.so");
  uintptr_t expected_bias = find_image("libvlsym_full.so").bias;
  Seen seen;
  EXPECT_EQ(semi_dl_iterate_phdr(collect, &seen), 0);
  // Stops the test here on an empty list, since names[0] is read further down.
  ASSERT_FALSE(seen.names.empty());
  uintptr_t bias = 0;
  EXPECT_TRUE(has_name_ending(seen, "/libvlsym_full.so", &bias));
  EXPECT_EQ(bias, expected_bias);
  for (const auto& name : seen.names) EXPECT_NE(name.c_str(), nullptr);
  if (c.loader_mode) {
    EXPECT_EQ(seen.names[0], "/system/bin/linker64");
    // The size argument tells a callback how much of the record it may read; the linker's record
    // must announce a whole dl_phdr_info.
    EXPECT_EQ(seen.sizes[0], sizeof(dl_phdr_info));
  } else {
    // The memory map lists only libraries: no "[vdso]" and no "/dev/" entries.
    for (const auto& name : seen.names) {
      EXPECT_FALSE(name.empty());
      EXPECT_NE(name[0], '[');
      // rfind with position 0 can match only at the start, so this is a prefix test: it gives 0
      // for a name under "/dev/" and npos for others.
      EXPECT_NE(name.rfind("/dev/", 0), 0u) << name;
    }
    EXPECT_NE(seen.names[0], "/system/bin/linker64");
  }
}

// A level set after the first enumeration changes nothing: the platform's level is fixed.
TEST(EnumerationTest, LevelIsReadOnceAtTheFirstEnumeration) {
  Seen seen;
  {
    // Level 30 has to be in place while the first enumeration of the process runs, because that is
    // the one whose answer is kept.
    ScopedBuildProp props(api_level(30));
    semi_dl_iterate_phdr(collect, &seen);
  }
  ScopedBuildProp props(api_level(19));
  Seen later;
  semi_dl_iterate_phdr(collect, &later);
  ASSERT_FALSE(later.names.empty());
  // Level 19 alone would select the memory map, which does not begin with this name, so seeing it
  // shows that level 30 is still in force.
  EXPECT_EQ(later.names[0], "/system/bin/linker64");
}

// Levels 20 and 21 sit on either side of the switch. A missing level and level 0 both have to fall
// back to the memory map.
INSTANTIATE_TEST_SUITE_P(Levels, EnumerationModeTest,
                         ::testing::Values(ModeCase{"no_level", {}, false}, ModeCase{"level_0", api_level(0), false},
                                           ModeCase{"level_20", api_level(20), false},
                                           ModeCase{"level_21", api_level(21), true},
                                           ModeCase{"level_23", api_level(23), true},
                                           ModeCase{"level_34", api_level(34), true}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) { return std::string(p.param.name); });

class EnumerationStopTest : public ::testing::TestWithParam<int> {};

// The lambda counts its calls through data and answers 0, then -1. The walk must hand that -1 back
// unchanged and make no third call, so at least two libraries have to be listed.
TEST_P(EnumerationStopTest, NonZeroCallbackResultEndsTheWalk) {
  ScopedBuildProp props(api_level(GetParam()));
  int calls = 0;
  int result = semi_dl_iterate_phdr(
      [](dl_phdr_info*, size_t, void* data) { return ++*static_cast<int*>(data) == 2 ? -1 : 0; }, &calls);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(calls, 2);
}

// One level from each side of 21, so both ways of enumerating must honour the stop.
INSTANTIATE_TEST_SUITE_P(Levels, EnumerationStopTest, ::testing::Values(19, 30));

TEST(EnumerationTest, LinkerRecordDescribesTheDynamicLinker) {
  ScopedBuildProp props(api_level(30));
  // Receives a shallow copy of the first record: dlpi_name and dlpi_phdr still point at memory
  // held elsewhere, and both are used after the walk has ended.
  dl_phdr_info linker = {};
  semi_dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        *static_cast<dl_phdr_info*>(data) = *info;
        // Ends the walk after the first record; with 0 the later libraries would overwrite the
        // copy.
        return 1;
      },
      &linker);
  ASSERT_STREQ(linker.dlpi_name, "/system/bin/linker64");
  // The record's program headers are the interpreter's own: it has a PT_DYNAMIC and loads.
  bool has_load = false, has_dynamic = false;
  for (int i = 0; i < linker.dlpi_phnum; i++) {
    has_load |= linker.dlpi_phdr[i].p_type == PT_LOAD;
    has_dynamic |= linker.dlpi_phdr[i].p_type == PT_DYNAMIC;
  }
  EXPECT_TRUE(has_load && has_dynamic);
  Dl_info info;
  // dladdr names the object that contains an address and returns 0 if there is none. The headers
  // must lie inside the host's ld-linux, although the record is named linker64.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(linker.dlpi_phdr), &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("ld-linux"), std::string::npos) << info.dli_fname;
}

// A symbol and whether semi_dlsym should find it in each build of the same fixture. Local symbols
// differ between the two, as they are listed in .symtab but not in .dynsym.
struct LookupCase {
  const char* symbol;
  bool in_full;      // found with the symbol table
  bool in_stripped;  // found from .dynsym alone
};

TEST(SemiDlfcnTest, LooksUpSymbolsFromTheSymbolTableOrTheDynamicOne) {
  const LookupCase cases[] = {
      {"vlsym_exported_function", true, true},
      {"vlsym_exported_value", true, true},
      {"local_twice", true, false},
      {"local_counter", true, false},
      {"vlsym_thread_value", false, false},  // STT_TLS
      {"vlsym_ifunc", false, false},         // STT_GNU_IFUNC
      {"vlsym_imported", false, false},      // an import has no address here
      {"vlsym_absent", false, false},
  };
  for (const char* file : {"libvlsym_full.so", "libvlsym_stripped.so"}) {
    SCOPED_TRACE(file);
    ScopedBuildProp props(api_level(30));
    void* loaded = load_fixture(file);
    // A handle of semi_dlopen's own kind, not interchangeable with the loader's handle in loaded:
    // semi_dlsym takes this one and dlsym the other.
    void* handle = semi_dlopen(file);
    ASSERT_NE(handle, nullptr);
    bool full = strstr(file, "full") != nullptr;
    for (const auto& c : cases) {
      void* found = semi_dlsym(handle, c.symbol);
      bool expected = full ? c.in_full : c.in_stripped;
      EXPECT_EQ(found != nullptr, expected) << c.symbol;
      void* by_loader = dlsym(loaded, c.symbol);
      // dlsym sees exported symbols only, so for the local names it gives null and there is
      // nothing to compare. Where both find a symbol, the addresses must agree.
      if (found != nullptr && by_loader != nullptr) {
        EXPECT_EQ(found, by_loader) << c.symbol;
      }
    }
    // dlsym cannot confirm local symbols, so exported accessors in the fixture return the true
    // addresses instead.
    if (full) {
      auto* counter = static_cast<int*>(semi_dlsym(handle, "local_counter"));
      EXPECT_EQ(counter, symbol<int* (*)()>(loaded, "vlsym_local_counter_address")());
      EXPECT_EQ(semi_dlsym(handle, "local_twice"), symbol<void* (*)()>(loaded, "vlsym_local_function_address")());
    }
    semi_dlclose(handle);
  }
}

TEST(SemiDlfcnTest, OpenMatchesWholeLastComponentsOrAbsoluteEnds) {
  ScopedBuildProp props(api_level(30));
  load_fixture("libmyvlfx_ld_gnu_now.so");
  EngineLog log;
  // This is the tail of a loaded library's name, but the character before it there is 'y' and not
  // '/', so it must not match.
  EXPECT_EQ(semi_dlopen("vlfx_ld_gnu_now.so"), nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "Library with name ends with \"/vlfx_ld_gnu_now.so\" is not loaded by system before."));
  void* by_name = semi_dlopen("libmyvlfx_ld_gnu_now.so");
  EXPECT_NE(by_name, nullptr);
  // An absolute path is accepted as well and must lead to the same library, which the equal symbol
  // addresses show.
  void* by_path = semi_dlopen(fixture_path("libmyvlfx_ld_gnu_now.so").c_str());
  EXPECT_NE(by_path, nullptr);
  EXPECT_EQ(semi_dlsym(by_name, "vlfx_call_add"), semi_dlsym(by_path, "vlfx_call_add"));
  semi_dlclose(by_name);
  semi_dlclose(by_path);

  EXPECT_EQ(semi_dlopen(nullptr), nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "pathname is null."));
  EXPECT_EQ(semi_dlopen(""), nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "pathname is empty."));
  semi_dlclose(nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "semi_hlib is null."));
  EXPECT_EQ(semi_dlsym(nullptr, "x"), nullptr);
  // The first word is what marks a handle as valid, and the refusal prints it in hexadecimal. The
  // array lives on the stack, so semi_dlclose has to reject it before releasing anything.
  uint32_t bogus[16] = {0x12345678};
  EXPECT_EQ(semi_dlsym(bogus, "x"), nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "Invalid semi_hlib, skip doing dlsym. 12345678"));
  semi_dlclose(bogus);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "Invalid semi_hlib, skip closing."));
}

TEST(SemiDlfcnTest, LibraryWhoseFileIsGoneCannotBeOpened) {
  ScopedBuildProp props(api_level(30));
  tarvo::testing::TempDir dir;
  std::string copy = dir.file("libvlsym_gone.so");
  tarvo::testing::write_file(copy, tarvo::testing::read_file(fixture_path("libvlsym_full.so")));
  ASSERT_NE(dlopen(copy.c_str(), RTLD_NOW), nullptr) << dlerror();
  // The mapping survives the unlink, so the library is still loaded and still enumerated, but its
  // file can no longer be opened for the symbol table.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EngineLog log;
  EXPECT_EQ(semi_dlopen("libvlsym_gone.so"), nullptr);
  EXPECT_TRUE(log.has('E', "semi_dlfcn", "Fail to open \"" + copy + "\"."));
  // The failure must be reported once, at the opening of the file, and not again by the later
  // stage.
  EXPECT_FALSE(log.has('E', "semi_dlfcn", "Failure in fill_rest_neccessary_data."));
}

// A symbol table whose stated entry size is not that of a 64-bit symbol cannot be read as
// one: it is refused (stepping by 24 bytes with the stated count would read past the copy).
TEST(SemiDlfcnTest, SymbolTableWithAnotherEntrySizeIsRefused) {
  ScopedBuildProp props(api_level(30));
  tarvo::testing::TempDir dir;
  const std::string original = tarvo::testing::read_file(fixture_path("libvlsym_full.so"));
  // 24 is sizeof(Elf64_Sym) and serves as the control: the same patching with the right size must
  // still work. The others are too small, off by one, or a multiple.
  for (uint64_t entry_size : {uint64_t{24}, uint64_t{8}, uint64_t{16}, uint64_t{23}, uint64_t{48}}) {
    SCOPED_TRACE(entry_size);
    std::string bytes = original;
    Elf64_Ehdr ehdr;
    // Headers are copied out and back with memcpy because a string's bytes carry no alignment
    // promise for these structures.
    memcpy(&ehdr, bytes.data(), sizeof ehdr);
    bool patched = false;
    for (size_t i = 0; i < ehdr.e_shnum; i++) {
      Elf64_Shdr shdr;
      size_t at = ehdr.e_shoff + i * sizeof shdr;
      ASSERT_LE(at + sizeof shdr, bytes.size());
      memcpy(&shdr, bytes.data() + at, sizeof shdr);
      if (shdr.sh_type != SHT_SYMTAB) continue;
      shdr.sh_entsize = entry_size;
      memcpy(&bytes[at], &shdr, sizeof shdr);
      patched = true;
    }
    // Without this, a fixture that had lost its symbol table would be tested unpatched.
    ASSERT_TRUE(patched);
    // Each round needs its own name, since earlier copies stay loaded and semi_dlopen searches by
    // name. The loader accepts all of them because it does not rely on section headers.
    std::string name = "libvlsym_entsize" + std::to_string(entry_size) + ".so";
    tarvo::testing::write_file(dir.file(name), bytes);
    ASSERT_NE(dlopen(dir.file(name).c_str(), RTLD_NOW), nullptr) << dlerror();
    EngineLog log;
    void* handle = semi_dlopen(name.c_str());
    // local_twice is found through .symtab only, so it tells whether that table was used, whether
    // or not semi_dlopen returned a handle.
    void* local = handle != nullptr ? semi_dlsym(handle, "local_twice") : nullptr;
    if (handle != nullptr) semi_dlclose(handle);
    EXPECT_EQ(local != nullptr, entry_size == sizeof(Elf64_Sym));
    EXPECT_EQ(log.has('E', "semi_dlfcn", "Fail to map symbol table of \"" + dir.file(name) + "\""),
              entry_size != sizeof(Elf64_Sym));
  }
}

// No EngineLog is created here, unlike in the tests that expect messages. Both calls fail in ways
// that would otherwise be logged.
TEST(SemiDlfcnTest, LogsNothingWhileItsSwitchIsOff) {
  tarvo::testing::StderrCapture capture;
  EXPECT_EQ(semi_dlopen(nullptr), nullptr);
  EXPECT_EQ(semi_dlopen("libnothing.so"), nullptr);
  EXPECT_EQ(capture.text().find("semi_dlfcn"), std::string::npos);
}

// --- export-table hook -----------------------------------------------------------------------

int replacement_answer() { return 4242; }

TEST(ExportHookTest, LaterLookupsThroughTheTableSeeTheReplacement) {
  for (const char* file : {"libvlexp.so", "libvlexp_sysv.so"}) {
    SCOPED_TRACE(file);
    ScopedBuildProp props(api_level(30));
    void* handle = load_fixture(file);
    vl_maps_invalidate();  // mapped after the previous round read the maps cache
    uintptr_t bias = find_image(file).bias;
    // Taken before the hook, while the lookup still gives the library's own function.
    auto original = symbol<int (*)()>(handle, "vlexp_answer");
    void* previous = nullptr;
    EngineLog log;
    ASSERT_EQ(vorlap_export_symtable_hook(file, "vlexp_answer", reinterpret_cast<void*>(replacement_answer), &previous),
              0);
    // The previous value is the symbol entry's st_value, an offset from the load bias and not a
    // callable address. With a bias of 0x7f0000000000 and a previous value of 0x1130, the function
    // is at 0x7f0000001130.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(previous) + bias, reinterpret_cast<uintptr_t>(original));
    auto looked_up = symbol<int (*)()>(handle, "vlexp_answer");
    EXPECT_EQ(looked_up, &replacement_answer);
    EXPECT_EQ(looked_up(), 4242);
    // Only the table entry changes, not the function's code, so a pointer obtained earlier still
    // reaches the original.
    EXPECT_EQ(original(), 42);
    EXPECT_TRUE(log.has('I', "vorlap_ext", "Found owner lib '" + find_image(file).path + "' by suffix '/" + file + "'."));

    // An import lies outside the hash chains; its entry is rewritten all the same.
    void* previous_import = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(vorlap_export_symtable_hook(file, "vlexp_imported", reinterpret_cast<void*>(replacement_answer),
                                          &previous_import),
              0);
    // An undefined symbol has an st_value of 0. The variable started as 0x1, so null here shows
    // that it was really written.
    EXPECT_EQ(previous_import, nullptr);
  }
}

TEST(ExportHookTest, ReportsMissingLibrariesSymbolsAndArguments) {
  ScopedBuildProp props(api_level(30));
  load_fixture("libvlexp.so");
  void* r = reinterpret_cast<void*>(replacement_answer);
  // A marker that no failing call may overwrite; it is checked once after all of them.
  void* previous = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(vorlap_export_symtable_hook(nullptr, "vlexp_answer", r, &previous), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vorlap_export_symtable_hook("vlexp.so", "vlexp_answer", r, &previous), VL_RESULT_SYMBOL_NOT_FOUND);
  // The library is looked up before the symbol name is checked, so a null name gives "not found"
  // here but "invalid argument" below, where the library exists.
  EXPECT_EQ(vorlap_export_symtable_hook("libnothing.so", nullptr, r, &previous), VL_RESULT_SYMBOL_NOT_FOUND);
  EXPECT_EQ(vorlap_export_symtable_hook("", "vlexp_answer", r, &previous), VL_RESULT_SYMBOL_NOT_FOUND);
  EXPECT_EQ(vorlap_export_symtable_hook("libvlexp.so", nullptr, r, &previous), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vorlap_export_symtable_hook("libvlexp.so", "vlexp_answer", nullptr, &previous), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vorlap_export_symtable_hook("libvlexp.so", "vlexp_absent", r, &previous), VL_RESULT_SYMBOL_NOT_FOUND);
  EXPECT_EQ(previous, reinterpret_cast<void*>(0x1));
  // Opening the loaded library again yields the same image, so this lookup shows that none of the
  // refused calls changed its export table.
  EXPECT_EQ(dlsym(dlopen(fixture_path("libvlexp.so").c_str(), RTLD_NOW), "vlexp_answer") != r, true);
}

}  // namespace
