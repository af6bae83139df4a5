#include "model.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace hook_model {

const char* const kSymbolNames[kSymbols] = {"vlmodel_add", "vlmodel_base"};
const char* const kLibFiles[kLibs] = {"libvlmodel_a.so", "libvlmodel_b.so", "libvlmodel_c.so"};
// Which libraries each pattern names is spelled out in kPatternLibs, not derived from the text.
const char* const kPatternTexts[kPatterns] = {"libvlmodel_a\\.so$", "libvlmodel_b\\.so$", "libvlmodel_[ab]\\.so$",
                                              "libvlmodel_.*\\.so$", "libvlmodel_c\\.so$", "vlmodel_[bc]"};
namespace {
const bool kPatternLibs[kPatterns][kLibs] = {{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 0, 1}, {0, 1, 1}};

// The ignores every sequence starts with (see the runner): group 2 leaves libvlmodel_b out
// entirely, group 3 leaves vlmodel_base in libvlmodel_c out.
bool ignored(int group, int lib, int symbol) {
  return (group == 2 && lib == 1) || (group == 3 && lib == 2 && symbol == 1);
}

int group_rank(int group) { return group == kDefaultGroup ? -1 : group; }

const char* const kOpNames[] = {"reg",  "unreg", "unreg-none", "refresh", "refresh-async", "clear", "block", "unblock",
                                "auto-on", "auto-off", "load", "close", "reload", "reload-moved", "burst"};
}  // namespace

std::string format_step(const Step& s) {
  std::ostringstream out;
  out << kOpNames[static_cast<int>(s.op)] << ":t" << s.thread;
  switch (s.op) {
    case Op::Register:
    case Op::Unregister:
    case Op::UnregisterMissing:
      out << ":g" << s.group << ":p" << s.pattern << ":s" << s.symbol << ":k" << s.tag;
      break;
    case Op::Load:
    case Op::ReloadSame:
    case Op::ReloadMoved:
      out << ":l" << s.lib << (s.via_loader ? ":v" : "");
      break;
    case Op::Close:
      out << ":l" << s.lib;
      break;
    case Op::Burst:
      out << ":b" << s.burst_seed;
      break;
    default:
      break;
  }
  return out.str();
}

std::string format_script(const std::vector<Step>& steps) {
  std::string text;
  for (const Step& step : steps) text += (text.empty() ? "" : " ") + format_step(step);
  return text;
}

bool parse_script(const std::string& text, std::vector<Step>* steps) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    std::vector<std::string> parts;
    std::istringstream fields(word);
    for (std::string part; std::getline(fields, part, ':');) parts.push_back(part);
    auto op = std::find(std::begin(kOpNames), std::end(kOpNames), parts[0]);
    if (op == std::end(kOpNames)) return false;
    Step step{static_cast<Op>(op - std::begin(kOpNames))};
    for (size_t i = 1; i < parts.size(); i++) {
      const std::string& p = parts[i];
      if (p.empty()) return false;
      if (p == "v") {
        step.via_loader = true;
        continue;
      }
      long value = std::stol(p.substr(1));
      switch (p[0]) {
        case 't': step.thread = static_cast<int>(value) % kThreads; break;
        case 'g': step.group = static_cast<int>(value); break;
        case 'p': step.pattern = static_cast<int>(value) % kPatterns; break;
        case 's': step.symbol = static_cast<int>(value) % kSymbols; break;
        case 'k': step.tag = 1 + (static_cast<int>(value) - 1 + kTags) % kTags; break;
        case 'l': step.lib = static_cast<int>(value) % kLibs; break;
        case 'b': step.burst_seed = static_cast<uint32_t>(value); break;
        default: return false;
      }
    }
    steps->push_back(step);
  }
  return true;
}

Model::Model() = default;

bool Model::pattern_matches(int pattern, int lib) const { return kPatternLibs[pattern][lib]; }

bool Model::applies(const Request& r, int lib) const {
  return r.live && pattern_matches(r.pattern, lib) && !ignored(r.group, lib, r.symbol);
}

int Model::blocks_held() const {
  int held = 0;
  for (int d : depth) held += d > 0;
  return held;
}

bool Model::others_blocked(int thread) const {
  for (int t = 0; t < kThreads; t++)
    if (t != thread && depth[t] > 0) return true;
  return false;
}

bool Model::runnable(const Step& s) const {
  // A step that would run a pass while another thread holds a block waits for that thread,
  // which waits for this step: never issued. While a worker pass waits for blocks to end, the
  // registry and the loaded set stay as they are, so that pass's outcome is known; no second
  // worker pass is asked for (the witness of the first would be ambiguous).
  bool registry_or_load = s.op == Op::Register || s.op == Op::Unregister || s.op == Op::Clear ||
                          s.op == Op::Load || s.op == Op::Close || s.op == Op::ReloadSame ||
                          s.op == Op::ReloadMoved || s.op == Op::AutoOn || s.op == Op::AutoOff ||
                          s.op == Op::Burst || s.op == Op::Refresh || s.op == Op::RefreshAsync;
  if (pass_pending && registry_or_load) return false;
  switch (s.op) {
    case Op::Refresh:
      return depth[s.thread] > 0 || !others_blocked(s.thread);
    case Op::Clear:
      return !others_blocked(s.thread);
    case Op::Block:
      // A block waits for other threads' blocks to end (blocks exclude each other).
      return !others_blocked(s.thread);
    case Op::AutoOn:
    case Op::AutoOff:
    case Op::Burst:
      return blocks_held() == 0;
    case Op::Load:
      return !libs_[s.lib].loaded && (!auto_on || !others_blocked(s.thread));
    case Op::Close:
      return libs_[s.lib].loaded;
    case Op::ReloadSame:
      return libs_[s.lib].loaded && (!auto_on || !others_blocked(s.thread));
    case Op::ReloadMoved:
      return !auto_on || !others_blocked(s.thread);
    default:
      return true;
  }
}

int Model::register_request(int group, int pattern, int symbol, int tag) {
  int id = static_cast<int>(requests_.size());
  requests_.push_back({id, group, pattern, symbol, tag, true});
  return id;
}

int Model::withdraw(int group, int pattern, int symbol, int tag) {
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->live && it->group == group && it->pattern == pattern && it->symbol == symbol && it->tag == tag) {
      it->live = false;
      withdrawn_[symbol].insert(tag);
      return it->id;
    }
  }
  return -1;
}

void Model::refresh() {
  passes_++;
  started = true;
  start_unknown = false;
  for (auto& tags : withdrawn_) tags.clear();
  std::vector<int> visit;
  for (int lib = 0; lib < kLibs; lib++)
    if (libs_[lib].loaded) visit.push_back(lib);
  // The order a pass visits the libraries in is not said (the loader's order natively; not
  // so everywhere, e.g. under ThreadSanitizer): a symbol whose outcome depends on it is loose.
  std::vector<Model> others;
  std::vector<int> other = visit;
  do others.push_back(*this), others.back().visit_pass(other);
  while (std::next_permutation(other.begin(), other.end()));
  std::sort(visit.begin(), visit.end(), [&](int a, int b) { return load_seq_[a] < load_seq_[b]; });
  visit_pass(visit);
  // The symbol's one order counts too: libraries loaded later take their layers in it.
  auto places = [](const Model& m, int s) {
    std::vector<int> tags;
    for (int tag = 1; tag <= kTags; tag++)
      if (m.rank_[s][tag] >= 0) tags.push_back(tag);
    std::sort(tags.begin(), tags.end(), [&](int a, int b) { return m.rank_[s][a] < m.rank_[s][b]; });
    return tags;
  };
  for (int s = 0; s < kSymbols; s++)
    for (const Model& m : others) {
      bool same = places(m, s) == places(*this, s);
      for (int lib : visit) same &= m.expected_chain(lib, s) == expected_chain(lib, s);
      if (!same && !loose_[s]) {
        ambiguities.push_back("layers that depend on the order a pass visits libraries in");
        loose_[s] = true;
      }
    }
}

void Model::visit_pass(const std::vector<int>& visit) {
  std::vector<const Request*> order;
  for (const Request& r : requests_) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(),
                   [](const Request* a, const Request* b) { return group_rank(a->group) < group_rank(b->group); });
  // One order per symbol in every library (see rank_). A pass visits the libraries in the
  // loader's order (load order) and brings each up to the registry in turn: withdrawals
  // first, then the requests in group order. A layer whose variable has a place keeps it (in
  // the middle of the stack if need be); a variable with no layer anywhere goes on top; a
  // variable whose last layer is withdrawn gives its place up at once. Whether a variable
  // whose layers went with a library unloaded since the last pass still has a place is not
  // said: the engine keeps it to the end of the pass (reading B, rank_), "no layer anywhere"
  // reads as if it had none (reading A). Where the two differ only soundness holds.
  long rank_a[kSymbols][kTags + 1];
  int count[kSymbols][kTags + 1] = {};
  for (int s = 0; s < kSymbols; s++) {
    for (const Library& l : libs_)
      if (l.loaded)
        for (int id : l.stack[s]) count[s][requests_[id].tag]++;
    // Layers a clear released keep their variable's place until the pass reaches them.
    for (const Library& l : libs_)
      if (l.loaded)
        for (int tag : l.released[s]) count[s][tag]++;
    for (int tag = 1; tag <= kTags; tag++) {
      bool vanished = vanished_[s].count(tag) != 0 && count[s][tag] == 0;
      if (count[s][tag] == 0 && !vanished) rank_[s][tag] = -1;
      rank_a[s][tag] = vanished ? -1 : rank_[s][tag];
    }
  }
  // A variable whose last layer goes gives its place up, unless a library unloaded since the
  // last pass had a layer of it (reading B keeps that place to the end of the pass).
  auto give_up = [&](int s, int tag) {
    rank_a[s][tag] = -1;
    if (vanished_[s].count(tag) == 0) rank_[s][tag] = -1;
  };
  for (int lib : visit) {
    Library& l = libs_[lib];
    for (int s = 0; s < kSymbols; s++) {
      std::vector<int>& stack = l.stack[s];
      std::vector<int> kept;
      for (int id : stack) {
        if (requests_[id].live) {
          kept.push_back(id);
          continue;
        }
        int tag = requests_[id].tag;
        if (--count[s][tag] == 0) give_up(s, tag);
        // A duplicate of the withdrawn layer's replacement that still applies: whether it
        // takes the withdrawn one's place or goes on top is not said.
        for (const Request& r : requests_)
          if (r.id != id && r.symbol == s && r.tag == tag && applies(r, lib) &&
              std::find(stack.begin(), stack.end(), r.id) == stack.end()) {
            if (!loose_[s]) ambiguities.push_back("withdrawn layer with a live duplicate");
            loose_[s] = true;
          }
      }
      for (int tag : l.released[s])
        if (--count[s][tag] == 0) give_up(s, tag);
      l.released[s].clear();
      stack = kept;
      for (const Request* r : order) {
        if (r->symbol != s || !applies(*r, lib)) continue;
        if (std::find(stack.begin(), stack.end(), r->id) != stack.end()) continue;
        bool tag_there = false;
        for (int id : stack) tag_there |= requests_[id].tag == r->tag;
        if (tag_there) continue;
        stack.push_back(r->id);
        count[s][r->tag]++;
        if (rank_[s][r->tag] < 0) rank_[s][r->tag] = next_rank_++;
        if (rank_a[s][r->tag] < 0) rank_a[s][r->tag] = next_rank_++;
      }
      auto by = [&](const long (&rank)[kSymbols][kTags + 1]) {
        std::vector<int> sorted = stack;
        std::stable_sort(sorted.begin(), sorted.end(), [&](int a, int b) {
          return rank[s][requests_[a].tag] < rank[s][requests_[b].tag];
        });
        return sorted;
      };
      std::vector<int> engine_order = by(rank_);
      if (engine_order != by(rank_a) && !loose_[s]) {
        ambiguities.push_back("layers of a library unloaded since the last pass: place in the order not said");
        loose_[s] = true;
      }
      stack = engine_order;
    }
  }
  for (int s = 0; s < kSymbols; s++) {
    vanished_[s].clear();
    for (int tag = 1; tag <= kTags; tag++)
      if (count[s][tag] == 0) rank_[s][tag] = -1;
  }
  settle();
}

void Model::settle() {
  for (int s = 0; s < kSymbols; s++) {
    bool empty = true;
    std::map<int, std::set<int>> belows;
    for (const Library& l : libs_) {
      if (!l.loaded) continue;
      empty &= l.stack[s].empty() && l.stale[s].empty();
      if (!l.stack[s].empty() && !l.stale[s].empty() && !loose_[s]) {
        // Layers over hooks a clear left in place: what lies below them is not said.
        ambiguities.push_back("layers over hooks left by a clear");
        loose_[s] = true;
      }
      for (size_t i = 0; i < l.stack[s].size(); i++)
        belows[requests_[l.stack[s][i]].tag].insert(i == 0 ? 0 : requests_[l.stack[s][i - 1]].tag);
    }
    // Nothing layered: the engine must show the originals, known exactly again; but places
    // kept for layers of libraries unloaded since the last pass still order that pass.
    if (empty && vanished_[s].empty()) {
      loose_[s] = false;
      released_[s].clear();
      continue;
    }
    for (const auto& [tag, set] : belows)
      if (set.size() > 1) {
        if (!loose_[s]) ambiguities.push_back("a previous variable shared by layers with different values below");
        loose_[s] = true;
      }
  }
}

void Model::clear(int thread) {
  depth[thread] = 0;
  start_unknown = true;
  for (Library& l : libs_) {
    if (!l.loaded) continue;
    bool layered = false;
    for (int s = 0; s < kSymbols; s++) {
      layered |= !l.stack[s].empty();
      // Hooks already written stay in place, numbered ones included (the engine forgets
      // which requests wrote them).
      for (int id : l.stack[s]) l.stale[s].insert(requests_[id].tag);
    }
    l.cleared |= layered;
  }
  for (Request& r : requests_)
    if (r.group == kDefaultGroup && r.live) {
      r.live = false;
      released_[r.symbol].insert(r.tag);
    }
  // The released layers leave the model's stacks; the engine may keep them in place
  // (allowed through `stale`) or take them out.
  for (Library& l : libs_)
    for (int s = 0; s < kSymbols; s++) {
      std::vector<int> kept;
      for (int id : l.stack[s])
        if (requests_[id].live)
          kept.push_back(id);
        else
          l.released[s].push_back(requests_[id].tag);
      l.stack[s] = kept;
    }
}

void Model::load(int lib) {
  libs_[lib] = Library{};
  libs_[lib].loaded = true;
  load_seq_[lib] = ++loads_;
}

void Model::close(int lib) {
  for (int s = 0; s < kSymbols; s++) {
    for (int id : libs_[lib].stack[s]) vanished_[s].insert(requests_[id].tag);
    vanished_[s].insert(libs_[lib].released[s].begin(), libs_[lib].released[s].end());
  }
  libs_[lib] = Library{};
  settle();
}

bool Model::dependency_loaded() const {
  for (const Library& l : libs_)
    if (l.loaded) return true;
  return false;
}

std::vector<int> Model::expected_chain(int lib, int symbol) const {
  std::vector<int> tags;
  for (int id : libs_[lib].stack[symbol]) tags.push_back(requests_[id].tag);
  return tags;
}

std::set<int> Model::reachable_tags(int symbol) const {
  // A shared previous variable holds what the library applied last gave it, so a chain may
  // lead into layers of another library, or of one since unloaded: any live request's.
  std::set<int> tags;
  for (const Request& r : requests_)
    if (r.live && r.symbol == symbol) tags.insert(r.tag);
  tags.insert(withdrawn_[symbol].begin(), withdrawn_[symbol].end());
  tags.insert(released_[symbol].begin(), released_[symbol].end());
  for (const Library& l : libs_) {
    if (!l.loaded) continue;
    for (int id : l.stack[symbol]) tags.insert(requests_[id].tag);
    tags.insert(l.stale[symbol].begin(), l.stale[symbol].end());
  }
  return tags;
}

bool Model::wants_hook(int lib, int symbol) const {
  for (const Request& r : requests_)
    if (r.symbol == symbol && applies(r, lib)) return true;
  return false;
}

bool Model::expected_previous(int symbol, int tag, int* below) const {
  for (const Library& l : libs_) {
    if (!l.loaded) continue;
    for (size_t i = 0; i < l.stack[symbol].size(); i++)
      if (requests_[l.stack[symbol][i]].tag == tag) {
        *below = i == 0 ? 0 : requests_[l.stack[symbol][i - 1]].tag;
        return true;
      }
  }
  return false;
}

std::vector<Step> generate(uint64_t seed, int length, bool bursts) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  // Weights of each operation, in Op order.
  const int weights[] = {26, 12, 2, 14, 5, 2, 5, 6, 2, 2, 7, 5, 4, 2, bursts ? 3 : 0};
  int total = 0;
  for (int w : weights) total += w;
  Model model;
  std::vector<Step> steps;
  while (static_cast<int>(steps.size()) < length) {
    int roll = pick(total), op = 0;
    while (roll >= weights[op]) roll -= weights[op++];
    Step s{static_cast<Op>(op)};
    s.thread = pick(kThreads);
    s.group = kGroups[pick(4)];
    s.pattern = pick(kPatterns);
    s.symbol = pick(kSymbols);
    s.tag = 1 + pick(kTags);
    s.lib = pick(kLibs);
    s.via_loader = pick(2) == 0;
    s.burst_seed = static_cast<uint32_t>(rng());
    if (s.op == Op::Register && pick(3) != 0) {
      // Mostly a replacement already in use for this symbol: its previous variable is shared.
      std::vector<int> used;
      for (const Request& r : model.requests())
        if (r.live && r.symbol == s.symbol) used.push_back(r.tag);
      if (!used.empty()) s.tag = used[pick(static_cast<int>(used.size()))];
    }
    if (s.op == Op::Unregister) {
      std::vector<const Request*> live;
      for (const Request& r : model.requests())
        if (r.live) live.push_back(&r);
      if (live.empty()) continue;
      const Request* r = live[pick(static_cast<int>(live.size()))];
      s.group = r->group, s.pattern = r->pattern, s.symbol = r->symbol, s.tag = r->tag;
    }
    if (!model.runnable(s)) continue;
    // Only what later picks depend on is followed here; the runner keeps the full model.
    switch (s.op) {
      case Op::Register: model.register_request(s.group, s.pattern, s.symbol, s.tag); break;
      case Op::Unregister: model.withdraw(s.group, s.pattern, s.symbol, s.tag); break;
      case Op::Clear: model.clear(s.thread); break;
      case Op::Block: model.depth[s.thread]++; break;
      case Op::Unblock: model.depth[s.thread] = std::max(0, model.depth[s.thread] - 1); break;
      case Op::AutoOn: model.auto_on = true; break;
      case Op::AutoOff: model.auto_on = false; break;
      case Op::Load: model.load(s.lib); break;
      case Op::Close: model.close(s.lib); break;
      case Op::ReloadMoved:
        for (int l = 0; l < kLibs; l++)
          if (model.lib(l).loaded) model.close(l);
        model.load(s.lib);
        break;
      default: break;
    }
    steps.push_back(s);
  }
  return steps;
}

}  // namespace hook_model
