// Time from the platform's SIGQUIT to a complete ANR trace file, against the time the runtime
// alone takes to write the same report, and from the SIGQUIT to the Java onANRSignal(). Then a
// slow listener (onANRSignal() takes 100 ms) and three ANRs 10 ms apart: each one's time from
// its SIGQUIT to the Signal Catcher.
// Whole-process timing: one JVM, the stand-in runtime, a second process sending SIGQUIT, many
// ANRs, medians; the ratio to the runtime alone is measured in the same run.
//
//   anr_trace_bench [--rounds N] [--slow-rounds N] [--level N] [--report-kib N]
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "jvm.h"
#include "quit_sender.h"
#include "standin_runtime.h"
#include "test_support.h"

namespace {

using namespace tarvo::testing;

struct Options {
  int rounds = 60;
  int slow_rounds = 20;
  int level = 30;
  int report_kib = 64;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i++) {
    if (strcmp(argv[i], "--rounds") == 0) options.rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--slow-rounds") == 0) options.slow_rounds = atoi(argv[++i]);
    else if (strcmp(argv[i], "--level") == 0) options.level = atoi(argv[++i]);
    else if (strcmp(argv[i], "--report-kib") == 0) options.report_kib = atoi(argv[++i]);
  }
  return options;
}

// A report shaped like the runtime's: a header, then one block per thread.
std::string makeReport(size_t size) {
  std::string report = "\n----- pid " + std::to_string(getpid()) + " at 2026-12-13 20:00:00 -----\nCmd line: com.brennic.app\n\n";
  for (int thread = 1; report.size() < size; thread++) {
    report += "\"worker-" + std::to_string(thread) + "\" prio=5 tid=" + std::to_string(thread) + " Waiting\n";
    for (int frame = 0; frame < 12; frame++)
      report += "  at com.brennic.app.Worker.step" + std::to_string(frame) + "(Worker.java:" + std::to_string(100 + frame) + ")\n";
    report += "\n";
  }
  // The runtime's report ends with this line, which tells the capture that it is whole.
  std::string end = "\n----- end " + std::to_string(getpid()) + " -----\n";
  report.resize(size > end.size() ? size - end.size() : 0);
  return report + end;
}

struct Hooks {
  void* anr = nullptr;
  bool wanted = false;
};
Hooks sHooks;

// Where the runtime suspends all threads: the first capture waits here until the engine has
// rewritten the slots, as it has on a device by the time the runtime writes. Later ones do not
// wait: the slots stay rewritten.
void suspendThreads(void*, int sender_pid) {
  if (!sHooks.wanted || sender_pid != getpid()) return;
  auto** write_slot = static_cast<void**>(dlsym(sHooks.anr, "original_write"));
  auto** open_slot = static_cast<void**>(dlsym(sHooks.anr, "original_open"));
  auto** connect_slot = static_cast<void**>(dlsym(sHooks.anr, "original_connect"));
  for (int i = 0; i < 60000 && !(*write_slot && (*open_slot || *connect_slot)); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  void* engine = dlopen(TARVO_VORLAP_LIB, RTLD_NOW | RTLD_NOLOAD);
  reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_block_refresh"))();
  reinterpret_cast<int (*)()>(dlsym(engine, "vorlap_unblock_refresh"))();
}

long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// When the Java listener's onAnrSignal() and onAnrTraceDumped() last began. The latter is
// called once the trace file is written and closed: its start bounds the file's completion.
std::atomic<long long> sSignalEnteredNs{0};
std::atomic<long long> sTraceDumpedNs{0};
// When onAnrSignal() first returned since this was last cleared, and how often it returned.
std::atomic<long long> sFirstReturnNs{0};
std::atomic<int> sReturns{0};

void JNICALL recordProbeEvent(JNIEnv*, jclass, jint event, jstring) {
  long long now = nowNs();
  if (event == 0) sSignalEnteredNs.store(now);
  if (event == 1) sTraceDumpedNs.store(now);
  if (event == 2) {
    long long none = 0;
    sFirstReturnNs.compare_exchange_strong(none, now);
    sReturns++;
  }
}

bool installProbe(JNIEnv* env) {
  jclass probe = env->FindClass("com/brennic/tarvo/testing/anr/AnrProbe");
  if (probe == nullptr) return false;
  JNINativeMethod record{const_cast<char*>("record"), const_cast<char*>("(ILjava/lang/String;)V"),
                         reinterpret_cast<void*>(recordProbeEvent)};
  if (env->RegisterNatives(probe, &record, 1) != JNI_OK) return false;
  env->CallStaticVoidMethod(probe, env->GetStaticMethodID(probe, "install", "()V"));
  return !env->ExceptionCheck();
}

struct Sample {
  double catcher_ms;  // SIGQUIT sent -> the Signal Catcher took a SIGQUIT
  double ms;         // SIGQUIT sent -> the runtime's write returned
  double signal_ms;  // SIGQUIT sent -> onANRSignal() entered (captures only)
  double file_ms;    // SIGQUIT sent -> trace file complete (captures only)
  bool forwarded;    // went through the app's action (not straight to the Signal Catcher)
};

Sample oneAnr(anr_test::QuitSender& sender) {
  int expected = standin_dumps_written() + 1;
  long long sent_ns = sender.send();
  if (!standin_wait_dumps(expected, 120000)) {
    fprintf(stderr, "anr_trace_bench: the runtime wrote no report\n");
    exit(1);
  }
  StandinDump dump = standin_last_dump();
  long long entered_ns = sSignalEnteredNs.load();
  long long dumped_ns = sTraceDumpedNs.load();
  double signal_ms = entered_ns > sent_ns ? (entered_ns - sent_ns) / 1e6 : -1;
  double file_ms = dumped_ns > sent_ns ? (dumped_ns - sent_ns) / 1e6 : -1;
  return {(dump.signal_ns - sent_ns) / 1e6, (dump.write_end_ns - sent_ns) / 1e6, signal_ms, file_ms,
          dump.sender_pid == getpid()};
}

double median(std::vector<double> ms) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void printRow(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    printf("%-50s %8s\n", what, "-");
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<size_t>(q * (ms.size() - 1) + 0.5)]; };
  printf("%-50s %8.3f %8.3f %8.3f %8.3f %8.3f %6zu\n", what, at(0.5), at(0.1), at(0.9), ms.front(), ms.back(),
         ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  anr_test::QuitSender sender;
  sigset_t runtime_signals;
  sigemptyset(&runtime_signals);
  for (int sig : {SIGPIPE, SIGQUIT, SIGUSR1}) sigaddset(&runtime_signals, sig);
  pthread_sigmask(SIG_BLOCK, &runtime_signals, nullptr);

  TempDir dir;
  ScopedBuildProp props(api_level(options.level));
  add_jvm_option(std::string("-Djava.class.path=") + TARVO_TEST_CLASSPATH + ":" + TARVO_ANR_PROBE_JAR);
  JNIEnv* env = jvm_env();
  if (!installProbe(env)) {
    fprintf(stderr, "anr_trace_bench: cannot install the Java listener\n");
    return 1;
  }
  std::string sink = dir.file("runtime_sink.txt");
  StandinConfig config{jvm(), TARVO_ANR_STANDIN_DIR, sink.c_str(), suspendThreads, nullptr};
  if (standin_runtime_start(&config) < 0) return 1;
  std::string report = makeReport(static_cast<size_t>(options.report_kib) * 1024);
  standin_set_report(report.data(), report.size());

  // The runtime alone: no capture installed, the platform's SIGQUIT goes to the Signal Catcher.
  std::vector<double> alone;
  std::vector<double> alone_catcher;
  for (int i = 0; i < options.rounds; i++) {
    Sample sample = oneAnr(sender);
    alone.push_back(sample.ms);
    alone_catcher.push_back(sample.catcher_ms);
  }

  std::string error = jvm_load_library(TARVO_ANR_LIB);
  if (!error.empty()) {
    fprintf(stderr, "anr_trace_bench: %s\n", error.c_str());
    return 1;
  }
  sHooks.anr = dlopen(TARVO_ANR_LIB, RTLD_NOW | RTLD_NOLOAD);
  sHooks.wanted = true;
  std::string trace = dir.file("anr_trace.txt");
  jclass anr_class = env->FindClass("com/brennic/tarvo/apm/crash/anr/ApmNativeAnr");
  jobject anr = env->NewObject(anr_class, env->GetMethodID(anr_class, "<init>", "()V"));
  env->CallVoidMethod(anr, env->GetMethodID(anr_class, "initSignal", "(Ljava/lang/String;Ljava/lang/String;)V"),
                      env->NewStringUTF(trace.c_str()), env->NewStringUTF(""));

  jmethodID set_path = env->GetMethodID(anr_class, "setAnrTracePath", "(Ljava/lang/String;)V");
  jstring trace_text = env->NewStringUTF(trace.c_str());
  jstring no_text = env->NewStringUTF("");
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);

  // Captures, each followed by one report of the runtime alone, so that both see the same
  // load on a shared machine: SIGQUIT held off this thread (the one initSignal let it
  // through to) goes to the Signal Catcher directly, and with an empty trace path the
  // interceptors pass the runtime's calls on without capturing.
  std::vector<double> first;
  std::vector<double> captured;
  std::vector<double> to_file;
  std::vector<double> to_java;
  std::vector<double> alone_between;
  int direct = 0;
  int wrong_files = 0;
  while (static_cast<int>(captured.size()) < options.rounds) {
    unlink(trace.c_str());
    Sample sample = oneAnr(sender);
    if (!sample.forwarded) {
      direct++;
      continue;
    }
    if (read_file(trace) != report) wrong_files++;
    if (!first.empty() && sample.signal_ms >= 0) to_java.push_back(sample.signal_ms);
    if (!first.empty() && sample.file_ms >= 0) to_file.push_back(sample.file_ms);
    (first.empty() ? first : captured).push_back(sample.ms);
    sHooks.wanted = false;  // the slots stay rewritten: later reports are written at once

    env->CallVoidMethod(anr, set_path, no_text);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    alone_between.push_back(oneAnr(sender).ms);
    pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
    env->CallVoidMethod(anr, set_path, trace_text);
  }

  // The runtime alone once more, with everything set up: the interceptors in place pass the
  // runtime's calls on. The rounds between captures carry after-effects of the capture just
  // before them (its two fresh 64 KiB files), so these two baselines are the even ones.
  std::vector<double> alone_after;
  env->CallVoidMethod(anr, set_path, no_text);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  for (int i = 0; i < options.rounds; i++) alone_after.push_back(oneAnr(sender).ms);

  // A slow listener and three ANRs 10 ms apart. The forwarding of the first waits for its own
  // listener; the other two come while it runs and go on at once, and the listener hears of
  // them once afterwards. The catcher's SIGQUITs are matched to the ANRs by the time the
  // listener first returned: the one taken after it is the first ANR's, the others are the
  // second's and third's in their order.
  constexpr int kListenerMs = 100;
  constexpr int kGapMs = 10;
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
  env->CallVoidMethod(anr, set_path, trace_text);
  jclass probe = env->FindClass("com/brennic/tarvo/testing/anr/AnrProbe");
  env->CallStaticVoidMethod(probe, env->GetStaticMethodID(probe, "setSignalMillis", "(I)V"), kListenerMs);
  std::vector<double> slow[3];
  int slow_discarded = 0;
  for (int round = 0; round < options.slow_rounds; round++) {
    int taken_before = standin_signals_received();
    int returns = sReturns.load();
    sFirstReturnNs.store(0);
    long long sent[3];
    for (int k = 0; k < 3; k++) {
      if (k > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kGapMs));
      sent[k] = sender.send();
    }
    bool taken = false;
    for (int waited = 0; waited < 120000 && !taken; waited++) {
      taken = standin_signals_received() >= taken_before + 3 && sReturns.load() >= returns + 2;
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken directly by the Signal Catcher (no Java call for it), merged, or lost: not counted.
    bool all_forwarded = taken && standin_signals_received() == taken_before + 3;
    for (int i = 0; i < 3 && all_forwarded; i++) all_forwarded = standin_signal_sender(taken_before + i) == getpid();
    if (!all_forwarded) {
      slow_discarded++;
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * kListenerMs));
      continue;
    }
    long long returned = sFirstReturnNs.load();
    std::vector<long long> before_return;
    long long after_return = -1;
    for (int i = 0; i < 3; i++) {
      long long at = standin_signal_ns(taken_before + i);
      if (at >= returned && after_return < 0) {
        after_return = at;
      } else {
        before_return.push_back(at);
      }
    }
    if (after_return < 0 || before_return.size() != 2) {
      slow_discarded++;
      continue;
    }
    slow[0].push_back((after_return - sent[0]) / 1e6);
    slow[1].push_back((before_return[0] - sent[1]) / 1e6);
    slow[2].push_back((before_return[1] - sent[2]) / 1e6);
  }

  printf("anr_trace_bench (%s, API level %d, report %zu bytes)\n", TARVO_ABI, options.level, report.size());
  printf("%-50s %8s %8s %8s %8s %8s %6s\n", "milliseconds", "median", "p10", "p90", "min", "max", "runs");
  printRow("runtime alone, before capture is set up", alone);
  printRow("runtime alone: SIGQUIT -> Signal Catcher", alone_catcher);
  printRow("runtime alone, between captures", alone_between);
  printRow("runtime alone, after the captures", alone_after);
  printRow("with capture: SIGQUIT -> trace file complete", to_file);
  printRow("with capture: SIGQUIT -> runtime's write returns", captured);
  printRow("with capture: SIGQUIT -> onANRSignal() entered", to_java);
  printRow("first capture (engine start, slot rewrite)", first);
  // Trace file complete: the file is closed and onAnrTraceDumped() entered. The runtime's
  // write returns after that callback and its own write, which is what the runtime waits for.
  printf("\nratio of medians to the runtime alone %14s %8s %8s\n", "before", "between", "after");
  const std::vector<double>* baselines[] = {&alone, &alone_between, &alone_after};
  const std::pair<const char*, const std::vector<double>*> endpoints[] = {
      {"trace file complete", &to_file}, {"runtime's write returns", &captured}};
  for (const auto& endpoint : endpoints) {
    printf("%-52s", endpoint.first);
    for (const std::vector<double>* baseline : baselines) printf(" %8.2f", median(*endpoint.second) / median(*baseline));
    printf("\n");
  }
  printf("\nlistener takes %d ms, three ANRs %d ms apart: SIGQUIT -> Signal Catcher\n", kListenerMs, kGapMs);
  printf("%-50s %8s %8s %8s %8s %8s %6s\n", "milliseconds", "median", "p10", "p90", "min", "max", "runs");
  const char* slow_names[] = {"first ANR (waits for its own listener)", "second ANR (10 ms later)",
                              "third ANR (20 ms later)"};
  for (int k = 0; k < 3; k++) printRow(slow_names[k], slow[k]);
  double alone_signal = median(alone_catcher);
  printf("ratio of medians: first to (listener + runtime alone) %.2f, second to runtime alone %.2f, third %.2f\n",
         median(slow[0]) / (kListenerMs + alone_signal), median(slow[1]) / alone_signal,
         median(slow[2]) / alone_signal);
  printf("rounds not counted (a SIGQUIT taken directly by the Signal Catcher or merged): %d\n", slow_discarded);
  printf("SIGQUITs taken by the Signal Catcher directly (not counted): %d\n", direct);
  printf("captures whose trace file differed from the report: %d\n", wrong_files);
  return wrong_files == 0 ? 0 : 1;
}
