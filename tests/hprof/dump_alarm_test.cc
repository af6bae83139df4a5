// The forked child's time limit: a dump that never ends is ended by the child's 60-second
// alarm, even when the app's thread blocks SIGALRM and ignores it (both are inherited).
#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include "dump_fixture.h"

namespace tarvo::testing {
namespace {

TEST_F(HeapDumpProcess, AHangingChildIsEndedByItsAlarmAndReportedAsFailed) {
  Start(api_level(35), "debugdata", false);
  ASSERT_TRUE(NativeInit());
  setenv("TARVO_STANDIN_DUMP", "hang", 1);
  signal(SIGALRM, SIG_IGN);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr), 0);

  struct timespec begin, end;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  EXPECT_FALSE(ForkDump(HprofPath().c_str(), true));
  clock_gettime(CLOCK_MONOTONIC, &end);
  long seconds = end.tv_sec - begin.tv_sec;
  EXPECT_GE(seconds, 59);
  EXPECT_LE(seconds, 75);
  EXPECT_EQ(Events().child.size(), 4u);  // it got as far as the dump
}

}  // namespace
}  // namespace tarvo::testing
