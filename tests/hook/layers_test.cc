// Requests registered and withdrawn between refreshes, applied as layers on real fixture
// libraries: every chain of previous variables, walked from the slot, must end at the
// original function without a circle, and withdrawing every request gives the slot back.
#include <gtest/gtest.h>
#include <limits.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

// Runs short scripts of registrations, withdrawals and refreshes against fixture libraries and
// checks the layers in two ways: by the value a call through the library returns, and by the
// functions reached from its table slot. `parse` turns a script into steps, `run_step` passes each
// to the API, and `walk_chain` follows the previous variables down to the original. A tag ties
// these together, since it picks both the replacement and the variable that receives its previous
// function. Requests and `previous` outlive a single script, so each case clears the variables
// first and withdraws what is left before the next one starts.
constexpr int kDefaultGroup = INT_MIN;
constexpr int kTags = 5;

// The result names the layer that answered: `tagged_add<2>(1, 1)` gives 20002, while the original
// gives 2. It never calls its previous function, so a call shows the top layer alone and the lower
// ones have to be read with `walk_chain`.
template <int Tag>
int tagged_add(int a, int b) {
  return Tag * 10000 + a + b;
}

// Replacement and previous variable of each tag (tag 0 unused).
const binary_fn kReplacements[kTags] = {nullptr, tagged_add<1>, tagged_add<2>, tagged_add<3>, tagged_add<4>};
// Indexed like `kReplacements`, and `walk_chain` depends on that: it finds a function's tag, then
// reads the same index here. Repeated registrations of one tag share one variable.
binary_fn previous[kTags];

struct Variant {
  const char* file;
  bool packed;  // glibc leaves android-packed data slots unrelocated: their previous is no function
};
void PrintTo(const Variant& variant, std::ostream* os) { *os << variant.file; }

std::string pattern_for(const char* file) { return std::string(file) + "$"; }

// One step: "r<tag>[@<group>]" registers, "u<tag>[@<group>]" withdraws, "R" refreshes.
struct Step {
  char op;
  int tag;
  int group;
};

// "r3@5 R" becomes {'r', 3, 5} and {'R', 0, kDefaultGroup}. Scripts are taken as well formed; a
// register or withdraw word without a number makes `std::stoi` throw.
std::vector<Step> parse(const std::string& script) {
  std::vector<Step> steps;
  std::istringstream words(script);
  std::string word;
  while (words >> word) {
    Step step = {word[0], 0, kDefaultGroup};
    if (step.op != 'R') {
      size_t at = word.find('@');
      // `at` serves as a length here, not an end: for "r3@5" it is 2, which yields "3@", and
      // `std::stoi` stops at the '@'. Without a group it is npos and the rest of the word is
      // taken.
      step.tag = std::stoi(word.substr(1, at));
      if (at != std::string::npos) step.group = std::stoi(word.substr(at + 1));
    }
    steps.push_back(step);
  }
  return steps;
}

// The last digit of `chain` is the top layer. "12" means the slot holds tag 2, `previous[2]` holds
// tag 1 and `previous[1]` holds the original; an empty chain means the slot holds the original
// itself.
struct LayerCase {
  const char* name;
  const char* script;
  const char* chain;  // tags from the bottom layer up, after the script
};

// Groups order only the requests that one pass applies together: "r3@5 r2@-3 r1 R" gives "123",
// the default group first, then -3, then 5. With a refresh after each request the order of arrival
// wins and the same three give "321".
const LayerCase kCases[] = {
    {"a later request goes on top", "r1 R r2 R", "12"},
    {"one pass applies groups in order", "r3@5 r2@-3 r1 R", "123"},
    {"a later request of a lower group goes on top", "r3@5 R r2@-3 R r1 R", "321"},
    {"a request registered twice is one layer", "r1 r1 R r1 R", "1"},
    {"withdrawing the top layer", "r1 r2 r3 R u3 R", "12"},
    {"withdrawing the middle layer re-links the one above", "r1 r2 r3 R u2 R", "13"},
    {"withdrawing the bottom layer", "r1 r2 r3 R u1 R", "23"},
    {"withdrawing every layer gives the original back", "r1 r2@4 R u2@4 u1 R", ""},
    {"withdrawn then registered again goes on top", "r1 r2 R u1 R r1 R", "21"},
    {"withdrawn before it was applied", "r1 r2 u1 R", "2"},
    {"a duplicate withdrawn once stays applied", "r1 r1 R u1 R", "1"},
    {"withdrawn and registered again before a refresh", "r1 r2 R u1 r1 R", "21"},
};

int run_step(const Step& step, const std::string& pattern) {
  void* replacement = reinterpret_cast<void*>(kReplacements[step.tag]);
  // A refresh step has tag 0, so this and the replacement above come from the unused entries and
  // are not passed on.
  void** out = reinterpret_cast<void**>(&previous[step.tag]);
  switch (step.op) {
    case 'r':
      // INT_MIN marks a step without a group, which sends it through the ungrouped call, so the
      // scripts exercise both forms of the API.
      return step.group == kDefaultGroup ? vorlap_register(pattern.c_str(), "vlfx_add", replacement, out)
                                         : vorlap_grouped_register(step.group, pattern.c_str(), "vlfx_add",
                                                                   replacement, out);
    case 'u':
      return step.group == kDefaultGroup
                 ? vorlap_unregister(pattern.c_str(), "vlfx_add", replacement)
                 : vorlap_grouped_unregister(step.group, pattern.c_str(), "vlfx_add", replacement);
    default:
      return vorlap_refresh(0);
  }
}

// Returns 0 for anything that is no replacement, null included, which `walk_chain` takes as a
// broken chain.
int tag_of(binary_fn fn) {
  for (int tag = 1; tag < kTags; tag++)
    if (kReplacements[tag] == fn) return tag;
  return 0;
}

// The tags met from the slot down through the previous variables, bottom first; "loop" when
// a tag comes twice, "?" when the walk meets something that is neither a tag nor `original`.
std::string walk_chain(binary_fn slot, binary_fn original) {
  std::string top_down;
  for (binary_fn value = slot; value != original;) {
    int tag = tag_of(value);
    if (tag == 0) return top_down + "?";
    // Tested before the tag is added, so a circle ends the walk at its first repeated tag instead
    // of running forever. With four tags there are at most four good steps.
    if (top_down.find(static_cast<char>('0' + tag)) != std::string::npos) return "loop";
    top_down += static_cast<char>('0' + tag);
    value = previous[tag];
  }
  // Collected from the top, "21" is turned round to "12" to compare with the bottom-first `chain`.
  return std::string(top_down.rbegin(), top_down.rend());
}

class LayersTest : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    handle_ = load_fixture(GetParam().file);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // handle.
    ASSERT_NE(handle_, nullptr);
    call_add_ = symbol<binary_fn>(handle_, "vlfx_call_add");
    // The symbol is a function, called at once; entry 0 of the table it returns is the slot the
    // tests inspect.
    table_ = symbol<binary_fn const* (*)()>(handle_, "vlfx_table_address")();
  }

  // What calling through the PLT gives for the chain's top layer.
  static int expected_call(const std::string& chain) { return chain.empty() ? 2 : (chain.back() - '0') * 10000 + 2; }

  tarvo::testing::ScopedBuildProp props_{tarvo::testing::api_level(30)};
  void* handle_ = nullptr;
  binary_fn call_add_ = nullptr;
  binary_fn const* table_ = nullptr;
};

TEST_P(LayersTest, ChainsLeadToTheOriginalAfterEverySequence) {
  const std::string pattern = pattern_for(GetParam().file);
  for (const LayerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A pointer left by the case before could otherwise complete a chain that this case failed to
    // link.
    std::fill(std::begin(previous), std::end(previous), nullptr);
    // A multimap, because one tag may be registered several times: "r1 r1 R u1 R" leaves one entry
    // that still has to be withdrawn.
    std::multimap<int, int> registered;  // tag -> group, to withdraw what is left
    for (const Step& step : parse(c.script)) {
      ASSERT_EQ(run_step(step, pattern), 0) << step.op << step.tag;
      if (step.op == 'r') registered.emplace(step.tag, step.group);
      if (step.op == 'u') {
        auto range = registered.equal_range(step.tag);
        for (auto it = range.first; it != range.second; ++it)
          if (it->second == step.group) {
            // One withdrawal removes one registration, even among duplicates. The loop must end
            // here, since erasing makes `it` invalid.
            registered.erase(it);
            break;
          }
      }
    }
    EXPECT_EQ(call_add_(1, 1), expected_call(c.chain));
    if (!GetParam().packed) {
      EXPECT_EQ(walk_chain(table_[0], &vlfx_add), c.chain);
    }

    // Each leftover has to be accepted, so this also checks that duplicates are counted: "r1 r1 R
    // r1 R" shows one layer but takes three withdrawals.
    for (const auto& [tag, group] : registered) ASSERT_EQ(run_step({'u', tag, group}, pattern), 0);
    ASSERT_EQ(vorlap_refresh(0), 0);
    EXPECT_EQ(call_add_(1, 1), 2);
    // glibc leaves packed data slots unrelocated (null): a slot that holds no function is never written.
    EXPECT_EQ(table_[0], GetParam().packed ? nullptr : &vlfx_add);
  }
}

struct WithdrawalError {
  const char* name;
  int group;
  const char* pattern;
  const char* symbol;
  binary_fn replacement;
  int expected;
};

TEST_P(LayersTest, WithdrawalsThatNameNoRequestFail) {
  const std::string pattern = pattern_for(GetParam().file);
  ASSERT_EQ(vorlap_register(pattern.c_str(), "vlfx_add", reinterpret_cast<void*>(tagged_add<1>), nullptr), 0);
  ASSERT_EQ(vorlap_grouped_register(6, pattern.c_str(), "vlfx_add", reinterpret_cast<void*>(tagged_add<2>), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  // Each row spoils one part of a request that exists. "vlfx" occurs in the library names too, yet
  // must fail: a request is identified by its pattern text, not by what the pattern matches.
  const WithdrawalError cases[] = {
      {"null pattern", kDefaultGroup, nullptr, "vlfx_add", tagged_add<1>, VL_RESULT_INVALID_ARGUMENT},
      {"null symbol", 6, pattern.c_str(), nullptr, tagged_add<2>, VL_RESULT_INVALID_ARGUMENT},
      {"null replacement", kDefaultGroup, pattern.c_str(), "vlfx_add", nullptr, VL_RESULT_INVALID_ARGUMENT},
      {"other replacement", kDefaultGroup, pattern.c_str(), "vlfx_add", tagged_add<2>, VL_RESULT_SYMBOL_NOT_FOUND},
      {"other symbol", kDefaultGroup, pattern.c_str(), "vlfx_mul", tagged_add<1>, VL_RESULT_SYMBOL_NOT_FOUND},
      {"other pattern text", kDefaultGroup, "vlfx", "vlfx_add", tagged_add<1>, VL_RESULT_SYMBOL_NOT_FOUND},
      {"other group", 6, pattern.c_str(), "vlfx_add", tagged_add<1>, VL_RESULT_SYMBOL_NOT_FOUND},
      {"group never made", 77, pattern.c_str(), "vlfx_add", tagged_add<2>, VL_RESULT_SYMBOL_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Step step = {'u', 0, c.group};
    void* replacement = reinterpret_cast<void*>(c.replacement);
    int result = step.group == kDefaultGroup ? vorlap_unregister(c.pattern, c.symbol, replacement)
                                             : vorlap_grouped_unregister(c.group, c.pattern, c.symbol, replacement);
    EXPECT_EQ(result, c.expected);
  }
  // Withdrawals show only after a refresh, so without this pass a row that wrongly removed a layer
  // would go unnoticed.
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(call_add_(1, 1), 20002);  // nothing was withdrawn
  // Withdrawn once, the request names nothing any more.
  EXPECT_EQ(vorlap_grouped_unregister(6, pattern.c_str(), "vlfx_add", reinterpret_cast<void*>(tagged_add<2>)), 0);
  EXPECT_EQ(vorlap_grouped_unregister(6, pattern.c_str(), "vlfx_add", reinterpret_cast<void*>(tagged_add<2>)),
            VL_RESULT_SYMBOL_NOT_FOUND);
  ASSERT_EQ(vorlap_refresh(0), 0);
  // With tag 2 gone from the top, the default group's tag 1 answers again.
  EXPECT_EQ(call_add_(1, 1), 10002);
}

// A request applied to two libraries is withdrawn from both; the other keeps its layers.
TEST(LayersAcrossLibrariesTest, WithdrawalReachesEveryLibraryItWasAppliedTo) {
  tarvo::testing::ScopedBuildProp props{tarvo::testing::api_level(30)};
  auto first = symbol<binary_fn>(load_fixture("libvlfx_ld_gnu_now.so"), "vlfx_call_add");
  auto second = symbol<binary_fn>(load_fixture("libvlfx_lld_gnu_now.so"), "vlfx_call_add");
  // This pattern names both libraries and the next one only the second, so the second gets tag 2
  // above tag 1 while the first has tag 1 alone.
  ASSERT_EQ(vorlap_register("libvlfx_l.*_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(tagged_add<1>), nullptr), 0);
  ASSERT_EQ(vorlap_register("libvlfx_lld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(tagged_add<2>), nullptr), 0);
  ASSERT_EQ(vorlap_refresh(0), 0);
  ASSERT_EQ(first(1, 1), 10002);
  ASSERT_EQ(second(1, 1), 20002);
  ASSERT_EQ(vorlap_unregister("libvlfx_l.*_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(tagged_add<1>)), 0);
  EXPECT_EQ(first(1, 1), 10002);  // undone at the next refresh, not before
  ASSERT_EQ(vorlap_refresh(0), 0);
  EXPECT_EQ(first(1, 1), 2);
  EXPECT_EQ(second(1, 1), 20002);
}

const Variant kVariants[] = {{"libvlfx_ld_gnu_now.so", false}, {"libvlfx_lld_gnu_now.so", false},
                             {"libvlfx_lld_packed.so", true}};
// GoogleTest accepts only letters, digits and underscores in parameter names, so
// "libvlfx_ld_gnu_now.so" becomes "libvlfx_ld_gnu_now_so". Names must stay distinct after this
// change.
std::string variant_name(const ::testing::TestParamInfo<Variant>& info) {
  std::string name = info.param.file;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}
INSTANTIATE_TEST_SUITE_P(Linkers, LayersTest, ::testing::ValuesIn(kVariants), variant_name);

}  // namespace
