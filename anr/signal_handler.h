// SIGQUIT interception: a process-wide SIGQUIT action on an alternate stack hands each
// signal to the registered listeners; the ANR dumper tells the Java layer, asks for the
// trace interceptors and passes the signal on to the runtime's "Signal Catcher" thread.
#pragma once

#include <signal.h>

#include "support.h"

namespace ApmAnr {

APM_ANR_EXPORT extern const char* mAnrTraceFile;
APM_ANR_EXPORT extern const char* mPrintTraceFile;
// The SIGQUIT action found when the action below was installed.
APM_ANR_EXPORT extern struct sigaction sOldHandlers;

// A SIGQUIT listener. The first one of a period installs the action and the alternate
// stack; the last one out puts back what was there before.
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
};

class APM_ANR_EXPORT AnrDumper : public SignalHandler {
 public:
  // Keeps both pointers (the caller keeps the texts alive) and lets SIGQUIT through to the
  // calling thread.
  AnrDumper(const char* anrTraceFile, const char* printTraceFile);
  ~AnrDumper() override;
  void setAnrTracePath(const char* path);
  bool handleSignal(int sig, const siginfo_t* info, void* context) override;
};

}  // namespace ApmAnr
