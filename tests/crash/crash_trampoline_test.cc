// The trampoline executable, run as the crash engine runs it from API level 29 on:
// libwreckscan-trampoline.so <library> <handler arguments...>.
#include <gtest/gtest.h>

#include "test_support.h"

namespace tarvo::testing {
namespace {

// A copy of the fixture's helper: these tests start a separate program and need no VM, so they do
// not use CrashAppTest.
std::string app(const std::string& name) { return std::string(CRASH_APPS) + "/" + name + "/"; }
// The trampoline is the full app's in every case. Only the library given to it changes.
const std::string kTrampoline = app("full") + "libwreckscan-trampoline.so";

// One run of the program and what it must leave behind: exit status, one output line and the
// engine's journal. env comes last with a default, so cases that need no extra variables leave it
// out.
struct TrampolineCase {
  const char* name;
  std::vector<std::string> args;  // after the trampoline's own name
  int exit_status;
  std::string output_pattern;  // some output line matches it; '*' stands for any text
  std::vector<std::string> journal;
  std::map<std::string, std::string> env = {};
};

void PrintTo(const TrampolineCase& c, std::ostream* os) { *os << c.name; }

class TrampolineTest : public ::testing::TestWithParam<TrampolineCase> {};

TEST_P(TrampolineTest, RunsTheLibrarysHandlerMain) {
  const TrampolineCase& c = GetParam();
  TempDir tmp;
  // Lives until the end of the test, so the level holds for the whole run of the child program.
  ScopedBuildProp props(api_level(29));
  std::map<std::string, std::string> env = c.env;
  // Added to a copy, because the parameter is const and the journal's path is new for each run.
  env["STANDIN_ENGINE_JOURNAL"] = tmp.file("journal");
  std::vector<std::string> argv = {kTrampoline};
  argv.insert(argv.end(), c.args.begin(), c.args.end());

  ProgramResult result = run_program(argv, env);
  EXPECT_EQ(result.exit_status, c.exit_status) << result.output;
  EXPECT_TRUE(has_line_matching(result.output, c.output_pattern))
      << "no line matches " << c.output_pattern << " in:\n" << result.output;
  // An empty list means that the engine's handler was not reached. Otherwise argv starts with the
  // library's path, since the trampoline drops its own name: the library and two arguments give
  // argc=3.
  EXPECT_EQ(split_lines(read_file(tmp.file("journal"))), c.journal);
}

const std::string kFull = app("full") + "libwreckscan.so";

// Status 1 goes with the trampoline's own failures: no argument, a library that does not load, or
// one without CrashpadHandlerMain, for which the handler library serves. 255 goes with a bridge
// that finds no engine or no handler main in it. 42 and 7 are the engine's own status passed
// through. No VM runs in this process, so handler_status expects the JNIEnv message and still a
// full handler run.
INSTANTIATE_TEST_SUITE_P(
    Runs, TrampolineTest,
    ::testing::Values(
        TrampolineCase{"usage", {}, 1, "F/libwreckscan-trampoline(*): usage: *libwreckscan-trampoline.so <path>", {}},
        TrampolineCase{"dlopen_failure", {"/nonexistent/libwreckscan.so"}, 1,
                       "F/libwreckscan-trampoline(*): dlopen: */nonexistent/libwreckscan.so*", {}},
        TrampolineCase{"dlsym_failure", {app("full") + "libwreckscan-handler.so"}, 1,
                       "F/libwreckscan-trampoline(*): (" + app("full") + "libwreckscan-handler.so) dlsym: *CrashpadHandlerMain*",
                       {}},
        TrampolineCase{"handler_status",
                       {kFull, "--database=/data/crash", "--monitor-self"},
                       42,
                       "D/Apm-WreckScan(*): Failed to obtain JNIEnv during install",
                       {"CrashpadHandlerMain argc=3 argv=[" + kFull + "|--database=/data/crash|--monitor-self]"}},
        TrampolineCase{"other_status", {kFull}, 7, "*", {"CrashpadHandlerMain argc=1 argv=[" + kFull + "]"},
                       {{"STANDIN_ENGINE_HANDLER_STATUS", "7"}}},
        TrampolineCase{"engine_missing", {app("no-engine") + "libwreckscan.so"}, 255,
                       "E/Apm-WreckScan(*): Could not load libwreckscan-common.so", {}},
        TrampolineCase{"engine_without_handler_main", {app("no-install") + "libwreckscan.so"}, 255,
                       "E/Apm-WreckScan(*): Could not find CrashpadHandlerMain in libwreckscan-common.so", {}}),
    [](const auto& run) { return std::string(run.param.name); });

}  // namespace
}  // namespace tarvo::testing
