// Registration: argument checks, pattern syntax, groups created on first mention, version,
// and the log switches.
#include <gtest/gtest.h>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

// With arguments 1 and 1 it gives 1002 where vlfx_add gives 2, so one call shows whether the slot
// is hooked.
void* const kReplacement = reinterpret_cast<void*>(replacement_add);

TEST(RegistryTest, RejectsMissingArgumentsAndBadPatterns) {
  void* previous = nullptr;
  struct Case {
    const char* name;
    int result;
  };
  // The calls run in order while the table is filled; the results are compared afterwards, each
  // under its case's name.
  const Case cases[] = {
      {"null pattern", vorlap_register(nullptr, "write", kReplacement, &previous)},
      {"null symbol", vorlap_register(".*", nullptr, kReplacement, &previous)},
      {"null replacement", vorlap_register(".*", "write", nullptr, &previous)},
      {"unbalanced group", vorlap_register("lib\\(foo", "write", kReplacement, &previous)},
      {"bad bracket", vorlap_register("lib[a-", "write", kReplacement, &previous)},
      {"ignore: null pattern", vorlap_ignore(nullptr, "write")},
      {"ignore: bad pattern", vorlap_ignore("lib\\(", nullptr)},
      {"grouped: null pattern", vorlap_grouped_register(7, nullptr, "write", kReplacement, nullptr)},
      {"grouped ignore: bad pattern", vorlap_grouped_ignore(7, "x\\{", nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, VL_RESULT_INVALID_ARGUMENT) << c.name;
  // These must be accepted: no variable for the previous function, a null symbol for an ignore
  // though not for a registration, and a negative group.
  EXPECT_EQ(vorlap_register(".*", "write", kReplacement, nullptr), 0);
  EXPECT_EQ(vorlap_ignore(".*", nullptr), 0);
  EXPECT_EQ(vorlap_grouped_ignore(-1, ".*", "write"), 0);
}

struct PatternCase {
  const char* pattern;
  bool hooked;
};

// Patterns are POSIX basic expressions, searched anywhere in the path, case-sensitive.
TEST(RegistryTest, PatternsAreBasicRegularExpressionsOverThePath) {
  const PatternCase cases[] = {
      {".*libvlfx_ld_gnu_now\\.so$", true},
      {"vlfx_ld_gnu", true},
      {"vlfx.*now", true},
      {"vlfx.+now", false},                // "+" is an ordinary character
      {"lib\\(vlfx\\)_ld", true},          // groups are written \( \)
      {"lib(vlfx)_ld", false},
      {"LIBVLFX", false},
      {"^libvlfx", false},                 // the path is absolute
      {"now\\.so$", true},
      {"now\\.s$", false},
  };
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  // One library serves all cases, so each has to leave it unhooked for the next.
  void* handle = load_fixture("libvlfx_ld_gnu_now.so");
  auto call_add = symbol<binary_fn>(handle, "vlfx_call_add");
  for (const auto& c : cases) {
    ASSERT_EQ(vorlap_register(c.pattern, "vlfx_add", kReplacement, nullptr), 0) << c.pattern;
    ASSERT_EQ(vorlap_refresh(0), 0);
    EXPECT_EQ(call_add(1, 1), c.hooked ? 1002 : 2) << c.pattern;
    vorlap_clear();
    // Clearing drops the requests; this puts the original back into the slot. Without it a case
    // that expects 2, such as "vlfx.+now", could still see the 1002 of the case before it.
    void* h = vorlap_elf_open("libvlfx_ld_gnu_now.so");
    vorlap_got_hook_symbol(h, "vlfx_add", reinterpret_cast<void*>(vlfx_add), nullptr);
    vorlap_elf_close(h);
  }
}

TEST(RegistryTest, FailedGroupedRegistrationStillCreatesTheGroup) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  // Both calls are refused, the first for its null pattern and the second for its unclosed group,
  // yet each must leave its group behind. 7 is named before -3, so the order found in the log
  // below is that of the numbers and not that of the calls.
  EXPECT_EQ(vorlap_grouped_register(7, nullptr, "write", kReplacement, nullptr), VL_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(vorlap_grouped_ignore(-3, "lib\\(", nullptr), VL_RESULT_INVALID_ARGUMENT);
  EngineLog log;
  ASSERT_EQ(vorlap_refresh(0), 0);
  // Every library is tested against the (empty) groups, in ascending order.
  std::string text = log.text();
  size_t minus3 = text.find("D/vorlap(" + std::to_string(getpid()) + "): loop group: -3");
  size_t seven = text.find("D/vorlap(" + std::to_string(getpid()) + "): loop group: 7");
  // npos is the largest size_t, so without these checks a missing line for group 7 would pass the
  // comparison below.
  ASSERT_NE(minus3, std::string::npos);
  ASSERT_NE(seven, std::string::npos);
  EXPECT_LT(minus3, seven);
}

TEST(RegistryTest, Version) {
  // Major, minor and patch are packed into one number: 1 * 65536 + 1 * 256 + 12 = 65804.
  EXPECT_EQ(vl_version(), 65804);
  EXPECT_STREQ(vl_version_str(), "1.1.12");
#if defined(__aarch64__)
  EXPECT_STREQ(vl_version_str_full(), "libvorlap 1.1.12 (aarch64)");
#else
  EXPECT_STREQ(vl_version_str_full(), "libvorlap 1.1.12 (x86_64)");
#endif
}

struct LogCase {
  const char* name;
  int enable;
  int debug;
  bool debug_lines;
  bool info_lines;
  bool error_lines;
};

// enable_log is the master switch; enable_debug moves the threshold between debug (3) and
// warning (5).
TEST(RegistryTest, LogSwitches) {
  // Info (4) lies below the quiet threshold of 5 and goes with the debug lines, while errors (6)
  // remain. With the master switch off, errors are silent too.
  const LogCase cases[] = {
      {"off, debug", 0, 1, false, false, false},
      {"off, quiet", 0, 0, false, false, false},
      {"on, debug", 1, 1, true, true, true},
      {"on, quiet", 1, 0, false, false, true},
  };
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  load_fixture("libvlfx_ld_gnu_now.so");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The line about a match needs a loaded library and a request that fits it, so both are in
    // place before the pass.
    ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", kReplacement, nullptr), 0);
    tarvo::testing::StderrCapture capture;
    enable_log = c.enable;
    vorlap_enable_debug(c.debug);
    ASSERT_EQ(vorlap_refresh(0), 0);
    // The null suffix gives null in each case and is the source of the error line checked below.
    EXPECT_EQ(vorlap_elf_open(nullptr), nullptr);
    // Logging goes off again here, so that the next case registers its request in silence.
    enable_log = 0;
    std::string pid = std::to_string(getpid());
    std::string text = capture.text();
    EXPECT_EQ(text.find("D/vorlap(" + pid + ")") != std::string::npos, c.debug_lines);
    EXPECT_EQ(text.find("I/vorlap(" + pid + ")") != std::string::npos, c.info_lines);
    EXPECT_EQ(capture.has_log('E', "vorlap", "path_suffix is null."), c.error_lines);
    if (c.info_lines) {
      EXPECT_TRUE(capture.has_log('I', "vorlap", vl_version_str_full()));
      EXPECT_TRUE(capture.has_log('I', "vorlap", "map refreshed"));
      EXPECT_TRUE(capture.has_log('I', "vorlap", "'" + find_image("libvlfx_ld_gnu_now.so").path +
                                                     "' matches hook request, do further checks."));
    }
    vorlap_clear();
  }
}

}  // namespace
