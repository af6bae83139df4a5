#include "forwarding.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "arch.h"

namespace ApmAnr {

bool ForwardingQueue::forwardReleased(long long nowNs) {
  if (!released_) return false;
  if (catcher_.forwardUnlessPending()) {
    released_ = false;
    return false;
  }
  if (nowNs < releaseDeadlineNs_ && catcher_.hasPending()) return true;
  // Past its deadline the signal goes all the same; the kernel may merge it.
  syscall(Arch::kTgkillSyscall, getpid(), catcher_.find(getpid()), SIGQUIT);
  released_ = false;
  return false;
}

}  // namespace ApmAnr
