#include "runner.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "probe.h"
#include "vorlap/vorlap.h"

namespace hook_model {
namespace {

std::string fixture(const std::string& file) { return std::string(HOOK_FIXTURES) + "/" + file; }
std::string model_fixture(const std::string& file) { return std::string(MODEL_FIXTURES) + "/" + file; }

// Threads that run one job at a time for the driver, so that per-thread state (blocks, the
// loading thread's pass) belongs to a thread that lives for the whole sequence.
class Executors {
 public:
  // The threads start in the body because loop() locks mutex_ at once, and mutex_ is built after
  // threads_.
  Executors() {
    for (int t = 0; t < kThreads; t++) threads_[t] = std::thread([this, t] { loop(t); });
  }
  ~Executors() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  // Blocks until the job has finished, which lets jobs_ hold a bare pointer to the caller's
  // function and lets the job write into the caller's locals. One job per thread at a time: a job
  // that called run for its own thread would wait forever.
  void run(int thread, const std::function<void()>& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    jobs_[thread] = &job;
    wake_.notify_all();
    done_.wait(lock, [&] { return jobs_[thread] == nullptr; });
  }

 private:
  void loop(int t) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || jobs_[t] != nullptr; });
      if (stop_) return;
      const std::function<void()>* job = jobs_[t];
      lock.unlock();
      (*job)();
      lock.lock();
      jobs_[t] = nullptr;
      done_.notify_all();
    }
  }
  std::thread threads_[kThreads];
  const std::function<void()>* jobs_[kThreads] = {};
  bool stop_ = false;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
};

// Witness of worker passes: two requests on getpid in libvlpid.so take turns, each flip
// registers one and withdraws the other; the flip is visible once a pass after it has run.
constexpr int kProbeGroup = 9;
int probe_one() { return 424201; }
int probe_two() { return 424202; }
void* g_probe_previous[2];  // one variable per replacement

const char* const kBurstLib = "libvlmodel_d.so";
const char* const kBurstPattern = "libvlmodel_d\\.so$";

class Runner {
 public:
  explicit Runner(const Script& script) : script_(script) {}

  // Steps the model calls not runnable are skipped but keep their index, so the number in a
  // failure is the position in the script. A failure of start() leaves the loop unentered and is
  // returned without a step prefix.
  std::string run(const std::function<void(size_t)>& progress) {
    std::string failure = start();
    for (size_t i = 0; failure.empty() && i < script_.steps.size(); i++) {
      const Step& step = script_.steps[i];
      if (!model_.runnable(step)) continue;
      progress(i);
      failure = execute(step);
      if (failure.empty()) failure = check();
      if (!failure.empty()) failure = "step " + std::to_string(i) + " (" + format_step(step) + "): " + failure;
    }
    return failure;
  }

 private:
  std::string start() {
    if (vorlap_grouped_ignore(2, "libvlmodel_b\\.so$", nullptr) != 0 ||
        vorlap_grouped_ignore(3, "libvlmodel_c\\.so$", "vlmodel_base") != 0)
      return "ignores refused";
    current_original[0] = reinterpret_cast<void*>(vlmodel_add);
    loader_ = dlopen(fixture("libvlld.so").c_str(), RTLD_NOW);
    pid_ = dlopen(fixture("libvlpid.so").c_str(), RTLD_NOW);
    if (loader_ == nullptr || pid_ == nullptr) return std::string("fixtures: ") + dlerror();
    vlld_open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(loader_, "vlld_open"));
    vlpid_call_ = reinterpret_cast<int (*)()>(dlsym(pid_, "vlpid_call"));
    if (script_.second_engine) {
      // Its own calls of its exports must reach itself, not this program's engine.
      second_ = dlopen(fixture("libvorlap_copy_b.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
      if (second_ == nullptr) return std::string("second engine: ") + dlerror();
      second_refresh_ = reinterpret_cast<int (*)(int)>(dlsym(second_, "vorlap_refresh"));
      auto set_auto = reinterpret_cast<int (*)(int)>(dlsym(second_, "vorlap_set_auto_refresh"));
      if (second_refresh_ == nullptr || set_auto == nullptr || set_auto(1) != 0) return "second engine refused";
    }
    return "";
  }

  // --- steps ---

  std::string execute(const Step& s) {
    std::string failure;
    executors_.run(s.thread, [&] { failure = execute_here(s); });
    return failure;
  }

  static std::string result_fault(const char* call, int got, int want) {
    if (got == want) return "";
    return std::string(call) + " returned " + std::to_string(got) + ", expected " + std::to_string(want);
  }

  std::string execute_here(const Step& s) {
    const char* pattern = kPatternTexts[s.pattern];
    const char* name = kSymbolNames[s.symbol];
    void* repl = replacement(s.symbol, s.tag);
    int t = s.thread;
    switch (s.op) {
      case Op::Register: {
        int r = s.group == kDefaultGroup
                    ? vorlap_register(pattern, name, repl, previous_variable(s.symbol, s.tag))
                    : vorlap_grouped_register(s.group, pattern, name, repl, previous_variable(s.symbol, s.tag));
        model_.register_request(s.group, s.pattern, s.symbol, s.tag);
        synced_ = false;
        return result_fault("register", r, 0);
      }
      case Op::Unregister:
      case Op::UnregisterMissing: {
        if (s.op == Op::UnregisterMissing) pattern = "libvlnothing\\.so$";
        int r = s.group == kDefaultGroup ? vorlap_unregister(pattern, name, repl)
                                         : vorlap_grouped_unregister(s.group, pattern, name, repl);
        int found = s.op == Op::Unregister ? model_.withdraw(s.group, s.pattern, s.symbol, s.tag) : -1;
        synced_ = false;
        return result_fault("unregister", r, found >= 0 ? 0 : VL_RESULT_SYMBOL_NOT_FOUND);
      }
      case Op::Refresh: {
        if (second_refresh_ != nullptr && model_.depth[t] == 0 && second_refresh_(0) != 0)
          return "the second engine's refresh failed";
        int r = vorlap_refresh(0);
        if (model_.depth[t] > 0) return result_fault("refresh on a blocked thread", r, EDEADLK);
        model_.refresh();
        synced_ = true;
        return result_fault("refresh", r, 0);
      }
      case Op::RefreshAsync: {
        std::string fault = flip_probe();
        if (!fault.empty()) return fault;
        int r = vorlap_refresh(1);
        if (r != 0) return result_fault("refresh(1)", r, 0);
        return expect_worker_pass();
      }
      case Op::Clear:
        vorlap_clear();
        model_.clear(t);
        synced_ = false;
        return "";
      case Op::Block: {
        int r = vorlap_block_refresh();
        if (model_.start_unknown && (r == 0 || r == -1)) {
          if (r == 0) model_.depth[t]++;
          return "";
        }
        if (!model_.started) return result_fault("block before the first refresh", r, -1);
        model_.depth[t]++;
        return result_fault("block", r, 0);
      }
      case Op::Unblock: {
        int r = vorlap_unblock_refresh();
        int want = model_.depth[t] > 0 ? model_.depth[t] - 1 : -1;
        if (model_.depth[t] > 0) model_.depth[t]--;
        std::string fault = result_fault("unblock", r, want);
        if (fault.empty() && model_.pass_pending && model_.blocks_held() == 0) fault = await_worker_pass();
        return fault;
      }
      case Op::AutoOn:
      case Op::AutoOff: {
        int r = vorlap_set_auto_refresh(s.op == Op::AutoOn);
        model_.auto_on = s.op == Op::AutoOn;
        model_.refresh();  // both run a pass at once
        synced_ = true;
        return result_fault("set_auto_refresh", r, 0);
      }
      case Op::Load:
        return load(s);
      case Op::Close:
        close(s.lib);
        return "";
      case Op::ReloadSame:
        close(s.lib);
        return load(s);
      case Op::ReloadMoved:
        return reload_moved(s);
      case Op::Burst:
        return burst(s.burst_seed);
    }
    return "";
  }

  // With probe_turn_ false this registers probe_one and then withdraws probe_two, the next time
  // the reverse; the very first flip has nothing to withdraw.
  std::string flip_probe() {
    void* next = reinterpret_cast<void*>(probe_turn_ ? probe_two : probe_one);
    void* last = reinterpret_cast<void*>(probe_turn_ ? probe_one : probe_two);
    int r = vorlap_grouped_register(kProbeGroup, "libvlpid\\.so$", "getpid", next, &g_probe_previous[probe_turn_]);
    if (r != 0) return result_fault("the pass witness's register", r, 0);
    if (probe_registered_) {
      r = vorlap_grouped_unregister(kProbeGroup, "libvlpid\\.so$", "getpid", last);
      if (r != 0) return result_fault("the pass witness's unregister", r, 0);
    }
    probe_registered_ = true;
    probe_turn_ = !probe_turn_;
    return "";
  }

  // A pass was handed to the worker: wait for it now, or once the last block ends.
  std::string expect_worker_pass() {
    if (model_.blocks_held() > 0) {
      model_.pass_pending = true;
      return "";
    }
    return await_worker_pass();
  }

  std::string await_worker_pass() {
    // probe_turn_ already points at the next flip, so the value to wait for is the other one: the
    // first flip registers probe_one and sets probe_turn_ to true, and 424201 is awaited.
    int want = probe_turn_ ? probe_one() : probe_two();
    // A hang, not a timing expectation: the worker's pass must come at all.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (vlpid_call_() != want) {
      if (std::chrono::steady_clock::now() > deadline) return "the worker's pass never ran";
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The pass may still be on the libraries after libvlpid: a block waits for it to end.
    vorlap_block_refresh();
    vorlap_unblock_refresh();
    model_.pass_pending = false;
    model_.refresh();
    synced_ = true;
    return "";
  }

  void* open_lib(const std::string& path, bool via_loader) {
    return via_loader ? vlld_open_(path.c_str()) : dlopen(path.c_str(), RTLD_NOW);
  }

  // Which pass follows a load depends on auto refresh and blocks. With auto refresh off, none
  // runs. With it on and the thread blocked, the pass goes to the worker, so the witness is
  // flipped before the load. With it on and no block, the loading thread runs the pass inside the
  // load, or here by an explicit refresh.
  std::string load(const Step& s) {
    // A blocked load goes through vlld_open in any case: if the program's own dlopen handed no
    // pass to the worker, the witness would be awaited in vain.
    bool via_loader = s.via_loader || (model_.auto_on && model_.depth[s.thread] > 0);
    if (model_.auto_on && model_.depth[s.thread] > 0) {
      std::string fault = flip_probe();
      if (!fault.empty()) return fault;
    }
    handles_[s.lib] = open_lib(model_fixture(kLibFiles[s.lib]), via_loader);
    if (handles_[s.lib] == nullptr) return std::string("load: ") + dlerror();
    // dlsym on a handle also searches its dependencies, so this finds vlmodel_base where it lies
    // now. It has to be stored before check() compares slots with the original.
    current_original[1] = dlsym(handles_[s.lib], "vlmodel_base");
    model_.load(s.lib);
    synced_ = false;
    if (!model_.auto_on) return "";
    if (model_.depth[s.thread] > 0) return expect_worker_pass();
    if (!via_loader) {
      // Whether the program's own dlopen is hooked is not settled; a pass now gives the same
      // state either way.
      int r = vorlap_refresh(0);
      if (r != 0) return result_fault("refresh after a load", r, 0);
    }
    model_.refresh();
    synced_ = true;
    return "";
  }

  void close(int lib) {
    dlclose(handles_[lib]);
    handles_[lib] = nullptr;
    model_.close(lib);
  }

  // Half-open, and 0 to 0 when the dependency is not loaded; reload_moved tells the two cases
  // apart by end > start.
  struct Range {
    uintptr_t start = 0, end = 0;
  };
  static int find_dependency(dl_phdr_info* info, size_t, void* data) {
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (name.find("libvldep_model.so") == std::string::npos) return 0;
    auto* range = static_cast<Range*>(data);
    // start begins at the highest value so that the first segment's address replaces it. Segments
    // at 0x1000 to 0x1800 and 0x3000 to 0x3400 give one range from 0x1000 to 0x3400, the gap
    // included.
    range->start = UINTPTR_MAX;
    for (int i = 0; i < info->dlpi_phnum; i++) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) continue;
      range->start = std::min<uintptr_t>(range->start, info->dlpi_addr + ph.p_vaddr);
      range->end = std::max<uintptr_t>(range->end, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    return 1;
  }

  // Every user of the dependency closed, its old place taken: the load puts it elsewhere.
  std::string reload_moved(const Step& s) {
    Range old;
    dl_iterate_phdr(find_dependency, &old);
    for (int lib = 0; lib < kLibs; lib++)
      if (handles_[lib] != nullptr) close(lib);
    void* blocker = MAP_FAILED;
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    if (old.end > old.start) {
      // mmap works in whole pages, so the range is widened to them: with 4096-byte pages, 0x7010
      // to 0x9234 becomes 0x7000 to 0xa000, a size of 0x3000.
      uintptr_t start = old.start & ~(page - 1);
      size_t size = ((old.end + page - 1) & ~(page - 1)) - start;
      // MAP_FIXED_NOREPLACE fails where something is still mapped instead of replacing it, as
      // MAP_FIXED would. With PROT_NONE the pages only occupy the addresses.
      blocker = mmap(reinterpret_cast<void*>(start), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
      // A kernel that does not know the flag takes the address as a hint and may map elsewhere.
      // Such a mapping blocks nothing, so it is given back and the load goes ahead without a
      // blocker.
      if (blocker != MAP_FAILED && blocker != reinterpret_cast<void*>(start)) {
        munmap(blocker, size);
        blocker = MAP_FAILED;
      }
      std::string fault = load(s);
      if (blocker != MAP_FAILED) munmap(blocker, size);
      return fault;
    }
    return load(s);
  }

  // Several threads at once: passes, requests registered and withdrawn for
  // libvlmodel_d, and libvlmodel_d loaded, called through and closed. Afterwards, one pass;
  // the layering order is then no longer known, only soundness is.
  std::string burst(uint32_t seed) {
    std::mutex mutex;
    std::string fault;
    auto report = [&](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex);
      if (fault.empty()) fault = "burst: " + text;
    };
    std::atomic<bool> loads_done{false};
    // Passes on the calling thread only: a pass asked of the worker may start after the burst
    // has ended (its thread is slow under sanitizers) and hook what later steps load, with
    // nothing to await it by. Worker passes are stepped alone (refresh-async).
    std::thread passes([&] {
      while (!loads_done) {
        int r = vorlap_refresh(0);
        if (r != 0) report("refresh returned " + std::to_string(r));
        std::this_thread::yield();
      }
    });
    std::thread registry([&] {
      std::minstd_rand rng(seed + 1);
      std::vector<Step> held;
      while (!loads_done) {
        if (held.size() < 3 && rng() % 2 == 0) {
          Step r{Op::Register};
          r.group = kGroups[rng() % 4], r.symbol = static_cast<int>(rng() % kSymbols), r.tag = 1 + static_cast<int>(rng() % kTags);
          int result = r.group == kDefaultGroup
                           ? vorlap_register(kBurstPattern, kSymbolNames[r.symbol], replacement(r.symbol, r.tag),
                                             previous_variable(r.symbol, r.tag))
                           : vorlap_grouped_register(r.group, kBurstPattern, kSymbolNames[r.symbol],
                                                     replacement(r.symbol, r.tag), previous_variable(r.symbol, r.tag));
          if (result != 0) report("register returned " + std::to_string(result));
          held.push_back(r);
        } else if (!held.empty()) {
          withdraw_burst(held.back(), report);
          held.pop_back();
        }
        std::this_thread::yield();
      }
      // Whatever is still held is withdrawn, so no request for libvlmodel_d outlives the burst and
      // the model need not hear of any.
      for (const Step& r : held) withdraw_burst(r, report);
    });
    std::thread loads([&] {
      std::minstd_rand rng(seed + 2);
      for (int i = 0; i < 6 && fault.empty(); i++) {
        void* handle = open_lib(model_fixture(kBurstLib), model_.auto_on || rng() % 2 == 0);
        if (handle == nullptr) {
          report(std::string("load: ") + dlerror());
          break;
        }
        current_original[1] = dlsym(handle, "vlmodel_base");
        for (int s = 0; s < kSymbols; s++) {
          std::string text = check_slots(kBurstLib, s);
          // The first walk goes down while passes run, where meeting a replacement twice is
          // allowed; the second, under a block, is strict. A refused block, as before the engine's
          // first refresh, leaves out the strict part.
          if (text.empty()) text = walk_fault(walk(handle, s, /*while_passes_run=*/true));
          // The chain as it stands between passes: exact.
          if (text.empty() && vorlap_block_refresh() == 0) {
            text = walk_fault(walk(handle, s));
            if (text.empty()) text = check_slots(kBurstLib, s);
            vorlap_unblock_refresh();
          }
          if (!text.empty()) report(std::string(kBurstLib) + " " + kSymbolNames[s] + ": " + text);
        }
        dlclose(handle);
      }
      loads_done = true;
    });
    loads.join();
    registry.join();
    passes.join();
    if (!fault.empty()) return fault;
    // The burst left the address it found through libvlmodel_d, which has been closed since. A
    // library that is still open gives the current one.
    for (int lib = 0; lib < kLibs; lib++)
      if (handles_[lib] != nullptr) current_original[1] = dlsym(handles_[lib], "vlmodel_base");
    int r = vorlap_refresh(0);
    model_.refresh();
    model_.mark_loose("a burst of concurrent passes, loads and requests");
    synced_ = true;
    return result_fault("refresh after a burst", r, 0);
  }

  static std::string walk_fault(const Walk& w) {
    if (!w.fault.empty()) return w.fault;
    return w.reached_original ? "" : "the chain does not reach the original";
  }

  template <typename Report>
  static void withdraw_burst(const Step& r, Report& report) {
    int result = r.group == kDefaultGroup
                     ? vorlap_unregister(kBurstPattern, kSymbolNames[r.symbol], replacement(r.symbol, r.tag))
                     : vorlap_grouped_unregister(r.group, kBurstPattern, kSymbolNames[r.symbol],
                                                 replacement(r.symbol, r.tag));
    if (result != 0) report("unregister returned " + std::to_string(result));
  }

  // --- checks ---

  static std::string check_slots(const char* file, int s) {
    std::vector<void**> slots = import_slots(file, kSymbolNames[s]);
    if (slots.empty()) return "no import slot found";
    for (void** slot : slots) {
      void* value = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
      if (!valid_value(s, value)) {
        std::ostringstream text;
        text << "slot holds " << value << ", neither a replacement nor the original " << current_original[s].load();
        return text.str();
      }
    }
    return "";
  }

  static std::string tags_text(const std::vector<int>& tags) {
    std::string text = "[";
    for (int tag : tags) text += std::to_string(tag);
    return text + "]";
  }

  // Compares as much as the model can know. Each loaded library needs sound slots and a chain that
  // reaches the original without meeting a withdrawn replacement. The order of layers is compared
  // only where the model has it exactly; otherwise just hooked or not, once a pass has caught up.
  std::string check() {
    for (int lib = 0; lib < kLibs; lib++) {
      if (!model_.lib(lib).loaded) continue;
      for (int s = 0; s < kSymbols; s++) {
        std::string where = std::string(kLibFiles[lib]) + " " + kSymbolNames[s] + ": ";
        std::string fault = check_slots(kLibFiles[lib], s);
        if (!fault.empty()) return where + fault;
        void* top = *import_slots(kLibFiles[lib], kSymbolNames[s])[0];
        Walk w = walk(handles_[lib], s);
        if (!w.fault.empty()) return where + w.fault;
        if (!w.reached_original) return where + "the chain does not reach the original";
        std::set<int> reachable = model_.reachable_tags(s);
        for (int tag : w.tags)
          if (reachable.count(tag) == 0) return where + "withdrawn replacement " + std::to_string(tag) + " was called";
        std::vector<int> bottom_up(w.tags.rbegin(), w.tags.rend());
        if (model_.exact(lib, s)) {
          std::vector<int> want = model_.expected_chain(lib, s);
          if (bottom_up != want) return where + "layers " + tags_text(bottom_up) + ", expected " + tags_text(want);
        } else if (synced_ && model_.lib(lib).stale[s].empty()) {
          // With the order unknown, the slot still tells whether the library is hooked: its value
          // has passed check_slots, so tag 0 means the original.
          bool hooked = tag_of(s, top) != 0;
          if (hooked != model_.wants_hook(lib, s))
            return where + (hooked ? "hooked with no request left" : "not hooked though requests apply");
        }
      }
    }
    for (int s = 0; s < kSymbols; s++) {
      if (model_.loose(s)) continue;
      for (int tag = 1; tag <= kTags; tag++) {
        // The tag one layer down, 0 for the original. With 3 above 1, the previous variable of 3
        // must hold replacement 1 and that of 1 the original.
        int below = 0;
        bool exact_everywhere = true;
        // A previous variable belongs to a symbol and a tag, not to a library, so one library
        // marked cleared is enough to leave the comparison out.
        for (int lib = 0; lib < kLibs; lib++) exact_everywhere &= !model_.lib(lib).cleared;
        if (!exact_everywhere || !model_.expected_previous(s, tag, &below)) continue;
        void* want = below == 0 ? current_original[s].load() : replacement(s, below);
        if (*previous_variable(s, tag) != want)
          return std::string(kSymbolNames[s]) + ": previous of replacement " + std::to_string(tag) + " is not " +
                 (below == 0 ? "the original" : "replacement " + std::to_string(below));
      }
    }
    return "";
  }

  Script script_;
  Model model_;
  Executors executors_;
  void* handles_[kLibs] = {};
  void* loader_ = nullptr;
  void* pid_ = nullptr;
  void* (*vlld_open_)(const char*) = nullptr;
  int (*vlpid_call_)() = nullptr;
  void* second_ = nullptr;
  int (*second_refresh_)(int) = nullptr;
  bool probe_turn_ = false;
  bool probe_registered_ = false;
  bool synced_ = true;  // a pass ran after the last registry change or load
};

}  // namespace

std::string format(const Script& script) {
  return "level:" + std::to_string(script.level) + (script.second_engine ? " copies " : " ") + format_script(script.steps);
}

bool parse(const std::string& text, Script* script) {
  std::string rest = text;
  if (rest.compare(0, 6, "level:") == 0) {
    size_t end = rest.find(' ');
    script->level = std::stoi(rest.substr(6, end - 6));
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
  }
  if (rest.compare(0, 7, "copies ") == 0) {
    script->second_engine = true;
    rest = rest.substr(7);
  }
  return parse_script(rest, &script->steps);
}

std::string run_script(const Script& script, const std::function<void(size_t)>& progress) {
  Runner runner(script);
  return runner.run(progress);
}

}  // namespace hook_model
