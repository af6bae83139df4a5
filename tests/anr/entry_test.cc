// Load-time binding, the two natives, the dumper's life and the Java callbacks, in front of
// a recorded stand-in VM. The library is opened here rather than linked, so that a test can
// watch what its unloading and process exit put back.
#include <dlfcn.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_jni.h"
#include "test_support.h"
#include "waiting_thread.h"

namespace {

using anr_test::FakeJni;
using tarvo::testing::AllThreadKeysTaken;
using tarvo::testing::StderrCapture;

using OnLoad = jint (*)(JavaVM*, void*);
using InitSignal = void (*)(JNIEnv*, jobject, jstring, jstring);
using SetPath = void (*)(JNIEnv*, jobject, jstring);
using Callback = bool (*)();

// Owns one dlopen reference to the library. The order is onLoad first, then initSignal or
// setAnrTracePath, because those two reach the natives through the table that a successful
// JNI_OnLoad registers with the fake VM.
class AnrLibrary {
 public:
  AnrLibrary() : handle_(dlopen(TARVO_ANR_LIB, RTLD_NOW | RTLD_LOCAL)) {}
  ~AnrLibrary() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  // Clearing the handle keeps the destructor from closing the same reference twice. Symbol lookups
  // through this object are over after this call.
  void unload() {
    dlclose(handle_);
    handle_ = nullptr;
  }
  template <typename T>
  T symbol(const char* name) const {
    return reinterpret_cast<T>(dlsym(handle_, name));
  }
  jint onLoad() { return symbol<OnLoad>("JNI_OnLoad")(jni().vm(), nullptr); }
  void initSignal(const char* anr, const char* print) {
    reinterpret_cast<InitSignal>(jni().native("initSignal"))(jni().env(), nullptr, FakeJni::text(anr),
                                                             FakeJni::text(print));
  }
  void setAnrTracePath(const char* path) {
    reinterpret_cast<SetPath>(jni().native("setAnrTracePath"))(jni().env(), nullptr, FakeJni::text(path));
  }
  // The symbol is a pointer variable, so dlsym gives the address of that variable and the
  // dereference reads its present value. A later call therefore sees a path that initSignal or
  // setAnrTracePath has changed.
  const char* anrTraceFile() const { return *symbol<const char**>("_ZN6ApmAnr13mAnrTraceFileE"); }
  const char* printTraceFile() const { return *symbol<const char**>("_ZN6ApmAnr15mPrintTraceFileE"); }
  // For a function the symbol's address is already the wanted value, so nothing is dereferenced
  // and it compares directly with currentQuitHandler.
  void* quitAction() const { return symbol<void*>("_ZN6ApmAnr13SignalHandler13signalHandlerEiP9siginfo_tPv"); }
  static FakeJni& jni() { return FakeJni::instance(); }

 private:
  void* handle_;
};

// Passing null as the new action makes sigaction a pure query. The disposition is shared by the
// whole process, so any thread may ask.
void* currentQuitHandler() {
  struct sigaction action;
  sigaction(SIGQUIT, nullptr, &action);
  return reinterpret_cast<void*>(action.sa_sigaction);
}

// An alternate signal stack belongs to one thread, so this describes the caller's stack only and
// must run on the thread that called initSignal.
stack_t currentAltStack() {
  stack_t stack;
  sigaltstack(nullptr, &stack);
  return stack;
}

// Looks for the library's file name in the process's memory map, since a successful dlclose does
// not tell whether the code was really unmapped.
bool libraryMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libwreckscan-anr.so") != std::string::npos) return true;
  }
  return false;
}

TEST(AnrEntry, JniOnLoadBindsTheClassOrRefusesTheLibrary) {
  struct Case {
    const char* what;
    bool get_env_fails;
    bool class_found;
    jint register_result;
    bool has_signal_callback;
    jint expect;
    size_t natives;
  };
  // Each row breaks one step of the load at most. Where GetEnv fails, the class is still findable,
  // so the row shows that the load stops at the environment. The row without onANRSignal must
  // succeed with both natives bound, unlike the three refusals before it.
  const Case cases[] = {
      {"no environment", true, true, JNI_OK, true, JNI_ERR, 0},
      {"class loader without ApmNativeAnr", false, false, JNI_OK, true, JNI_ERR, 0},
      {"registration refused", false, true, JNI_ERR, true, JNI_ERR, 0},
      {"class without onANRSignal", false, true, JNI_OK, false, JNI_VERSION_1_6, 2},
      {"bound", false, true, JNI_OK, true, JNI_VERSION_1_6, 2},
  };
  FakeJni::attachCallingThread();
  AnrLibrary library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  FakeJni& jni = AnrLibrary::jni();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    jni.get_env_fails = c.get_env_fails;
    jni.class_found = c.class_found;
    jni.register_result = c.register_result;
    jni.has_signal_callback = c.has_signal_callback;
    // The fake VM is one object for the process and RegisterNatives appends to this list, so
    // without the reset the second successful row would find four natives instead of two.
    jni.natives.clear();
    jni.register_calls = 0;
    jni.pending_exceptions = 0;
    EXPECT_EQ(library.onLoad(), c.expect);
    ASSERT_EQ(jni.natives.size(), c.natives);
    // Registration is attempted only with both an environment and a class. The refused row
    // therefore expects one call but no natives, while the first two rows expect no call at all.
    EXPECT_EQ(jni.register_calls, c.class_found && !c.get_env_fails ? 1 : 0);
    if (c.expect == JNI_VERSION_1_6) {
      EXPECT_EQ(jni.natives[0].name, "initSignal");
      EXPECT_EQ(jni.natives[0].signature, "(Ljava/lang/String;Ljava/lang/String;)V");
      EXPECT_EQ(jni.natives[1].name, "setAnrTracePath");
      EXPECT_EQ(jni.natives[1].signature, "(Ljava/lang/String;)V");
      EXPECT_EQ(jni.pending_exceptions.load(), 0) << "a missing callback does not fail the load";
    }
  }
}

TEST(AnrEntry, NullPathsAreRefusedWithoutInstallingAnything) {
  FakeJni::attachCallingThread();
  AnrLibrary library;
  ASSERT_EQ(library.onLoad(), JNI_VERSION_1_6);
  StderrCapture log;
  // Taken before the refused calls, so the comparison below holds whatever handler the process
  // started with.
  void* before = currentQuitHandler();
  // Either path being null must refuse the whole call, so each position is tried with the other
  // one valid.
  library.initSignal(nullptr, "/print");
  library.initSignal("/anr", nullptr);
  library.setAnrTracePath(nullptr);
  EXPECT_EQ(currentQuitHandler(), before);
  EXPECT_EQ(library.anrTraceFile(), nullptr);
  EXPECT_TRUE(log.has_log('E', "Apm-WreckScan", "initSignal: path is null, call refused"));
  EXPECT_TRUE(log.has_log('E', "Apm-WreckScan", "setAnrTracePath: path is null, call refused"));
}

TEST(AnrEntry, TwoInitSignalCallsLeaveOneDumperAndTheLibraryStaysLoaded) {
  FakeJni::attachCallingThread();
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  sigaltstack(&none, nullptr);  // so that the dumper installs a stack of its own
  AnrLibrary library;
  ASSERT_EQ(library.onLoad(), JNI_VERSION_1_6);

  library.setAnrTracePath("/before/init");  // stored, no dumper to pass it to yet
  EXPECT_EQ(library.anrTraceFile(), nullptr);
  library.initSignal("/first/anr", "/first/print");
  // Read between the two calls, because the second initSignal may replace the stack and this one
  // could no longer be observed.
  stack_t first_stack = currentAltStack();
  library.initSignal("/second/anr", "/second/print");
  EXPECT_STREQ(library.anrTraceFile(), "/second/anr");
  EXPECT_STREQ(library.printTraceFile(), "/second/print");
  EXPECT_EQ(currentQuitHandler(), library.quitAction());
  stack_t second_stack = currentAltStack();
  EXPECT_EQ(second_stack.ss_size, 16384u);
  EXPECT_EQ(first_stack.ss_size, 16384u);
  // Moves only the ANR path; the print path must keep the value from the second initSignal.
  library.setAnrTracePath("/moved/anr");
  EXPECT_STREQ(library.anrTraceFile(), "/moved/anr");
  EXPECT_STREQ(library.printTraceFile(), "/second/print");

  // Its SIGQUIT action may have to outlive the dumper, so the library is never unmapped.
  void* action = library.quitAction();
  // The handler's address was looked up beforehand because unload clears the handle that the
  // lookup needs.
  library.unload();
  EXPECT_TRUE(libraryMapped());
  EXPECT_EQ(currentQuitHandler(), action);
}

// A process that floods this one with SIGQUIT until it is destroyed.
class QuitFlood {
 public:
  // The pipe carries no data; its write end being open is what keeps the flooder running. The
  // target pid is read before fork, since getpid in the child would name the child itself.
  QuitFlood() {
    pid_t app = getpid();
    if (pipe(stop_) != 0) abort();
    flooder_ = fork();
    if (flooder_ == 0) {
      // The child must drop its inherited write end, or the parent's close would never produce end
      // of file.
      close(stop_[1]);
      fcntl(stop_[0], F_SETFL, O_NONBLOCK);
      char byte;
      // While the parent holds the write end, the empty non-blocking pipe makes read return -1
      // with EAGAIN and another SIGQUIT is sent. After the parent closes it, read returns 0 and
      // the loop ends.
      while (read(stop_[0], &byte, 1) < 0 && errno == EAGAIN) {
        kill(app, SIGQUIT);
        usleep(20);
      }
      // Leaves without running the exit handlers and static destructors inherited from the test
      // process.
      _exit(0);
    }
    close(stop_[0]);
  }
  // Closing comes before waiting: the flooder stops only on end of file, so the reverse order
  // would block forever. After the wait no further SIGQUIT is sent.
  ~QuitFlood() {
    close(stop_[1]);
    waitpid(flooder_, nullptr, 0);
  }

 private:
  int stop_[2];
  pid_t flooder_;
};

TEST(AnrEntry, InitSignalAgainFromOtherThreadsNeverLetsASigquitEndTheProcess) {
  FakeJni::attachCallingThread();
  anr_test::WaitingThread catcher("Signal Catcher", {SIGPIPE, SIGQUIT, SIGUSR1}, {SIGQUIT, SIGUSR1});
  AnrLibrary library;
  ASSERT_EQ(library.onLoad(), JNI_VERSION_1_6);
  // The handler has to be in place before the flood starts, because the default action of SIGQUIT
  // ends the process.
  library.initSignal("", "");
  {
    QuitFlood flood;
    // Each round reinstalls from a new thread while signals keep arriving. The join keeps the
    // rounds in sequence, so the race under test is between initSignal and SIGQUIT, not between
    // two initSignal calls.
    for (int round = 0; round < 200; round++) {
      std::thread([&] {
        FakeJni::attachCallingThread();
        library.initSignal("", "");
      }).join();
    }
    EXPECT_TRUE(catcher.waitReceived(1, 20000)) << "SIGQUITs went on to the runtime meanwhile";
  }
  // Checked after the flood's destructor has run, so the final handler is examined with no more
  // signals being sent.
  EXPECT_EQ(currentQuitHandler(), library.quitAction());
}

// Registered before the library is loaded, so it runs after the library's exit-time clean-up.
void exitWithSignalStateCheck() {
  struct sigaction action;
  sigaction(SIGQUIT, nullptr, &action);
  stack_t stack;
  sigaltstack(nullptr, &stack);
  // Both halves match what the test sets up before loading the library: the default action and a
  // disabled alternate stack. The stack half works because exit runs its handlers on the thread
  // that called initSignal.
  bool restored = action.sa_handler == SIG_DFL && (stack.ss_flags & SS_DISABLE) != 0;
  fprintf(stderr, restored ? "signal state restored\n" : "signal state left behind\n");
  // Ending here makes the verdict the exit status, replacing the 0 that was given to exit.
  _exit(restored ? 0 : 1);
}

// The body runs in a child process, so its signal changes and its exit do not touch the other
// tests. Status 2 means the load failed and 3 that the handler was not installed, which keeps
// set-up failures apart from a failed restore, status 1.
TEST(AnrEntry, ProcessExitPutsTheSignalStateBack) {
  EXPECT_EXIT(
      {
        signal(SIGQUIT, SIG_DFL);
        stack_t none{};
        none.ss_flags = SS_DISABLE;
        sigaltstack(&none, nullptr);
        atexit(exitWithSignalStateCheck);
        FakeJni::attachCallingThread();
        auto* library = new AnrLibrary;  // stays loaded until exit
        if (library->onLoad() != JNI_VERSION_1_6) _exit(2);
        library->initSignal("/anr", "/print");
        if (currentQuitHandler() != library->quitAction()) _exit(3);
        exit(0);
      },
      testing::ExitedWithCode(0), "signal state restored");
}

// Set by the main thread after pause returns and polled by the exiting thread, hence atomic.
std::atomic<bool> sMainThreadWoken{false};

// Runs after the library's exit-time clean-up (registered before the library is loaded), on
// the thread that called exit(), while the main thread still lets SIGQUIT through.
void sigquitAfterCleanUp() {
  kill(getpid(), SIGQUIT);
  // Polls in steps of 1 ms for up to 20000 rounds, about 20 seconds, so a signal that never
  // reaches the main thread gives status 1 instead of a hang.
  for (int i = 0; i < 20000 && !sMainThreadWoken; i++) usleep(1000);
  fprintf(stderr, sMainThreadWoken ? "survived SIGQUIT at exit\n" : "SIGQUIT not seen\n");
  _exit(sMainThreadWoken ? 0 : 1);
}

TEST(AnrEntry, ASigquitAtExitOnAnotherThreadDoesNotEndTheProcess) {
  EXPECT_EXIT(
      {
        signal(SIGQUIT, SIG_DFL);
        atexit(sigquitAfterCleanUp);
        FakeJni::attachCallingThread();
        auto* library = new AnrLibrary;  // stays loaded until exit
        if (library->onLoad() != JNI_VERSION_1_6) _exit(2);
        library->initSignal("/anr", "/print");
        std::thread([] {
          // Only the main thread lets the process-directed SIGQUIT in, as on a device.
          sigset_t quit;
          sigemptyset(&quit);
          sigaddset(&quit, SIGQUIT);
          pthread_sigmask(SIG_BLOCK, &quit, nullptr);
          // The exit handlers run on this thread while the main thread stays in pause. If the
          // clean-up had put the default action back, the SIGQUIT would kill the process and no
          // exit code 0 could result.
          exit(0);
        }).detach();
        for (;;) {
          pause();  // returns once the SIGQUIT action has run here
          sMainThreadWoken = true;
        }
      },
      testing::ExitedWithCode(0), "survived SIGQUIT at exit");
}

// ---- the two callbacks and the threads they run on ----

class AnrCallbacks : public testing::Test {
 protected:
  // Kept apart from construction so that a test can call the callbacks unbound or change the fake
  // class before JNI_OnLoad looks at it.
  void bind() {
    FakeJni::attachCallingThread();
    ASSERT_EQ(library_.onLoad(), JNI_VERSION_1_6);
  }
  FakeJni& jni() { return AnrLibrary::jni(); }
  // A new thread starts out detached from the fake VM. Joining it before returning publishes the
  // result and lets its thread-exit destructors finish, so a caller can check the detach count
  // right away.
  bool onFreshThread(const char* callback) {
    bool result = false;
    Callback call = library_.symbol<Callback>(callback);
    std::thread fresh([&] { result = call(); });
    fresh.join();
    return result;
  }
  AnrLibrary library_;
};

TEST_F(AnrCallbacks, BeforeTheLibraryIsBoundNothingIsCalled) {
  EXPECT_FALSE(library_.symbol<Callback>("anrDumpCallback")());
  EXPECT_FALSE(library_.symbol<Callback>("printTraceCallback")());
  EXPECT_TRUE(jni().calls().empty());
}

TEST_F(AnrCallbacks, AFreshThreadIsAttachedForTheCallAndDetachedWhenItEnds) {
  bind();
  pid_t caller = 0;
  // The hook runs on the thread that makes the Java call, during that call, which is the moment
  // the thread must be attached.
  jni().on_call = [&](jmethodID) {
    caller = gettid();
    EXPECT_TRUE(FakeJni::callingThreadAttached());
  };
  EXPECT_TRUE(onFreshThread("anrDumpCallback"));
  ASSERT_EQ(jni().calls().size(), 1u);
  EXPECT_EQ(jni().calls()[0].method, FakeJni::signalMethodId());
  EXPECT_NE(caller, gettid());
  EXPECT_EQ(jni().attaches.load(), 1);
  EXPECT_EQ(jni().detaches.load(), 1);
}

TEST_F(AnrCallbacks, AnAttachedThreadIsNeitherAttachedNorDetached) {
  bind();
  EXPECT_TRUE(library_.symbol<Callback>("printTraceCallback")());
  std::thread java_thread([&] {
    // Marks the thread as attached without going through the VM's function table, so the counters
    // stay at 0 unless the library itself attaches or detaches.
    FakeJni::attachCallingThread();
    EXPECT_TRUE(library_.symbol<Callback>("anrDumpCallback")());
  });
  java_thread.join();
  ASSERT_EQ(jni().calls().size(), 2u);
  EXPECT_EQ(jni().calls()[0].method, FakeJni::dumpedMethodId());
  EXPECT_EQ(jni().calls()[1].method, FakeJni::signalMethodId());
  EXPECT_EQ(jni().attaches.load(), 0);
  EXPECT_EQ(jni().detaches.load(), 0);
}

TEST_F(AnrCallbacks, AThreadThatCannotBeAttachedCallsNothing) {
  bind();
  jni().attach_fails = true;
  // The test thread is already attached by bind, so only a fresh thread reaches the failing
  // attach. A failed attach must not be followed by a detach either.
  EXPECT_FALSE(onFreshThread("anrDumpCallback"));
  EXPECT_FALSE(onFreshThread("printTraceCallback"));
  EXPECT_TRUE(jni().calls().empty());
  EXPECT_EQ(jni().detaches.load(), 0);
}

TEST_F(AnrCallbacks, WithNoThreadKeyLeftAFreshThreadIsDetachedRightAfterTheCall) {
  bind();
  // Without a thread key there is no destructor to detach the thread when it ends, so the detach
  // has to happen before the callback returns.
  AllThreadKeysTaken taken;
  ASSERT_FALSE(taken.keys().empty());
  std::vector<void*> values_after;
  bool attached_after = true;
  std::thread fresh([&] {
    EXPECT_TRUE(library_.symbol<Callback>("anrDumpCallback")());
    // Attachment and key values are both per thread, so they are read here and compared after the
    // join.
    attached_after = FakeJni::callingThreadAttached();
    for (pthread_key_t key : taken.keys()) values_after.push_back(pthread_getspecific(key));
  });
  fresh.join();
  EXPECT_EQ(jni().calls().size(), 1u);
  EXPECT_FALSE(attached_after) << "a thread that ends attached takes the process down on Android";
  EXPECT_EQ(jni().attaches.load(), 1);
  EXPECT_EQ(jni().detaches.load(), 1);
  // A value stored under a key the library does not own would show up as non-null in one of these
  // slots.
  for (size_t i = 0; i < values_after.size(); i++) {
    EXPECT_EQ(values_after[i], nullptr) << "key " << taken.keys()[i] << " belongs to someone else";
  }
}

TEST_F(AnrCallbacks, AClassWithoutACallbackSkipsThatCallOnly) {
  // Set before bind so that JNI_OnLoad already meets a class without this method.
  jni().has_signal_callback = false;
  bind();
  EXPECT_FALSE(library_.symbol<Callback>("anrDumpCallback")());
  EXPECT_TRUE(library_.symbol<Callback>("printTraceCallback")());
  ASSERT_EQ(jni().calls().size(), 1u);
  EXPECT_EQ(jni().calls()[0].method, FakeJni::dumpedMethodId());
}

}  // namespace
