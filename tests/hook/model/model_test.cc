// Random sequences of the hook engine's public operations (requests in the default and
// numbered groups over several libraries with shared and separate previous variables,
// refreshes on the calling thread and the worker, clear, blocks, automatic refresh, loads,
// unloads and reloads, bursts of threads at once), checked after every step against the
// model: every chain ends at the original without a loop, no withdrawn replacement is
// called, no slot or previous value points outside the loaded images, and every library's
// layers are the ones the layering rules give.
//
// Each sequence runs in a child process (the engine keeps per-process state). A failing
// sequence is printed with its seed, shrunk and printed as a script; replay with
//   VLMODEL_SEED=<seed> VLMODEL_SEQUENCES=1 hook_model_test
//   VLMODEL_SCRIPT='<script>' hook_model_test
// VLMODEL_SEQUENCES and VLMODEL_LENGTH size the run; VLMODEL_KEEP_GOING=1 runs every
// sequence and counts the failures by kind (a campaign); VLMODEL_BURSTS=0 leaves out the
// bursts of concurrent threads (every sequence then replays exactly); VLMODEL_TRACE=1 prints
// each step as it runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <ucontext.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "runner.h"

namespace {

using namespace hook_model;

long env_number(const char* name, long fallback) {
  const char* text = getenv(name);
  return text != nullptr && *text != '\0' ? strtol(text, nullptr, 0) : fallback;
}

// One build-property file per platform level, made before any child starts.
const std::string& prop_file(int level) {
  static std::map<int, std::string> files;
  std::string& path = files[level];
  if (path.empty()) {
    path = "/tmp/vlmodel-" + std::to_string(getpid()) + "-" + std::to_string(level) + ".prop";
    std::ofstream(path) << "ro.build.version.sdk=" << level << "\n";
  }
  return path;
}

struct Outcome {
  std::string fault;  // empty: every check held
  size_t steps = 0;   // steps run
};

// The fault text without the step, addresses and numbers: failures of one kind compare equal.
std::string kind_of(const std::string& fault) {
  std::string text = fault;
  size_t colon = text.find("): ");
  if (text.compare(0, 5, "step ") == 0 && colon != std::string::npos) text = text.substr(colon + 3);
  text = std::regex_replace(text, std::regex("0x[0-9a-f]+|[0-9]+"), "#");
  return text;
}

// In the child: a fault outside the engine's own guarded code reports where it was.
int g_report_fd = -1;

void put_hex(char* out, size_t* n, uintptr_t value) {
  char digits[2 * sizeof value];
  int count = 0;
  do digits[count++] = "0123456789abcdef"[value & 15]; while ((value >>= 4) != 0);
  out[(*n)++] = '0', out[(*n)++] = 'x';
  while (count > 0) out[(*n)++] = digits[--count];
}

// The memory-map line that holds `address` (its protection and file), else "unmapped": tells
// a page whose protection changed from one taken away. Static buffer, no allocation.
void put_mapping(uintptr_t address, char* out, size_t* n, size_t capacity) {
  static char maps[1 << 17];
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  size_t length = 0;
  for (ssize_t got; fd >= 0 && length < sizeof maps - 1 && (got = read(fd, maps + length, sizeof maps - 1 - length)) > 0;)
    length += static_cast<size_t>(got);
  if (fd >= 0) close(fd);
  maps[length] = '\0';
  const char* found = nullptr;
  for (char* line = maps; *line != '\0';) {
    char* end = strchr(line, '\n');
    if (end != nullptr) *end = '\0';
    uintptr_t start = strtoull(line, nullptr, 16);
    const char* dash = strchr(line, '-');
    uintptr_t stop = dash != nullptr ? strtoull(dash + 1, nullptr, 16) : 0;
    if (address >= start && address < stop) found = line;
    if (found != nullptr || end == nullptr) break;
    line = end + 1;
  }
  const char* text = found != nullptr ? found : "unmapped";
  for (const char* p = " [map: "; *p && *n < capacity - 2; p++) out[(*n)++] = *p;
  for (const char* p = text; *p && *n < capacity - 2; p++) out[(*n)++] = *p;
  out[(*n)++] = ']';
}

void on_fault(int signal, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#else
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
#endif
  char text[512];
  size_t n = 0;
  for (const char* p = signal == SIGSEGV ? "F SIGSEGV at address " : "F SIGBUS at address "; *p; p++) text[n++] = *p;
  put_hex(text, &n, reinterpret_cast<uintptr_t>(info->si_addr));
  for (const char* p = ", pc "; *p; p++) text[n++] = *p;
  put_hex(text, &n, pc);
  // The dying child may take the loader's lock: name the code the fault was in.
  Dl_info where = {};
  if (dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr) {
    text[n++] = ' ';
    const char* name = strrchr(where.dli_fname, '/');
    for (const char* p = name != nullptr ? name + 1 : where.dli_fname; *p && n < sizeof text - 24; p++) text[n++] = *p;
    text[n++] = '+';  // the offset in that file, for addr2line
    put_hex(text, &n, pc - reinterpret_cast<uintptr_t>(where.dli_fbase));
  }
  put_mapping(reinterpret_cast<uintptr_t>(info->si_addr), text, &n, sizeof text - 1);
  text[n++] = '\n';
  if (write(g_report_fd, text, n) < 0) {}
  _exit(3);
}

Outcome run_in_child(const Script& script, int timeout_s = 60) {
  const std::string& props = prop_file(script.level);
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("ANDROID_BUILD_PROP", props.c_str(), 1);
    g_report_fd = fds[1];
    struct sigaction action = {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
    bool trace = env_number("VLMODEL_TRACE", 0) != 0;
    std::string fault = run_script(script, [&](size_t i) {
      if (trace) fprintf(stderr, "step %zu %s\n", i, format_step(script.steps[i]).c_str());
      dprintf(fds[1], "s %zu\n", i);
    });
    if (fault.empty()) _exit(0);
    dprintf(fds[1], "F %s\n", fault.c_str());
    _exit(1);
  }
  close(fds[1]);
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool timed_out = false;
  for (;;) {
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char buffer[4096];
      ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  Outcome outcome;
  size_t last_step = 0;
  for (size_t at = 0; (at = text.find("s ", at)) != std::string::npos; at++) {
    if (at != 0 && text[at - 1] != '\n') continue;
    outcome.steps++;
    last_step = strtoul(text.c_str() + at + 2, nullptr, 10);
  }
  size_t f = text.find("F ");
  auto at_step = [&] {
    return " at step " + std::to_string(last_step) + " (" +
           (last_step < script.steps.size() ? format_step(script.steps[last_step]) : "start") + ")";
  };
  if (f != std::string::npos) {
    outcome.fault = text.substr(f + 2);
    if (!outcome.fault.empty() && outcome.fault.back() == '\n') outcome.fault.pop_back();
    if (outcome.fault.compare(0, 3, "SIG") == 0) outcome.fault += at_step();
  } else if (timed_out) {
    outcome.fault = "hang" + at_step();
  } else if (WIFSIGNALED(status)) {
    outcome.fault = "died of signal " + std::string(strsignal(WTERMSIG(status))) + at_step();
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.fault = "exited with " + std::to_string(WEXITSTATUS(status)) + at_step();
  }
  return outcome;
}

// Fewer steps that fail the same way: chunks are taken out while the failure stays.
Script shrink(const Script& failing, const std::string& fault, int budget) {
  std::string kind = kind_of(fault);
  Script best = failing;
  for (size_t chunk = best.steps.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
    for (size_t i = 0; i < best.steps.size() && budget > 0;) {
      Script candidate = best;
      candidate.steps.erase(candidate.steps.begin() + static_cast<long>(i),
                            candidate.steps.begin() + static_cast<long>(std::min(i + chunk, best.steps.size())));
      budget--;
      Outcome outcome = run_in_child(candidate, 30);
      if (!outcome.fault.empty() && kind_of(outcome.fault) == kind) {
        best = candidate;
      } else {
        i += chunk;
      }
    }
  }
  return best;
}

std::string report(uint64_t seed, const Script& script, const std::string& fault, bool shrink_it) {
  std::string text = "seed " + std::to_string(seed) + ": " + fault + "\n  script: " + format(script);
  if (shrink_it) {
    Script small = shrink(script, fault, static_cast<int>(env_number("VLMODEL_SHRINK_BUDGET", 200)));
    Outcome again = run_in_child(small);
    text += "\n  shrunk (" + std::to_string(small.steps.size()) + " steps, " + again.fault + "):\n  " + format(small);
  }
  return text;
}

// The random sequences in each mode a device can put the engine in: the loader's records
// with its counters (30) and without (21), the memory-map walk (19), and a process with a
// second copy of the engine (over the loader's records: in the memory-map walk a fault one
// copy's guard passes on makes that guard give up its place, leaving the other unguarded).
struct RandomMode {
  const char* name;
  int levels[2];  // alternated by seed
  bool second_engine;
};

class ModelTest : public ::testing::TestWithParam<RandomMode> {};

void PrintTo(const RandomMode& mode, std::ostream* os) { *os << mode.name; }

TEST_P(ModelTest, RandomSequencesKeepEveryChainSound) {
#if defined(__SANITIZE_ADDRESS__)
  // The second copy is opened with RTLD_DEEPBIND, which the sanitizer runtime refuses.
  if (GetParam().second_engine) GTEST_SKIP() << "RTLD_DEEPBIND under a sanitizer";
#endif
  if (const char* text = getenv("VLMODEL_SCRIPT")) {
    Script script;
    ASSERT_TRUE(parse(text, &script)) << text;
    Outcome outcome = run_in_child(script);
    EXPECT_EQ(outcome.fault, "");
    return;
  }
  uint64_t first = static_cast<uint64_t>(env_number("VLMODEL_SEED", 0));
  if (first == 0) first = std::random_device()() | 1u << 20;
  long sequences = env_number("VLMODEL_SEQUENCES", MODEL_SEQUENCES);
  int length = static_cast<int>(env_number("VLMODEL_LENGTH", 80));
  bool keep_going = env_number("VLMODEL_KEEP_GOING", 0) != 0;
  printf("seeds %llu..%llu, %d steps each\n", static_cast<unsigned long long>(first),
         static_cast<unsigned long long>(first + sequences - 1), length);

  std::map<std::string, int> kinds;
  std::map<std::string, uint64_t> first_seed;
  std::map<std::string, std::string> first_fault;
  size_t steps = 0;
  long failed = 0;
  auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < sequences; i++) {
    uint64_t seed = first + static_cast<uint64_t>(i);
    Script script;
    script.level = GetParam().levels[seed % 2];
    script.second_engine = GetParam().second_engine;
    script.steps = generate(seed, length, env_number("VLMODEL_BURSTS", 1) != 0);
    Outcome outcome = run_in_child(script);
    steps += outcome.steps;
    if (outcome.fault.empty()) continue;
    failed++;
    std::string kind = kind_of(outcome.fault);
    if (kinds[kind]++ == 0) first_seed[kind] = seed, first_fault[kind] = outcome.fault;
    if (!keep_going) {
      ADD_FAILURE() << report(seed, script, outcome.fault, env_number("VLMODEL_SHRINK", 1) != 0);
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("%zu steps in %.1f s, %ld of %ld sequences failed\n", steps, seconds, failed, sequences);
  for (const auto& [kind, count] : kinds)
    printf("  %5d x %s\n          first: seed %llu, %s\n", count, kind.c_str(),
           static_cast<unsigned long long>(first_seed[kind]), first_fault[kind].c_str());
  if (keep_going) {
    EXPECT_EQ(failed, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ModelTest,
                         ::testing::Values(RandomMode{"loader", {30, 21}, false},
                                           RandomMode{"memory_map_walk", {19, 19}, false},
                                           RandomMode{"two_engines", {30, 21}, true}),
                         [](const ::testing::TestParamInfo<RandomMode>& mode) { return std::string(mode.param.name); });

// Shrunk failures of the random sequences, kept as plain cases (see the file comment for
// the script words).
struct Regression {
  const char* name;
  const char* script;
};

const Regression kRegressions[] = {
    {"numbered layers, clear, refresh: the lower one is applied again on top",
     "level:30 reg:t2:g2:p3:s0:k3 reg:t0:g1:p3:s0:k6 load:t1:l0:v refresh:t1 clear:t1 refresh:t2"},
    {"a default duplicate of a numbered request, clear, refresh",
     "level:30 reg:t2:g2:p3:s1:k6 load:t1:l0:v reg:t1:g-1:p3:s1:k6 reg:t2:g-1:p2:s1:k3 refresh:t0 clear:t0 "
     "refresh:t1"},
    {"a numbered layer withdrawn after a clear, then a pass from an automatic refresh",
     "level:21 reg:t0:g3:p2:s0:k1 reload-moved:t1:l0 auto-on:t0 reg:t1:g1:p2:s0:k6 refresh:t1 clear:t0 "
     "unreg:t0:g1:p2:s0:k6 load:t2:l2:v"},
    {"one replacement layered in different orders in two libraries",
     "level:30 reg:t0:g3:p1:s1:k2 load:t0:l0:v load:t2:l1:v refresh-async:t0 reg:t0:g3:p0:s1:k2 "
     "reg:t2:g-1:p3:s1:k5 refresh:t0"},
    {"a shared previous variable last written in a library since unloaded keeps a withdrawn replacement",
     "level:21 load:t0:l1 load:t1:l2:v reg:t1:g-1:p4:s0:k5 reg:t2:g-1:p3:s0:k3 refresh:t1 unreg:t2:g-1:p4:s0:k5 "
     "close:t2:l2 refresh:t1"},
    {"a reload whose witness slot holds the original again keeps the old layers",
     "level:21 load:t0:l1 reg:t0:g3:p5:s1:k6 refresh:t2 reg:t1:g3:p5:s0:k5 unreg:t0:g3:p5:s1:k6 refresh:t1 "
     "reload:t1:l1 refresh:t1"},
    {"a reload with a moved dependency keeps the old original as a previous value",
     "level:30 reg:t2:g1:p4:s1:k4 load:t2:l2 reg:t0:g-1:p3:s0:k6 auto-on:t1 unreg:t0:g-1:p3:s0:k6 refresh:t0 "
     "reg:t1:g3:p5:s1:k3 reload-moved:t1:l2"},
    {"a library closed and loaded again without layers is left unhooked (walking every library)",
     "level:21 load:t0:l0 load:t2:l2:v auto-on:t1 close:t2:l0 reg:t2:g1:p1:s0:k2 load:t2:l1:v close:t0:l1 "
     "reg:t2:g2:p3:s0:k4 refresh:t2 close:t1:l2 reg:t1:g2:p4:s0:k2 load:t1:l1 load:t0:l2"},
    {"a library reloaded alone gets the group order of one pass, as before its reload",
     "level:21 load:t2:l1 load:t2:l0 reg:t2:g1:p5:s0:k5 reg:t2:g1:p5:s0:k2 reg:t2:g3:p0:s0:k2 refresh:t0 "
     "reload:t1:l1 close:t1:l0 refresh:t0"},
    {"a library loaded alone again gets the group order of one pass",
     "level:30 reg:t0:g1:p4:s1:k3 load:t1:l2 reg:t1:g2:p5:s1:k4 load:t1:l1 reg:t1:g1:p2:s1:k4 refresh:t2 "
     "reload-moved:t2:l2:v refresh:t0"},
    {"a library loaded alone again after a clear gets the group order of one pass",
     "level:30 load:t1:l1:v reg:t2:g2:p0:s1:k5 reg:t1:g3:p0:s1:k1 reg:t2:g-1:p5:s1:k5 refresh:t1 clear:t0 "
     "reg:t1:g-1:p1:s1:k1 refresh:t1 reload-moved:t2:l0 refresh:t1"},
    {"a library loaded where a closed one was does not take over its layers (walking every library)",
     "level:21 reg:t0:g-1:p2:s1:k3 reg:t2:g-1:p5:s0:k6 load:t1:l2:v refresh:t1 reg:t1:g2:p1:s1:k3 "
     "unreg:t0:g-1:p2:s1:k3 close:t0:l2 load:t1:l0 reload-moved:t1:l0 refresh-async:t2"},
    {"a load with automatic refresh after a clear",
     "level:30 auto-on:t2 refresh-async:t2 auto-off:t2 reg:t0:g1:p3:s0:k4 refresh-async:t1 reg:t1:g2:p4:s1:k3 "
     "refresh:t0 auto-on:t1 clear:t1 reg:t2:g2:p2:s0:k4 auto-on:t2 reload-moved:t1:l2"},
    {"a library closed while automatic refresh is on keeps its record: a withdrawn replacement stays called",
     "level:30 reg:t1:g1:p3:s1:k5 load:t1:l2:v load:t1:l0 reg:t2:g1:p4:s1:k2 reg:t2:g2:p2:s1:k1 "
     "reg:t0:g2:p4:s1:k1 auto-on:t0 close:t1:l0 unreg:t1:g1:p3:s1:k5 refresh-async:t0"},
    {"the order two libraries left behind, both closed since, orders the layers of the next one loaded",
     "level:30 load:t2:l0:v reg:t2:g2:p3:s0:k1 reg:t1:g3:p1:s0:k1 reg:t0:g-1:p5:s0:k3 load:t0:l2 "
     "reg:t0:g3:p3:s0:k3 refresh:t2 clear:t2 auto-on:t2 reload-moved:t1:l1"},
};

void PrintTo(const Regression& regression, std::ostream* os) { *os << regression.name; }

class ModelRegressionTest : public ::testing::TestWithParam<Regression> {};

TEST_P(ModelRegressionTest, ScriptKeepsEveryChainSound) {
  Script script;
  ASSERT_TRUE(parse(GetParam().script, &script));
  EXPECT_EQ(run_in_child(script).fault, "") << GetParam().script;
}

std::string regression_name(const ::testing::TestParamInfo<Regression>& info) {
  return "case" + std::to_string(info.index);
}
INSTANTIATE_TEST_SUITE_P(Shrunk, ModelRegressionTest, ::testing::ValuesIn(kRegressions), regression_name);

}  // namespace
