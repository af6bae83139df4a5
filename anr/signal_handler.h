// SIGQUIT interception: a process-wide SIGQUIT action on an alternate stack hands each
// signal to the registered listeners; the ANR dumper's worker thread tells the Java layer,
// asks for the trace interceptors and passes the signal on to the runtime's "Signal Catcher".
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <atomic>

#include "signal_catcher.h"
#include "support.h"

namespace ApmAnr {

APM_ANR_EXPORT extern const char* mAnrTraceFile;
APM_ANR_EXPORT extern const char* mPrintTraceFile;
// The SIGQUIT action found when the action below was installed.
APM_ANR_EXPORT extern struct sigaction sOldHandlers;

// A SIGQUIT listener. The first one of a period installs the action and the alternate
// stack; the last one out puts back what was there before, unless that is the default
// action while SIGQUIT is still let through on another thread: the action then stays and
// hands each SIGQUIT straight to the runtime's signal thread.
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
class APM_ANR_EXPORT AnrDumper : public SignalHandler {
 public:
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
  // False when the dumper could not register or start its worker: SIGQUIT then stays blocked.
  bool intercepting() const { return workerRunning_.load(); }

 private:
  static void* workerMain(void* self);
  void runWorker();
  bool startWorker();
  void stopWorker();
  void letSigquitThrough();

  sem_t wake_;
  std::atomic<unsigned> pendingFromOthers_{0};
  std::atomic<unsigned> pendingFromSelf_{0};
  std::atomic<bool> stopping_{false};
  pthread_t worker_{};
  std::atomic<bool> workerRunning_{false};
  // The worker's own: the action never touches it.
  SignalCatcher::Tracker catcher_;
};

}  // namespace ApmAnr
