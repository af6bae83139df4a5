#include "hprof_dump_impl.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hprof_dump_below_r_impl.h"
#include "hprof_dump_below_v_impl.h"
#include "hprof_dump_v_impl.h"

namespace tarvo::leak_monitor {
namespace {

constexpr unsigned kChildTimeLimitSeconds = 60;
constexpr char kChildName[] = "forked-dump-process";

// The child must end at its time limit even when the forking thread blocked SIGALRM or the
// app installed its own handler for it: both are inherited across fork().
void ArmChildTimeLimit() {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGALRM, &default_action, nullptr);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  alarm(kChildTimeLimitSeconds);
}

}  // namespace

pid_t HprofDumpImpl::Fork() { return fork(); }

HprofDumpImpl* HprofDumpImpl::GetInstance(int api_level) {
  if (api_level <= 29) return HprofDumpBelowRImpl::GetInstance();
  if (api_level <= 34) return HprofDumpBelowVImpl::GetInstance();
  return HprofDumpVImpl::GetInstance();
}

pid_t HprofDumpImpl::SuspendAndFork() {
  if (!Suspend()) return -1;
  pid_t pid = Fork();
  if (pid == -1) {
    Resume();  // never leave the runtime suspended without a child to show for it
    return -1;
  }
  if (pid > 0) return pid;
  ArmChildTimeLimit();
  prctl(PR_SET_NAME, kChildName);
  return 0;
}

bool HprofDumpImpl::ResumeAndWait(pid_t pid, int* exit_code) {
  if (exit_code != nullptr) *exit_code = -1;
  if (!Resume()) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return false;
  }
  if ((status & 0x7f) != 0) return false;
  if (exit_code != nullptr) *exit_code = (status >> 8) & 0xff;
  return true;
}

}  // namespace tarvo::leak_monitor
