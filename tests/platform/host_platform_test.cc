// The host platform layer stands in for the platform log and system properties; every
// subsystem's messages and API-level decisions pass through it in tests.
#include <android/log.h>
#include <stdlib.h>
#include <sys/system_properties.h>
#include <unistd.h>

#include <tuple>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvo::testing {
namespace {

// Pre-fills the buffer so that a lookup leaving it untouched is noticed: it would return 0 while
// strlen still gives 7. An absent key must therefore write an empty string, not just return 0.
std::string property(const char* name) {
  char value[PROP_VALUE_MAX] = "garbage";
  int len = __system_property_get(name, value);
  EXPECT_EQ(static_cast<size_t>(len), strlen(value));
  return value;
}

// `file` is the text of the property file, not its path.
struct PropertyCase {
  const char* file;
  const char* key;
  const char* expected;
};

TEST(SystemProperties, ReadsBuildPropStyleFiles) {
  const std::string long_value(200, 'x');
  const PropertyCase cases[] = {
      {"ro.build.version.sdk=29\n", "ro.build.version.sdk", "29"},
      {"a=1\nro.build.version.sdk=33", "ro.build.version.sdk", "33"},  // no final newline
      {"# ro.build.version.sdk=21\nro.build.version.sdk=30\n", "ro.build.version.sdk", "30"},
      {"  key =  spaced value \r\n", "key", "spaced value"},
      {"key=\n", "key", ""},
      {"key=first\nkey=second\n", "key", "second"},
      {"keyx=1\nxkey=2\n", "key", ""},
      {"key\n=3\n", "key", ""},
      {"", "key", ""},
  };
  // Each case points the variable at a new file, so a getter that kept the first file's contents
  // would fail on the second case, which expects 33 after 29.
  for (const PropertyCase& c : cases) {
    TempDir dir;
    write_file(dir.file("build.prop"), c.file);
    setenv("ANDROID_BUILD_PROP", dir.file("build.prop").c_str(), 1);
    EXPECT_EQ(property(c.key), c.expected) << "file: " << c.file;
  }
  TempDir dir;
  write_file(dir.file("build.prop"), "big=" + long_value + "\n");
  setenv("ANDROID_BUILD_PROP", dir.file("build.prop").c_str(), 1);
  // The terminator counts towards PROP_VALUE_MAX: with Android's 92, the 200 characters are cut to
  // 91.
  EXPECT_EQ(property("big"), long_value.substr(0, PROP_VALUE_MAX - 1));
  unsetenv("ANDROID_BUILD_PROP");
}

TEST(SystemProperties, LinesLongerThanTheReadBufferAreSkippedNotSplit) {
  TempDir dir;
  std::string filler(6000, 'k');
  // The first line is 6007 characters long and ends in "key=bad"; the second long one has no '='.
  // Reading has to pick up at the line after each, which gives key=good and other=1.
  write_file(dir.file("build.prop"), filler + "key=bad\nkey=good\n" + filler + "\nother=1\n");
  setenv("ANDROID_BUILD_PROP", dir.file("build.prop").c_str(), 1);
  EXPECT_EQ(property("key"), "good");
  EXPECT_EQ(property("other"), "1");
  unsetenv("ANDROID_BUILD_PROP");
}

TEST(SystemProperties, NoFileOrNoVariableGivesEmptyValue) {
  setenv("ANDROID_BUILD_PROP", "/nonexistent/build.prop", 1);
  EXPECT_EQ(property("ro.build.version.sdk"), "");
  unsetenv("ANDROID_BUILD_PROP");
  EXPECT_EQ(property("ro.build.version.sdk"), "");
}

TEST(SystemProperties, ScopedBuildPropSetsValuesInProcess) {
  ScopedBuildProp props(api_level(28));
  EXPECT_EQ(property("ro.build.version.sdk"), "28");
}

TEST(PlatformLog, WritesBriefFormatLinesToStderr) {
  StderrCapture capture;
  __android_log_print(ANDROID_LOG_DEBUG, "vorlap", "value %d", 7);
  // The text's own newline must not produce an empty extra line, since the comparison below covers
  // the whole captured output in call order.
  __android_log_write(ANDROID_LOG_ERROR, "Apm-WreckScan", "ends in newline\n");
  __android_log_print(ANDROID_LOG_VERBOSE, "t", "%s", "v");
  __android_log_print(ANDROID_LOG_INFO, "t", "i");
  __android_log_print(ANDROID_LOG_WARN, "t", "w");
  __android_log_print(ANDROID_LOG_FATAL, "t", "f");
  std::vector<std::string> expected = {
      log_line('D', "vorlap", "value 7"), log_line('E', "Apm-WreckScan", "ends in newline"),
      log_line('V', "t", "v"),            log_line('I', "t", "i"),
      log_line('W', "t", "w"),            log_line('F', "t", "f"),
  };
  EXPECT_EQ(capture.lines(), expected);
}

TEST(PlatformLogDeathTest, AssertWritesFatalThenAborts) {
  // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program. The
  // process id varies, hence the digit pattern. With a format given, the message replaces the
  // condition text "x > 0".
  EXPECT_DEATH(__android_log_assert("x > 0", "semi_dlfcn", "bad value %d", 3),
               "F/semi_dlfcn\\([0-9]+\\): bad value 3");
}

// Tests match log lines with these patterns; a matcher that accepts too much hides faults.
TEST(TestSupport, GlobMatchesWholeLines) {
  // Both ends are anchored: "msg2" fails at the end and "xE" at the start. A star may match
  // nothing, as in "abc", but the pieces between stars must come in order, so "acb" fails.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"E/tag(*): msg", "E/tag(12): msg", true},     {"E/tag(*): msg", "E/tag(12): msg2", false},
      {"E/tag(*): msg", "xE/tag(12): msg", false},   {"*dlsym: *Crash*", "(a) dlsym: no Crashpad", true},
      {"a*b*c", "abc", true},                         {"a*b*c", "acb", false},
      {"*", "", true},                                {"", "x", false},
  };
  for (const auto& [pattern, text, expected] : cases)
    EXPECT_EQ(glob_match(pattern, text), expected) << pattern << " ~ " << text;
  EXPECT_TRUE(has_line_matching("one\ntwo lines\n", "two*"));
  // "lines" is only part of "two lines", so it matches no whole line.
  EXPECT_FALSE(has_line_matching("one\ntwo lines\n", "lines"));
}

}  // namespace
}  // namespace tarvo::testing
