// The strategies and the fork driver without a JVM (so that the sanitizer build runs them too):
// resuming twice, resuming what was never suspended, and how the driver reads the child's end.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "art_thread_slot.h"
#include "hprof_dump_impl.h"
#include "hprof_test_util.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using leak_monitor::HprofDumpImpl;
using Lines = std::vector<std::string>;

class Strategy : public ::testing::Test {
 protected:
  HprofDumpImpl* Start(int level, const char* art_variant) {
    props_ = std::make_unique<ScopedBuildProp>(api_level(level));
    setenv("TARVO_STANDIN_LOG", dir_.file("runtime.log").c_str(), 1);
    if (level >= 26) Preload(HPROF_LIBDL);
    Preload(std::string(HPROF_FIXTURES "/") + art_variant + "/" HPROF_ART_PATH);
    EXPECT_EQ(SetArtThreadSlot(reinterpret_cast<void*>(0x5e1f)), "");
    HprofDumpImpl* impl = HprofDumpImpl::GetInstance(level);
    EXPECT_TRUE(impl->Initialize());
    return impl;
  }
  // Events of this process, without the "<pid> " prefix.
  Lines ParentEvents() const {
    Lines events;
    std::string me = std::to_string(getpid()) + " ";
    for (const std::string& line : split_lines(read_file(dir_.file("runtime.log"))))
      if (line.rfind(me, 0) == 0) events.push_back(line.substr(me.size()));
    return events;
  }

  TempDir dir_;
  std::unique_ptr<ScopedBuildProp> props_;
};

TEST_F(Strategy, VResumedTwiceEndsTheSuspensionOnce) {
  HprofDumpImpl* v = Start(35, "symtab");
  ASSERT_TRUE(v->Suspend());
  EXPECT_TRUE(v->Resume());
  EXPECT_TRUE(v->Resume());
  EXPECT_EQ(ParentEvents(), (Lines{"GcSection.ctor self=0x5e1f cause=15 collector=15",
                                   "SuspendAll.ctor cause=HprofDumpVImpl long=1", "SuspendAll.dtor",
                                   "GcSection.dtor"}));
}

TEST_F(Strategy, BelowVResumeWithoutSuspensionDestroysNothing) {
  HprofDumpImpl* below_v = Start(30, "dynsym");
  EXPECT_TRUE(below_v->Resume());
  EXPECT_EQ(ParentEvents(), Lines{});
}

struct ChildEnd {
  const char* label;
  void (*child)(HprofDumpImpl*, const char* path);
  bool expected;
};
void PrintTo(const ChildEnd& c, std::ostream* out) { *out << c.label; }

const ChildEnd kChildEnds[] = {
    {"dump_then_exit_0", [](HprofDumpImpl* s, const char* p) { s->DumpHeap(p); _exit(0); }, true},
    {"exit_code_not_examined", [](HprofDumpImpl*, const char*) { _exit(3); }, true},
    {"ended_by_a_signal", [](HprofDumpImpl*, const char*) { kill(getpid(), SIGTERM); _exit(0); }, false},
};

class StrategyChildEnd : public Strategy, public ::testing::WithParamInterface<ChildEnd> {};

TEST_P(StrategyChildEnd, ResumeAndWaitTellsHowTheChildEnded) {
  HprofDumpImpl* v = Start(35, "debugdata");
  std::string path = dir_.file("heap.hprof");
  pid_t pid = v->SuspendAndFork();
  if (pid == 0) GetParam().child(v, path.c_str());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(v->ResumeAndWait(pid), GetParam().expected);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the child was not reaped";
}

INSTANTIATE_TEST_SUITE_P(Ends, StrategyChildEnd, ::testing::ValuesIn(kChildEnds),
                         [](const ::testing::TestParamInfo<ChildEnd>& p) { return std::string(p.param.label); });

// The runtime's file replaced after it was loaded (an update installed while the app runs):
// its symbols are not read from the new file, and Initialize says the library was not opened.
TEST_F(Strategy, VRefusesARuntimeFileReplacedSinceItWasLoaded) {
  props_ = std::make_unique<ScopedBuildProp>(api_level(35));
  const std::string library = dir_.file("libart.so");
  write_file(library, read_file(HPROF_FIXTURES "/symtab/" HPROF_ART_PATH));
  Preload(library);
  write_file(library + ".new", read_file(HPROF_FIXTURES "/dynsym/" HPROF_ART_PATH));
  ASSERT_EQ(rename((library + ".new").c_str(), library.c_str()), 0);
  StderrCapture log;
  EXPECT_FALSE(HprofDumpImpl::GetInstance(35)->Initialize());
  Lines reports = CheckReports(log.text());
  const std::string expected = "HprofDumpVImpl hprof_fast_dump/src/main/cpp/hprof_dump_v_impl.cc Initialize: handle: ";
  ASSERT_EQ(reports.size(), 1u) << log.text();
  EXPECT_EQ(reports[0].substr(0, expected.size()), expected);
}

TEST_F(Strategy, WaitingForAProcessThatIsNoChildFailsAfterResuming) {
  HprofDumpImpl* v = Start(35, "symtab");
  ASSERT_TRUE(v->Suspend());
  EXPECT_FALSE(v->ResumeAndWait(getpid()));
  EXPECT_EQ(ParentEvents().back(), "GcSection.dtor");
}

}  // namespace
}  // namespace tarvo::testing
