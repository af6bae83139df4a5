// The private resolver: where a loaded library is found (loader list, memory map), and the
// two dlopen families at the API levels where they behave differently.
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "hprof_test_util.h"
#include "tarvo_linker/map_util.h"
#include "tarvo_linker/tarvo_dlfcn.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using linker::DlFcn;
using linker::MapUtil;

const std::string kArtDynsym = HPROF_FIXTURES "/dynsym/" HPROF_ART_PATH;
const std::string kArtSymtab = HPROF_FIXTURES "/symtab/" HPROF_ART_PATH;
const std::string kArtDebugdata = HPROF_FIXTURES "/debugdata/" HPROF_ART_PATH;
constexpr char kResolverSource[] = "hprof_fast_dump/src/main/cpp/tarvo_linker/tarvo_dlfcn.cc";
constexpr char kSuspendVm[] = "_ZN3art3Dbg9SuspendVMEv";
constexpr char kMutexLock[] = "_ZN3art5Mutex13ExclusiveLockEPNS_6ThreadE";  // hidden in symtab/debugdata

// Builds the form CheckReports returns, with "unknown" as the tag. It ends in the text of errno 0,
// so errno has to be zero when the expected check fails.
std::string Check(const char* operation, const char* expression) {
  return std::string("unknown ") + kResolverSource + " " + operation + ": " + expression + ": " +
         strerror(0);
}

// ---- MapUtil ---------------------------------------------------------------------------

struct EndsWithCase {
  const char* text;
  const char* suffix;
  bool expected;
};

// The match is a plain substring search without a path boundary, which is why mylibart.so passes.
// In /data/libart.so/lib64/libart.so the first hit is at index 6 and stops well before the end, so
// the later, real ending is not considered.
TEST(MapUtilEndsWith, OnlyTheFirstOccurrenceCounts) {
  const EndsWithCase cases[] = {
      {"/apex/com.android.art/lib64/libart.so", "libart.so", true},
      {"libart.so", "libart.so", true},
      {"/data/libart.so/lib64/libart.so", "libart.so", false},  // first occurrence is a directory
      {"/system/lib64/libart.so.1", "libart.so", false},
      {"/system/lib64/libartbase.so", "libart.so", false},
      {"/system/lib64/mylibart.so", "libart.so", true},
      {"", "libart.so", false},
      {nullptr, "libart.so", false},
      {"/system/lib64/libart.so", nullptr, false},
  };
  for (const EndsWithCase& c : cases)
    EXPECT_EQ(MapUtil::EndsWith(c.text, c.suffix), c.expected) << (c.text ? c.text : "null");
}

struct MapsLineCase {
  const char* line;
  bool parses;
  // Compared only when parses is true; the zeros in the rejected cases are filler.
  uint64_t start, end, offset;
  int flags;
  const char* path;
};

TEST(MapUtilMapsLine, ParsesRangePermissionsOffsetAndPath) {
  // Write permission has no flag here, so rw-p gives kReadable alone. A missing path is accepted
  // as an empty string, but a line that stops before the offset is rejected. Spaces inside a path
  // survive and the final newline is dropped.
  const MapsLineCase cases[] = {
      {"7f12a000-7f12c000 r-xp 00003000 fe:01 1234   /apex/lib64/libart.so\n", true, 0x7f12a000, 0x7f12c000,
       0x3000, MapUtil::kReadable | MapUtil::kExecutable, "/apex/lib64/libart.so"},
      {"7f12a000-7f12c000 r--p 00000000 fe:01 1234   /path with spaces/libx.so\n", true, 0x7f12a000,
       0x7f12c000, 0, MapUtil::kReadable, "/path with spaces/libx.so"},
      {"7f000000-7f001000 rw-p 00000000 00:00 0\n", true, 0x7f000000, 0x7f001000, 0, MapUtil::kReadable, ""},
      {"7f000000-7f001000 ---p 00000000 00:00 0 \n", true, 0x7f000000, 0x7f001000, 0, 0, ""},
      {"7f000000-7f001000 --xp 00001000 00:00 0 [vdso]", true, 0x7f000000, 0x7f001000, 0x1000,
       MapUtil::kExecutable, "[vdso]"},
      {"7f000000-7f001000 r-xp\n", false, 0, 0, 0, 0, ""},
      {"garbage\n", false, 0, 0, 0, 0, ""},
  };
  for (const MapsLineCase& c : cases) {
    MapUtil::MapEntry entry;
    ASSERT_EQ(MapUtil::ParseMapsLine(c.line, &entry), c.parses) << c.line;
    if (!c.parses) continue;
    EXPECT_EQ(entry.start, c.start) << c.line;
    EXPECT_EQ(entry.end, c.end) << c.line;
    EXPECT_EQ(entry.offset, c.offset) << c.line;
    EXPECT_EQ(entry.flags, c.flags) << c.line;
    EXPECT_EQ(entry.path, c.path) << c.line;
  }
}

struct LoadedObject {
  // Input for the callback in FindByLoader, which fills the other two fields from the first match.
  // When nothing matches, address stays zero.
  std::string wanted;
  std::string name;
  ElfW(Addr) address = 0;
};

// The loader's own record of a loaded object, the reference for both GetLoadInfo functions.
LoadedObject FindByLoader(const std::string& suffix) {
  LoadedObject object;
  object.wanted = suffix;
  // dl_iterate_phdr takes a plain function pointer, so the lambda captures nothing and reaches the
  // object through data. A nonzero return ends the walk at the first match.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* o = static_cast<LoadedObject*>(data);
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        // The length is tested first because the subtraction would wrap for a name shorter than
        // the suffix.
        if (name.size() < o->wanted.size() || name.compare(name.size() - o->wanted.size(), o->wanted.size(), o->wanted) != 0)
          return 0;
        o->name = name;
        o->address = info->dlpi_addr;
        return 1;
      },
      &object);
  return object;
}

class MapUtilLoadInfo : public ::testing::TestWithParam<const char*> {};

// libc (separate read-only and executable segments), the stand-in runtime, and an lld
// layout whose executable segment shares its first page with the ELF header.
TEST_P(MapUtilLoadInfo, MemoryMapAndLoaderListAgreeWithTheLoader) {
  std::string library = GetParam();
  // Absolute paths are loaded here, while a bare name such as libc.so.6 has to be in the process
  // already. It also has no slash, so rfind returns npos, adding 1 wraps to 0 and the suffix is
  // the whole name.
  if (library.front() == '/') Preload(library);
  std::string suffix = library.substr(library.rfind('/') + 1);
  LoadedObject expected = FindByLoader(suffix);
  ASSERT_NE(expected.address, 0u) << suffix << " is not loaded";

  unsigned long long by_maps = 0, by_dl = 0;
  std::string maps_path, dl_path;
  ASSERT_TRUE(MapUtil::GetLoadInfoByMaps(suffix, &by_maps, maps_path));
  EXPECT_EQ(by_maps, expected.address);
  char real_expected[PATH_MAX], real_found[PATH_MAX];
  // The memory map holds the kernel's resolved path, while the loader's name may still contain
  // symlinks, so both are resolved before they are compared. The path from GetLoadInfoByDl must
  // equal the loader's name as it stands.
  ASSERT_NE(realpath(expected.name.c_str(), real_expected), nullptr);
  ASSERT_NE(realpath(maps_path.c_str(), real_found), nullptr);
  EXPECT_STREQ(real_found, real_expected);

  ASSERT_TRUE(MapUtil::GetLoadInfoByDl(suffix, &by_dl, dl_path));
  EXPECT_EQ(by_dl, expected.address);
  EXPECT_EQ(dl_path, expected.name);
}

INSTANTIATE_TEST_SUITE_P(Libraries, MapUtilLoadInfo,
                         ::testing::Values("libc.so.6", HPROF_FIXTURES "/dynsym/" HPROF_ART_PATH,
                                           HPROF_FIXTURES "/lld/libhprof_lld_layout.so"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           // gtest accepts only letters, digits and underscores here, so libc.so.6
                           // becomes libc_so_6. Names must also be unique, and since the directory
                           // is cut off, two libraries with the same file name would collide.
                           std::string name = p.param;
                           name = name.substr(name.rfind('/') + 1);
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(MapUtilLoadInfo, UnknownLibraryLeavesTheOutputsAlone) {
  // Both lookups share these sentinels, so a failed call that wrote to either output, even a zero,
  // would show below.
  unsigned long long bias = 77;
  std::string path = "untouched";
  EXPECT_FALSE(MapUtil::GetLoadInfoByMaps("libnot-loaded-anywhere.so", &bias, path));
  EXPECT_FALSE(MapUtil::GetLoadInfoByDl("libnot-loaded-anywhere.so", &bias, path));
  EXPECT_EQ(bias, 77u);
  EXPECT_EQ(path, "untouched");
}

TEST(MapUtilGetVal, ReadsOnlyAlignedValuesInsideReadableEntries) {
  // Sixteen bytes aligned to 8. An 8-byte read at start + 8 ends exactly at the end and is
  // allowed. The address start + 4 - 8 is start - 4, which is aligned for a 4-byte read and so is
  // refused for its range alone. Adding 4 to ~0UL - 1 wraps to 2, which a comparison of the sum
  // with the end would not catch.
  alignas(8) static const uint64_t words[2] = {0x1122334455667788ULL, 0x99};
  auto start = reinterpret_cast<unsigned long>(words);
  MapUtil::MapEntry entry;
  entry.start = start;
  entry.end = start + sizeof words;
  entry.flags = MapUtil::kReadable;
  uint64_t value = 0;
  uint32_t half = 0;
  EXPECT_TRUE(MapUtil::GetVal(entry, start + 8, &value));
  EXPECT_EQ(value, 0x99u);
  EXPECT_FALSE(MapUtil::GetVal(entry, start + 12, &value));  // passes the end
  EXPECT_FALSE(MapUtil::GetVal(entry, start + 4 - 8, &half));  // before the start
  EXPECT_FALSE(MapUtil::GetVal(entry, start + 2, &half));      // misaligned
  EXPECT_FALSE(MapUtil::GetVal(entry, ~0UL - 1, &half));       // would wrap
  entry.flags = MapUtil::kExecutable;
  EXPECT_FALSE(MapUtil::GetVal(entry, start, &value));  // not readable
}

// ---- DlFcn, loader family -----------------------------------------------------------------

class DlFcnTest : public ::testing::Test {
 protected:
  // The level is read once per process, at the first dlopen: each case is its own process.
  void UseLevel(int level) { props_ = std::make_unique<ScopedBuildProp>(api_level(level)); }

  // The stand-in loader library, which records the calls into __loader_dlopen.
  void* StandInLoader() {
    // Has to run before DlFcn::dlopen in the cases that need the loader entry, and before any of
    // the pointers set here is called. The compiler cannot check these casts, so they must be kept
    // in step with the library's functions.
    void* libdl = Preload(HPROF_LIBDL);
    refuse_ = reinterpret_cast<void (*)(int)>(dlsym(libdl, "standin_loader_refuse"));
    count_ = reinterpret_cast<int (*)()>(dlsym(libdl, "standin_loader_call_count"));
    caller_ = reinterpret_cast<const void* (*)(int)>(dlsym(libdl, "standin_loader_call_caller"));
    name_ = reinterpret_cast<const char* (*)(int)>(dlsym(libdl, "standin_loader_call_name"));
    flags_ = reinterpret_cast<int (*)(int)>(dlsym(libdl, "standin_loader_call_flags"));
    return libdl;
  }

  // A member, so that the object outlives UseLevel and lasts until the fixture is destroyed.
  std::unique_ptr<ScopedBuildProp> props_;
  // Null until StandInLoader has run. After refuse_(1) one open fails and the next goes through,
  // as the level 29 retry relies on. The int taken by caller_, name_ and flags_ is the index of a
  // recorded call, counted from 0.
  void (*refuse_)(int) = nullptr;
  int (*count_)() = nullptr;
  const void* (*caller_)(int) = nullptr;
  const char* (*name_)(int) = nullptr;
  int (*flags_)(int) = nullptr;
};

TEST_F(DlFcnTest, Level23UsesThePlatformLoader) {
  UseLevel(23);
  void* art = Preload(kArtDynsym);
  void* handle = DlFcn::dlopen("libart.so", RTLD_NOW);
  // Opening a library that is already loaded gives the same handle again, so equality shows that
  // the platform's dlopen answered. Preload holds its own reference, so the dlclose below does not
  // unload the library.
  EXPECT_EQ(handle, art);
  EXPECT_EQ(DlFcn::android_api_, 23);
  EXPECT_EQ(DlFcn::dlsym(handle, kSuspendVm), dlsym(art, kSuspendVm));
  EXPECT_EQ(DlFcn::dlclose(handle), 0);
}

TEST_F(DlFcnTest, Level24ReadsTheDynamicTableOfTheLoadedFile) {
  UseLevel(24);
  // The symtab fixture does contain kMutexLock, so the null result below shows that .symtab was
  // not consulted, not that the symbol is missing from the file.
  void* art = Preload(kArtSymtab);
  void* handle = DlFcn::dlopen("libart.so", RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(handle, art);  // a program-header record, not the loader's handle
  EXPECT_EQ(DlFcn::dlsym(handle, kSuspendVm), dlsym(art, kSuspendVm));
  EXPECT_EQ(DlFcn::dlsym(handle, kMutexLock), nullptr);  // only in .symtab
  EXPECT_EQ(DlFcn::dlclose(handle), 0);
}

TEST_F(DlFcnTest, Level24RefusesAnObjectThatIsNotLoaded) {
  UseLevel(25);
  // No fixture is preloaded, and because each case has its own process, a library loaded by
  // another test cannot satisfy the request.
  EXPECT_EQ(DlFcn::dlopen("libart.so", RTLD_NOW), nullptr);
}

TEST_F(DlFcnTest, Level24GivesNothingForAnObjectLoadedUnderARelativePath) {
  UseLevel(24);
  std::string dir = kArtDynsym.substr(0, kArtDynsym.rfind('/'));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  void* art = Preload("./libart.so");
  // A control: the platform's dlsym finds the symbol, so the null further down comes from the
  // resolver. The open itself still succeeds for such a library; only the lookup gives nothing.
  ASSERT_NE(dlsym(art, kSuspendVm), nullptr);
  void* handle = DlFcn::dlopen("libart.so", RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(DlFcn::dlsym(handle, kSuspendVm), nullptr);
  DlFcn::dlclose(handle);
}

TEST_F(DlFcnTest, Level26AsksTheLoaderEntryOnBehalfOfAPlatformLibrary) {
  UseLevel(26);
  StandInLoader();
  void* art = Preload(kArtDynsym);
  void* handle = DlFcn::dlopen("libart.so", RTLD_NOW);
  EXPECT_EQ(handle, art);
  // The preloads use the ordinary dlopen and are not counted, so the single record is the request
  // made through DlFcn. The assertion is fatal because the accessors below index that record.
  ASSERT_EQ(count_(), 1);
  EXPECT_STREQ(name_(0), "libart.so");
  EXPECT_EQ(flags_(0), RTLD_NOW);
  // The loader judges a request by the library that contains the caller address, and dlerror lies
  // in a platform library.
  EXPECT_EQ(caller_(0), reinterpret_cast<const void*>(&dlerror));
  EXPECT_EQ(DlFcn::dlsym(handle, kSuspendVm), dlsym(art, kSuspendVm));
  EXPECT_EQ(DlFcn::dlclose(handle), 0);
}

TEST_F(DlFcnTest, Level26WithoutTheLoaderLibraryReportsHandle) {
  UseLevel(26);
  Preload(kArtDynsym);
  StderrCapture log;
  // Cleared last, after Preload and the capture, since either could change it and the report ends
  // with its text.
  errno = 0;
  EXPECT_EQ(DlFcn::dlopen("libart.so", RTLD_NOW), nullptr);
  EXPECT_EQ(CheckReports(log.text()), std::vector<std::string>{Check("dlopen", "handle")});
}

TEST_F(DlFcnTest, Level28DoesNotRetryARefusedOpen) {
  UseLevel(28);
  StandInLoader();
  Preload(kArtDynsym);
  refuse_(1);
  StderrCapture log;
  EXPECT_EQ(DlFcn::dlopen("libart.so", RTLD_NOW), nullptr);
  // One call and an empty log: at this level a refusal comes back as a plain null, with no second
  // attempt and no CHECK report.
  EXPECT_EQ(count_(), 1);
  EXPECT_TRUE(CheckReports(log.text()).empty());
}

TEST_F(DlFcnTest, Level29RetriesAsTheLibraryItself) {
  UseLevel(29);
  StandInLoader();
  void* art = Preload(kArtDynsym);
  refuse_(1);
  void* handle = DlFcn::dlopen("libart.so", RTLD_NOW);
  EXPECT_EQ(handle, art);
  ASSERT_EQ(count_(), 2);
  EXPECT_EQ(caller_(0), reinterpret_cast<const void*>(&dlerror));
  // The second attempt passes the load address of libart.so as the caller, so the loader sees the
  // request as coming from that library.
  EXPECT_EQ(caller_(1), reinterpret_cast<const void*>(FindByLoader("libart.so").address));
  EXPECT_STREQ(name_(1), "libart.so");
}

TEST_F(DlFcnTest, Level29WithNothingLoadedToRetryAsReportsIt) {
  UseLevel(34);
  StandInLoader();
  refuse_(1);
  StderrCapture log;
  errno = 0;
  EXPECT_EQ(DlFcn::dlopen("libart.so", RTLD_NOW), nullptr);
  // With no libart.so loaded there is no address to retry with, so the check fails before a second
  // call is made and the count stays at 1.
  EXPECT_EQ(count_(), 1);
  EXPECT_EQ(CheckReports(log.text()), std::vector<std::string>{Check("dlopen", "data.info_.dlpi_addr > 0")});
}

TEST_F(DlFcnTest, NullHandlesAreReportedEvenWhenErrnoIsZero) {
  UseLevel(30);
  StderrCapture log;
  errno = 0;
  EXPECT_EQ(DlFcn::dlsym(nullptr, kSuspendVm), nullptr);
  EXPECT_EQ(DlFcn::dlsym_elf(nullptr, kSuspendVm), nullptr);
  EXPECT_EQ(DlFcn::dlclose_elf(nullptr), -1);
  // Reports are expected in call order, and each ends with the text of errno 0, so writing one
  // report must leave errno at zero for the next.
  EXPECT_EQ(CheckReports(log.text()),
            (std::vector<std::string>{Check("dlsym", "handle"), Check("dlsym_elf", "handle"),
                                      Check("dlclose_elf", "handle")}));
}

// ---- DlFcn, file family -------------------------------------------------------------------

struct ElfFamilyCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores.
  const char* label;
  int level;  // above 22: loader list; 22 and below: memory map
  const char* library;
};
// gtest finds this by argument-dependent lookup; without it a failure would print the raw bytes of
// the struct.
void PrintTo(const ElfFamilyCase& c, std::ostream* out) { *out << c.label; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DlFcnTest.
class DlFcnElfFamily : public DlFcnTest, public ::testing::WithParamInterface<ElfFamilyCase> {};

TEST_P(DlFcnElfFamily, FindsSymbolsTheDynamicTableLacks) {
  UseLevel(GetParam().level);
  void* art = Preload(GetParam().library);
  // The platform's dlsym cannot see hidden symbols, so the fixture itself supplies the reference
  // addresses through this exported function.
  auto address_of = reinterpret_cast<void* (*)(const char*)>(dlsym(art, "standin_address_of"));
  ASSERT_NE(address_of, nullptr);
  void* handle = DlFcn::dlopen_elf("libart.so", RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  for (const char* symbol : {kSuspendVm, kMutexLock, "_ZN3art5Locks17thread_list_lock_E",
                             "_ZN3art2gc23ScopedGCCriticalSectionC1EPNS_6ThreadENS0_7GcCauseENS0_13CollectorTypeE"})
    EXPECT_EQ(DlFcn::dlsym_elf(handle, symbol), address_of(symbol)) << symbol;
  EXPECT_EQ(DlFcn::dlsym_elf(handle, "_ZN3art9NotThereEv"), nullptr);
  EXPECT_EQ(DlFcn::dlclose_elf(handle), 0);
}

// The debugdata file is read by both routes. An unknown level is -1, which is below 22 and
// therefore takes the memory map.
INSTANTIATE_TEST_SUITE_P(
    Levels, DlFcnElfFamily,
    ::testing::Values(ElfFamilyCase{"symtab_by_loader_list", 35, HPROF_FIXTURES "/symtab/" HPROF_ART_PATH},
                      ElfFamilyCase{"debugdata_by_loader_list", 35, HPROF_FIXTURES "/debugdata/" HPROF_ART_PATH},
                      ElfFamilyCase{"debugdata_by_memory_map", 22, HPROF_FIXTURES "/debugdata/" HPROF_ART_PATH},
                      ElfFamilyCase{"symtab_by_memory_map_unknown_level", -1,
                                    HPROF_FIXTURES "/symtab/" HPROF_ART_PATH}),
    [](const ::testing::TestParamInfo<ElfFamilyCase>& p) { return std::string(p.param.label); });

// ---- DlFcn, file family: the file read must be the image that is loaded -----------------------

// Where the build ID note of a library file lies: its type word and its descriptor.
struct BuildIdNote {
  // Both are byte offsets into the file contents, not addresses. They stay zero when no note is
  // found, and the test has then already been marked as failed.
  size_t type = 0;
  size_t descriptor = 0;
};

// The result points into the string's own buffer, so it is valid only while the string lives and
// is not resized.
const Elf64_Phdr* ProgramHeaders(const std::string& elf) {
  return reinterpret_cast<const Elf64_Phdr*>(&elf[reinterpret_cast<const Elf64_Ehdr*>(elf.data())->e_phoff]);
}

// Returns an offset, not a pointer, so that a caller can edit its own non-const string.
// ADD_FAILURE does not stop the test: after a miss the caller goes on with offset 0.
size_t ProgramHeaderOffset(const std::string& elf, uint32_t type) {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  for (size_t i = 0; i < header->e_phnum; i++)
    if (ProgramHeaders(elf)[i].p_type == type) return header->e_phoff + i * sizeof(Elf64_Phdr);
  ADD_FAILURE() << "no program header of type " << type;
  return 0;
}

BuildIdNote FindBuildIdNote(const std::string& elf) {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(elf.data());
  for (size_t i = 0; i < header->e_phnum; i++) {
    const Elf64_Phdr& note = ProgramHeaders(elf)[i];
    // A note is three 4-byte words (name size, descriptor size, type), then the name and the
    // descriptor, each padded to 4 bytes. With a 4-byte name and a 20-byte descriptor, the type is
    // at at + 8, the descriptor at at + 16 and the next note at at + 36. Headers of other types
    // fail the condition at once.
    for (size_t at = note.p_offset; note.p_type == PT_NOTE && at + 12 <= note.p_offset + note.p_filesz;) {
      const auto* words = reinterpret_cast<const uint32_t*>(&elf[at]);
      size_t descriptor = at + 12 + ((words[0] + 3) & ~3u);
      if (words[2] == NT_GNU_BUILD_ID) return {at + 8, descriptor};
      at = descriptor + ((words[1] + 3) & ~3u);
    }
  }
  ADD_FAILURE() << "no build ID note";
  return {};
}

// Through the loader list: the memory map names a file replaced by a rename "(deleted)", which
// never matches a library name.
struct ReplacementCase {
  const char* label;
  // A function, so that the files are read when the case runs and not while the table is
  // initialized.
  std::string (*replacement)();  // what the loaded library's path holds afterwards
  bool same_image;
};
void PrintTo(const ReplacementCase& c, std::ostream* out) { *out << c.label; }

std::string WithoutBuildId() {
  std::string elf = read_file(kArtSymtab);
  // Flips one bit in the low byte of the type word, turning 3 into 0x43. No size changes, so every
  // offset in the file still holds.
  elf[FindBuildIdNote(elf).type] ^= 0x40;  // no longer NT_GNU_BUILD_ID
  return elf;
}

const ReplacementCase kReplacements[] = {
    {"identical_copy", [] { return read_file(kArtSymtab); }, true},
    {"other_build_id",
     [] {
       std::string elf = read_file(kArtSymtab);
       // Only the first byte of the ID differs, so nothing but the build ID can tell this file
       // from the loaded one.
       elf[FindBuildIdNote(elf).descriptor] ^= 0xff;
       return elf;
     },
     false},
    {"no_build_id_same_program_headers", WithoutBuildId, true},
    {"no_build_id_other_program_headers",
     [] {
       std::string elf = WithoutBuildId();
       // Toggling the executable-stack flag changes one program header and moves nothing. With the
       // build ID gone, the headers are what must give the file away.
       reinterpret_cast<Elf64_Phdr*>(&elf[ProgramHeaderOffset(elf, PT_GNU_STACK)])->p_flags ^= PF_X;
       return elf;
     },
     false},
    {"another_library", [] { return read_file(kArtDynsym); }, false},
};

class DlFcnReplacedFile : public DlFcnTest, public ::testing::WithParamInterface<ReplacementCase> {};

// An app update or a reinstall may put another file at a loaded library's path; addresses
// read from it would point at the wrong code of the loaded one.
TEST_P(DlFcnReplacedFile, ReadsOnlyTheFileThatIsLoaded) {
  const ReplacementCase& c = GetParam();
  UseLevel(35);
  TempDir dir;
  const std::string library = dir.file("libart.so");
  write_file(library, read_file(kArtSymtab));
  void* art = Preload(library);
  auto address_of = reinterpret_cast<void* (*)(const char*)>(dlsym(art, "standin_address_of"));
  ASSERT_NE(address_of, nullptr);
  // The replacement is written beside the library and renamed over it. The mapped image keeps the
  // old file, whereas writing to the path in place would alter the file behind the running code.
  write_file(library + ".new", c.replacement());
  ASSERT_EQ(rename((library + ".new").c_str(), library.c_str()), 0);

  void* handle = DlFcn::dlopen_elf("libart.so", RTLD_NOW);
  if (!c.same_image) {
    EXPECT_EQ(handle, nullptr);
    return;
  }
  ASSERT_NE(handle, nullptr);
  // kMutexLock is missing from the dynamic table, so a correct address proves that the replacement
  // file was really read.
  EXPECT_EQ(DlFcn::dlsym_elf(handle, kMutexLock), address_of(kMutexLock));
  EXPECT_EQ(DlFcn::dlclose_elf(handle), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DlFcnReplacedFile, ::testing::ValuesIn(kReplacements),
                         [](const ::testing::TestParamInfo<ReplacementCase>& p) { return std::string(p.param.label); });

TEST_F(DlFcnTest, FileFamilyRefusesUnknownAndRelativeLibraries) {
  UseLevel(35);
  // Must come before the Preload below, while no libart.so is in the process. For the relative
  // path the open itself fails here, unlike DlFcn::dlopen at level 24, which returns a handle that
  // finds nothing.
  EXPECT_EQ(DlFcn::dlopen_elf("libart.so", RTLD_NOW), nullptr);  // not loaded
  std::string dir = kArtDynsym.substr(0, kArtDynsym.rfind('/'));
  ASSERT_EQ(chdir(dir.c_str()), 0);
  Preload("./libart.so");
  EXPECT_EQ(DlFcn::dlopen_elf("libart.so", RTLD_NOW), nullptr);  // path "./libart.so"
}

}  // namespace
}  // namespace tarvo::testing
