// The export-table hook on a library whose code shares a page with its dynamic symbol table
// (GNU ld without a separate code segment): code in that page keeps running while an entry
// is rewritten, and the page's protection is what it was afterwards.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hook_test_support.h"
#include "vorlap/vl_elf.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vorlap.h"

namespace {

using namespace hook_testing;

constexpr char kSharedPage[] = "libvlpage.so";

// Neither replacement is called here; the test only needs two different addresses to write into
// the entry.
int replacement_answer() { return 4242; }
int other_answer() { return 4343; }

// Drops the cached map first, so the answer reflects the protection now and not that of an earlier
// query. Gives four characters such as "r-xp", or an empty string when the query does not succeed.
std::string perms_at(uintptr_t addr) {
  vl_maps_invalidate();
  const char* perms = nullptr;
  if (vl_maps_query(addr, nullptr, nullptr, &perms, nullptr, nullptr) != 1) return "";
  return std::string(perms, 4);
}

TEST(ExportHookTest, CodeSharingTheEntrysPageKeepsRunning) {
  tarvo::testing::ScopedBuildProp props(tarvo::testing::api_level(30));
  void* library = load_fixture(kSharedPage);
  ASSERT_NE(library, nullptr);
  LoadedImage image = find_image(kSharedPage);
  vl_elf_image elf = {};
  ASSERT_EQ(vl_elf_init(&elf, image.bias, image.phdr, image.phnum, image.path.c_str()), 0);
  uint32_t index = 0;
  ASSERT_EQ(vl_elf_find_symidx_by_name(&elf, "vlpage_answer", &index), 0);
  auto entry = reinterpret_cast<uintptr_t>(&elf.symtab[index].st_value);
  auto spin = reinterpret_cast<void (*)()>(dlsym(library, "vlpage_spin"));
  auto stop = static_cast<volatile int*>(dlsym(library, "vlpage_stop"));
  auto laps = static_cast<volatile long*>(dlsym(library, "vlpage_laps"));
  ASSERT_TRUE(spin != nullptr && stop != nullptr && laps != nullptr);
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Integer division gives page numbers: with 4096-byte pages, 0x5123 and 0x5f00 both give 5.
  ASSERT_EQ(entry / page, reinterpret_cast<uintptr_t>(spin) / page) << "the fixture must share the page";
  std::string perms_before = perms_at(entry);
  // Executable but not writable: rewriting the entry needs write access, and losing execute access
  // meanwhile would fault the spinning thread.
  ASSERT_EQ(perms_before.substr(0, 3), "r-x");

  int status = run_in_child(
      [=] {
        // The wait for a first lap makes sure the thread is already executing in the page before
        // any rewrite.
        std::thread spinner(spin);
        while (*laps == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int failures = 0;
        for (int i = 0; i < 500; i++) {
          // Alternates the target, so no round asks for the address the previous round wrote.
          void* replacement = reinterpret_cast<void*>(i % 2 == 0 ? replacement_answer : other_answer);
          if (vorlap_export_symtable_hook(kSharedPage, "vlpage_answer", replacement, nullptr) != 0) failures++;
        }
        *stop = 1;
        // Returns only once the spinning code has seen the stop flag set above.
        spinner.join();
        if (failures != 0) return 10;
        return perms_at(entry) == perms_before ? 0 : 11;
      },
      30);
  EXPECT_EQ(status, 0);
}

}  // namespace
