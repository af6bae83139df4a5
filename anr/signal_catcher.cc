#include "signal_catcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "arch.h"
#include "support.h"
#include "task_status.h"

namespace ApmAnr::SignalCatcher {
namespace {

using TaskStatus::PathText;

// What a sigwait-ing "Signal Catcher" shows as blocked: the runtime blocks SIGPIPE, SIGQUIT
// and SIGUSR1, and the kernel lifts the waited-for two while the thread waits.
constexpr unsigned long kCatcherBlockedSignals = 0x1000;
constexpr char kCatcherName[] = "Signal Catcher";
constexpr size_t kCatcherNameLength = sizeof(kCatcherName) - 1;

// The thread chosen last time (0: none yet). Threads of a process come and go, so it is only
// a hint that find() checks by name before using.
std::atomic<int> sRemembered{0};

PathText commPath(pid_t pid, int tid) {
  PathText path;
  path.add("/proc/").add(static_cast<long>(pid)).add("/task/").add(static_cast<long>(tid)).add("/comm");
  return path;
}

bool hasCatcherName(const char* name) { return Support::strncmp(name, kCatcherName, kCatcherNameLength) == 0; }

bool isNamedSignalCatcher(pid_t pid, int tid) {
  char name[1024];
  if (Support::readFileAsString(commPath(pid, tid).c_str(), name, sizeof name) < 0) return false;
  return hasCatcherName(name);
}

struct Scan {
  pid_t pid;
  int first;
  int exact;
};

bool visitForScan(int tid, void* data) {
  auto* scan = static_cast<Scan*>(data);
  if (!isNamedSignalCatcher(scan->pid, tid)) return true;
  if (scan->first == -1) scan->first = tid;
  unsigned long blocked = 0;
  if (TaskStatus::mask(tid, TaskStatus::kSigBlk, &blocked) && blocked == kCatcherBlockedSignals) {
    scan->exact = tid;
    return false;
  }
  return true;
}

int scan(pid_t pid) {
  Scan found{pid, -1, -1};
  TaskStatus::forEachThread(pid, visitForScan, &found);
  return found.exact != -1 ? found.exact : found.first;
}

}  // namespace

int find() {
  pid_t pid = getpid();
  int remembered = sRemembered.load();
  if (remembered > 0 && isNamedSignalCatcher(pid, remembered)) return remembered;
  int found = scan(pid);
  sRemembered.store(found > 0 ? found : 0);
  return found;
}

void forwardQuit() {
  pid_t pid = getpid();
  // With no target the kernel refuses the call and nothing is sent.
  syscall(Arch::kTgkillSyscall, pid, find(), SIGQUIT);
}

void forget() { sRemembered.store(0); }

bool Tracker::stillNamed() const {
  if (comm_.get() < 0) return false;
  char name[32];
  ssize_t got = pread(comm_.get(), name, sizeof name - 1, 0);
  if (got < static_cast<ssize_t>(kCatcherNameLength)) return false;
  name[got] = '\0';
  return hasCatcherName(name);
}

int Tracker::find(pid_t pid) {
  if (stillNamed()) return tid_;
  int found = scan(pid);
  tid_ = found > 0 ? found : 0;
  comm_.reset(found > 0 ? open(commPath(pid, found).c_str(), O_RDONLY | O_CLOEXEC) : -1);
  return found;
}

bool Tracker::hasPending() const {
  unsigned long pending = 0;
  return tid_ > 0 && TaskStatus::mask(tid_, TaskStatus::kSigPnd, &pending) && (pending & TaskStatus::bitOf(SIGQUIT)) != 0;
}

bool Tracker::forwardUnlessPending(void (*beforeSend)()) {
  pid_t pid = getpid();
  int tid = find(pid);
  if (tid <= 0 || hasPending()) return false;
  if (beforeSend != nullptr) beforeSend();
  syscall(Arch::kTgkillSyscall, pid, tid, SIGQUIT);
  return true;
}

}  // namespace ApmAnr::SignalCatcher
