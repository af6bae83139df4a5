#include "child_reaper.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/wait.h>

namespace tarvo::leak_monitor {
namespace {

constexpr size_t kReaperStackSize = 64 * 1024;  // it only calls waitpid

void* WaitForChild(void* pid) {
  // With SIGCHLD ignored the kernel reaps the child itself, and this ends with ECHILD.
  while (waitpid(static_cast<pid_t>(reinterpret_cast<intptr_t>(pid)), nullptr, 0) == -1 && errno == EINTR) {
  }
  return nullptr;
}

// Thread attributes owned for the length of one pthread_create.
class ReaperAttributes {
 public:
  ReaperAttributes() { ready_ = pthread_attr_init(&attributes_) == 0; }
  ~ReaperAttributes() {
    if (ready_) pthread_attr_destroy(&attributes_);
  }
  ReaperAttributes(const ReaperAttributes&) = delete;
  ReaperAttributes& operator=(const ReaperAttributes&) = delete;

  bool Configure() {
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t stack = kReaperStackSize < minimum ? minimum : kReaperStackSize;
    return ready_ && pthread_attr_setdetachstate(&attributes_, PTHREAD_CREATE_DETACHED) == 0 &&
           pthread_attr_setstacksize(&attributes_, stack) == 0;
  }
  const pthread_attr_t* get() const { return &attributes_; }

 private:
  pthread_attr_t attributes_;
  bool ready_ = false;
};

}  // namespace

bool ReapInBackground(pid_t pid) {
  if (pid <= 0) return false;
  ReaperAttributes attributes;
  if (!attributes.Configure()) return false;
  pthread_t thread;
  return pthread_create(&thread, attributes.get(), WaitForChild,
                        reinterpret_cast<void*>(static_cast<intptr_t>(pid))) == 0;
}

}  // namespace tarvo::leak_monitor
