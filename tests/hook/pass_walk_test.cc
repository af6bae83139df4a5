// How far a pass walks the loader's list: to the first record when nothing was loaded,
// unloaded or registered since a pass that finished everything, to the end otherwise. The
// engine's own import of dl_iterate_phdr is hooked through a handle, and the replacement
// counts the records the pass's callback took and what it answered.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>

#include "hook_test_support.h"
#include "vorlap/vorlap.h"

namespace {

using IterateCallback = int (*)(dl_phdr_info*, size_t, void*);
using Iterate = int (*)(IterateCallback, void*);

struct Walk {
  int records = 0;
  int stopped_by = 0;  // the callback's non-zero answer, 0 when it walked to the end
};
Walk g_walk;
Iterate g_real_iterate = nullptr;

struct Forward {
  IterateCallback callback;
  void* data;
};

int count_record(dl_phdr_info* info, size_t size, void* data) {
  auto* forward = static_cast<Forward*>(data);
  int answer = forward->callback(info, size, forward->data);
  g_walk.records++;
  if (answer != 0) g_walk.stopped_by = answer;
  return answer;
}

int counting_iterate(IterateCallback callback, void* data) {
  Forward forward = {callback, data};
  return g_real_iterate(count_record, &forward);
}

using namespace hook_testing;

int loaded_records() {
  int count = 0;
  dl_iterate_phdr([](dl_phdr_info*, size_t, void* n) { return ++*static_cast<int*>(n), 0; }, &count);
  return count;
}

Walk pass_walk() {
  g_walk = Walk{};
  EXPECT_EQ(vorlap_refresh(0), 0);
  return g_walk;
}

struct WalkCase {
  const char* name;
  void (*change)();  // what happens between a whole pass and the one observed
  bool whole;        // the observed pass walks every record
};

void* g_other = nullptr;

TEST(PassWalkTest, APassStopsAtTheFirstRecordOnlyWhenNothingChanged) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  void* engine = vorlap_elf_open("/libvorlap-tarvo.so");
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(vorlap_got_hook_symbol(engine, "dl_iterate_phdr", reinterpret_cast<void*>(counting_iterate),
                                   reinterpret_cast<void**>(&g_real_iterate)),
            0);
  ASSERT_NE(g_real_iterate, nullptr);
  void* hooked = load_fixture("libvlfx_ld_gnu_now.so");
  ASSERT_NE(hooked, nullptr);
  ASSERT_EQ(vorlap_register("libvlfx_ld_gnu_now\\.so$", "vlfx_add", reinterpret_cast<void*>(replacement_add),
                            nullptr),
            0);
  const WalkCase cases[] = {
      {"nothing", [] {}, false},
      {"a library loaded and unloaded", [] { dlclose(load_fixture("libvlpid.so")); }, true},
      {"a library loaded", [] { g_other = load_fixture("libvlpid.so"); }, true},
      {"nothing after a load", [] {}, false},
      {"a library unloaded", [] { dlclose(g_other); }, true},
      {"a request registered",
       [] { vorlap_register("libvlpid\\.so$", "vlfx_mul", reinterpret_cast<void*>(replacement_mul), nullptr); },
       true},
      {"a request withdrawn",
       [] { vorlap_unregister("libvlpid\\.so$", "vlfx_mul", reinterpret_cast<void*>(replacement_mul)); }, true},
      {"nothing after a withdrawal", [] {}, false},
  };
  pass_walk();  // the first whole pass
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    int records = loaded_records();
    Walk walk = pass_walk();
    if (c.whole) {
      EXPECT_EQ(walk.stopped_by, 0);
      EXPECT_EQ(walk.records, records);
    } else {
      EXPECT_NE(walk.stopped_by, 0);
      EXPECT_EQ(walk.records, 1);
    }
    // Whatever the walk, the library stays hooked.
    EXPECT_EQ(symbol<binary_fn>(hooked, "vlfx_call_add")(1, 2), replacement_add(1, 2));
  }
  vorlap_clear();
  dlclose(hooked);
  vorlap_got_hook_symbol(engine, "dl_iterate_phdr", reinterpret_cast<void*>(g_real_iterate), nullptr);
  vorlap_elf_close(engine);
}

}  // namespace
