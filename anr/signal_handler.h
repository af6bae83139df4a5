// SIGQUIT interception: a process-wide SIGQUIT action on an alternate stack hands each
// signal to the registered listeners; the ANR dumper's worker thread has the Java layer told,
// asks for the trace interceptors and passes the signal on to the runtime's "Signal Catcher".
// A signal that no listener takes goes to the runtime from the action itself.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "forwarding.h"
#include "support.h"

namespace ApmAnr {

APM_ANR_EXPORT extern const char* mAnrTraceFile;
APM_ANR_EXPORT extern const char* mPrintTraceFile;
// The SIGQUIT action found when the action below was installed.
APM_ANR_EXPORT extern struct sigaction sOldHandlers;

// A SIGQUIT listener. The first one of a period installs the action and the alternate
// stack; the last one out puts back what was there before (tear_down.h), unless that is the
// default action while SIGQUIT is still let through on another thread: the action then stays
// and hands each SIGQUIT straight to the runtime's signal thread. An action another library
// installed since stays in force. The registry, the action and the lock are signal_action.cc's;
// the masks of the threads SIGQUIT was let through to are saved_masks.h's.
class APM_ANR_EXPORT SignalHandler {
 public:
  SignalHandler();
  virtual ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  // Runs inside the signal action: only async-signal-safe work belongs here.
  virtual bool handleSignal(int sig, const siginfo_t* info, void* context) = 0;

  // With the registry lock held: installs the SIGQUIT action; true when this call did.
  static bool installHandlersLocked();
  // With the registry lock held: puts the saved SIGQUIT action back.
  static void restoreHandlersLocked();
  static void signalHandler(int sig, siginfo_t* info, void* context);
  static void installDefaultHandler(int sig);

 protected:
  // Whether the constructor could list this handler (the action is then in place).
  bool registered() const { return registered_; }
  // Takes this handler off the list; after it returns no action runs it any more. A derived
  // destructor calls it first, so that the action never meets a half-destroyed listener.
  void unregister();

 private:
  bool registered_ = false;
};

// The one SIGQUIT listener of ANR capture. Its worker thread, started with it, does the work
// of each SIGQUIT; the action only counts the signal and wakes the worker.
//
// The worker never calls Java and is never attached to the VM: onANRSignal() runs on a thread
// started for the call (java_call_thread.h), one call at a time. A SIGQUIT from another
// process that finds no call under way starts one and is forwarded to the runtime once the
// call has returned, or kJavaCallPatienceMs after it came, whichever comes first; the
// interceptors are requested just before. Self-sent SIGQUITs, and ones from other processes
// that come while a call runs, are forwarded at once; those others are reported to Java
// afterwards, together, in one further call. Every forwarding keeps to the rule of
// forwarding.h: never more reports than the kernel alone would give. Tear-down forwards what
// was counted before it, without Java, and waits for the worker only, never for a listener.
class APM_ANR_EXPORT AnrDumper : public SignalHandler {
 public:
  // How long a SIGQUIT's forwarding waits for its own onANRSignal() call at most: the platform
  // gives the runtime's report only a few seconds.
  static constexpr int kJavaCallPatienceMs = 2000;

  // Keeps both pointers (the caller keeps the texts alive) and lets SIGQUIT through to the
  // calling thread, once the worker runs.
  AnrDumper(const char* anrTraceFile, const char* printTraceFile);
  ~AnrDumper() override;
  void setAnrTracePath(const char* path);
  // A later initSignal: new paths, and SIGQUIT let through on the calling thread, which keeps
  // the rest of its mask. The action and the worker stay as they are, so a SIGQUIT meanwhile
  // is taken. Each thread SIGQUIT was let through to gets its own mask back at tear-down.
  void reinitialise(const char* anrTraceFile, const char* printTraceFile);
  bool handleSignal(int sig, const siginfo_t* info, void* context) override;
  // False when the dumper could not register or start its worker (SIGQUIT then stays blocked),
  // and in a forked child, which has no worker.
  bool intercepting() const { return hasWorker(); }

 private:
  static void* workerMain(void* self);
  void runWorker();
  // Until the action or the Java call thread posts, or `sliceNs` at most (0: no limit).
  void waitForWork(long long sliceNs);
  bool startWorker();
  void stopWorker();
  void letSigquitThrough();
  // The worker runs in the process that started it only: a child of fork() has none.
  bool hasWorker() const { return workerRunning_.load() && workerPid_.load() == getpid(); }

  // Posted by the action for each signal and by the Java call thread when a call returns.
  sem_t wake_;
  // Counted by the action, handed on by the worker.
  ForwardingQueue queue_;
  std::atomic<bool> stopping_{false};
  pthread_t worker_{};
  std::atomic<bool> workerRunning_{false};
  std::atomic<pid_t> workerPid_{0};
};

}  // namespace ApmAnr
