// The reference model of the hook engine's public behaviour that the random sequences are
// checked against: the registry, each loaded library's layers per symbol, blocks per thread,
// automatic refresh. Pure bookkeeping: it never calls the engine.
//
// The model follows the documented layering exactly while it is unambiguous. Where it is not
// (a previous variable that would get different values in different libraries, a duplicate
// left behind by a withdrawal, libraries hooked before a clear), the symbol or library is
// "loose": only checks that hold for any sound engine apply there.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace hook_model {

constexpr int kDefaultGroup = -1;
constexpr int kThreads = 3;   // executor threads a step runs on
constexpr int kSymbols = 2;   // 0: vlmodel_add (from the program), 1: vlmodel_base (from the dependency)
constexpr int kTags = 6;      // replacements per symbol, 1..kTags; 0 stands for the original
constexpr int kLibs = 3;      // libvlmodel_a, _b, _c
constexpr int kPatterns = 6;
constexpr int kGroups[] = {kDefaultGroup, 1, 2, 3};

extern const char* const kSymbolNames[kSymbols];
extern const char* const kLibFiles[kLibs];
extern const char* const kPatternTexts[kPatterns];

enum class Op {
  Register,
  Unregister,
  UnregisterMissing,  // a withdrawal that names no request
  Refresh,
  RefreshAsync,
  Clear,
  Block,
  Unblock,
  AutoOn,
  AutoOff,
  Load,         // lib; through the fixture loader's import when `via_loader`
  Close,        // lib
  ReloadSame,   // lib closed and loaded again at once
  ReloadMoved,  // every library closed, the dependency's old place taken, lib loaded
  Burst,        // threads at once: passes, registry changes, loads of libvlmodel_c
};

struct Step {
  Op op;
  int thread = 0;
  int group = kDefaultGroup;
  int pattern = 0;
  int symbol = 0;
  int tag = 0;
  int lib = 0;
  bool via_loader = false;
  uint32_t burst_seed = 0;
};

std::string format_step(const Step& step);
std::string format_script(const std::vector<Step>& steps);
// Parses format_script's text; returns false on a malformed word.
bool parse_script(const std::string& text, std::vector<Step>* steps);

struct Request {
  int id;
  int group;
  int pattern;
  int symbol;
  int tag;
  bool live;  // registered and neither withdrawn nor released
};

struct Library {
  bool loaded = false;
  std::vector<int> stack[kSymbols];  // request ids, bottom first
  std::set<int> stale[kSymbols];     // default-group tags left in place by a clear
  bool cleared = false;              // hooked before a clear: its layers are not known exactly
  std::vector<int> released[kSymbols];  // tags of layers a clear released, until a pass takes them out
};

class Model {
 public:
  Model();

  // Whether `step` can run in this state without waiting for another thread forever.
  bool runnable(const Step& step) const;
  bool pattern_matches(int pattern, int lib) const;
  bool applies(const Request& request, int lib) const;

  // State changes; each mirrors one engine call (results are checked by the runner).
  int register_request(int group, int pattern, int symbol, int tag);  // request id
  // The id withdrawn (latest live request with these fields), or -1 when none matches.
  int withdraw(int group, int pattern, int symbol, int tag);
  void refresh();
  void clear(int thread);
  void load(int lib);
  void close(int lib);
  bool dependency_loaded() const;

  // Checks' views.
  bool loose(int symbol) const { return loose_[symbol]; }
  bool exact(int lib, int symbol) const { return !loose_[symbol] && !libs_[lib].cleared; }
  // Tags bottom first as the library's slot should show them.
  std::vector<int> expected_chain(int lib, int symbol) const;
  // Tags some chain of this symbol may still reach: live, withdrawn since the last pass,
  // layered anywhere, or left by a clear.
  std::set<int> reachable_tags(int symbol) const;
  // Whether a live request applies to the library's slot (so that it must not be the original).
  bool wants_hook(int lib, int symbol) const;
  // In exact state, what each layered tag's previous variable must hold (0: the original).
  bool expected_previous(int symbol, int tag, int* below) const;

  const Library& lib(int index) const { return libs_[index]; }
  const std::vector<Request>& requests() const { return requests_; }

  int depth[kThreads] = {};
  bool auto_on = false;
  bool started = false;        // a pass ran since the process started (blocks return -1 before)
  bool start_unknown = false;  // after a clear: whether a block starts the engine is not said
  bool pass_pending = false;   // a worker pass waits for blocks to end
  int blocks_held() const;
  bool others_blocked(int thread) const;

  // Marks symbols loose where the documented layering stops being one answer.
  void settle();
  void mark_loose(const std::string& why) {
    for (bool& loose : loose_) {
      if (!loose) ambiguities.push_back(why);
      loose = true;
    }
  }
  std::vector<std::string> ambiguities;  // why symbols went loose, for the report

 private:
  // One pass visiting the loaded libraries in the order given.
  void visit_pass(const std::vector<int>& visit);

  std::vector<Request> requests_;
  Library libs_[kLibs];
  bool loose_[kSymbols] = {};
  // Each symbol's one order: per replacement its place (-1: none), which it gets when first
  // applied while its variable has no layer anywhere and gives up once it has none again.
  long rank_[kSymbols][kTags + 1] = {{-1, -1, -1, -1, -1, -1, -1}, {-1, -1, -1, -1, -1, -1, -1}};
  long passes_ = 0;
  long next_rank_ = 0;
  // When each library was loaded: the loader lists libraries in that order, and a pass
  // visits them so.
  long load_seq_[kLibs] = {};
  long loads_ = 0;
  // Replacements layered in a library closed since the last pass.
  std::set<int> vanished_[kSymbols];
  std::set<int> withdrawn_[kSymbols];  // withdrawn since the last pass: still callable
  // Released by a clear, which leaves written hooks in place: a shared previous variable may
  // lead to them until nothing of the symbol is layered any more.
  std::set<int> released_[kSymbols];
};

// Random steps valid from the state `model` would reach; `bursts` allows concurrent bursts.
std::vector<Step> generate(uint64_t seed, int length, bool bursts);

}  // namespace hook_model
