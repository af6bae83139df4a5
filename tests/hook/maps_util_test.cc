// The maps cache and the slot utilities against mappings made for each case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vl_util.h"
#include "vorlap/vorlap.h"

namespace {

// Checks the cached list of memory mappings and the helpers that read or change protections and
// write to memory, using mappings made for each case. `FileMapping` supplies file-backed ones,
// which the cache holds when they are private; anonymous and shared mappings stand for what a
// lookup must miss. The cache is shared by the whole process, so the order of mapping,
// `vl_maps_update` and `vl_maps_invalidate` decides what a query sees. Offsets are built from the
// page size read at run time.
size_t page() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// A file of `pages` pages mapped with the given protection and sharing.
class FileMapping {
 public:
  FileMapping(size_t pages, int prot, int flags) : length_(pages * page()) {
    std::string path = dir_.file("mapped.bin");
    // The file is as long as the mapping, because touching a page wholly past the end of a file
    // raises SIGBUS.
    tarvo::testing::write_file(path, std::string(length_, '\0'));
    // Opened for writing as well, which a shared writable mapping requires.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    addr_ = static_cast<char*>(mmap(nullptr, length_, prot, flags, fd, 0));
    // The mapping stays valid once the descriptor is closed.
    close(fd);
    EXPECT_NE(addr_, MAP_FAILED);
  }
  ~FileMapping() { munmap(addr_, length_); }
  uintptr_t at(size_t offset) const { return reinterpret_cast<uintptr_t>(addr_) + offset; }

 private:
  tarvo::testing::TempDir dir_;
  size_t length_;
  char* addr_;
};

struct ProtectCase {
  const char* name;
  int prot;
  int flags;
  int expected_result;
  // Bits as in PROT_*: 1 read, 2 write, 4 execute, so "r-xp" gives 1 + 4 = 5.
  unsigned expected_prot;
};

TEST(MapsUtilTest, ProtectionComesFromPrivateMappingsWithAPath) {
  const ProtectCase cases[] = {
      {"rw-p", PROT_READ | PROT_WRITE, MAP_PRIVATE, 0, 3},
      {"r--p", PROT_READ, MAP_PRIVATE, 0, 1},
      {"r-xp", PROT_READ | PROT_EXEC, MAP_PRIVATE, 0, 5},
      {"rw-s", PROT_READ | PROT_WRITE, MAP_SHARED, VL_RESULT_FAULT, 0},
  };
  // Held by pointer so that each mapping has one owner; a copied `FileMapping` would unmap the
  // same range twice.
  std::vector<std::unique_ptr<FileMapping>> mappings;
  for (const auto& c : cases) mappings.push_back(std::make_unique<FileMapping>(1, c.prot, c.flags));
  void* anonymous = mmap(nullptr, page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  for (size_t i = 0; i < mappings.size(); i++) {
    // 99 is no expected protection, so a success that leaves the output unset is caught.
    unsigned prot = 99;
    EXPECT_EQ(vl_util_get_addr_protect(mappings[i]->at(16), "ignored", &prot), cases[i].expected_result)
        << cases[i].name;
    if (cases[i].expected_result == 0) {
      EXPECT_EQ(prot, cases[i].expected_prot) << cases[i].name;
    }
  }
  unsigned prot = 99;
  EXPECT_EQ(vl_util_get_addr_protect(reinterpret_cast<uintptr_t>(anonymous), nullptr, &prot), VL_RESULT_FAULT);
  // A range that leaves its mapping is not found either.
  EXPECT_EQ(vl_util_get_mem_protect(mappings[0]->at(page() - 4), 8, nullptr, &prot), VL_RESULT_FAULT);
  // The end is exclusive: these 8 bytes finish exactly at the page's end and are found, while the
  // range above runs 4 bytes past it.
  EXPECT_EQ(vl_util_get_mem_protect(mappings[0]->at(page() - 8), 8, nullptr, &prot), 0);
  munmap(anonymous, page());
}

TEST(MapsUtilTest, QueryFindsTheMappingOrNothing) {
  FileMapping mapping(3, PROT_READ, MAP_PRIVATE);
  // A gap between two cached entries: anonymous memory has no path and is not cached.
  mmap(reinterpret_cast<void*>(mapping.at(page())), page(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  uintptr_t start = 0, end = 0;
  const char* perms = nullptr;
  uint32_t offset = 99;
  const char* path = nullptr;
  // Replacing the middle page split the file mapping in two, so the third page is an entry of its
  // own with a file offset of two pages.
  ASSERT_EQ(vl_maps_query(mapping.at(2 * page() + 8), &start, &end, &perms, &offset, &path), 1);
  EXPECT_EQ(start, mapping.at(2 * page()));
  EXPECT_EQ(end, mapping.at(3 * page()));
  EXPECT_EQ(std::string(perms, 4), "r--p");
  EXPECT_EQ(offset, 2 * page());
  EXPECT_NE(std::string(path).find("mapped.bin"), std::string::npos);
  EXPECT_EQ(vl_maps_query(mapping.at(page() + 8), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  // Lies beyond the mappings, so the search must also cope with running off the end of its
  // entries.
  EXPECT_EQ(vl_maps_query(UINTPTR_MAX - 16, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(MapsUtilTest, IterationStopsAtTheFirstNonZeroResult) {
  int calls = 0;
  // The third call returns 2, and that value, not just a flag, must come back. The process needs
  // at least three cached entries for this.
  int result = vl_maps_iterate(
      [](void* data, uintptr_t, uintptr_t, const char*, uint32_t, const char*) {
        return ++*static_cast<int*>(data) == 3 ? 2 : 0;
      },
      &calls);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(calls, 3);
}

// A callback that queries would hang if the iteration held a non-recursive lock around it.
// Querying each entry's own start must find it, so the two counts end up equal.
TEST(MapsUtilTest, CallbacksMayQueryTheCacheAgain) {
  struct Nested {
    int queries = 0;
    int found = 0;
  } nested;
  EXPECT_EQ(vl_maps_iterate(
                [](void* data, uintptr_t start, uintptr_t, const char*, uint32_t, const char*) {
                  auto* n = static_cast<Nested*>(data);
                  n->queries++;
                  n->found += vl_maps_query(start, nullptr, nullptr, nullptr, nullptr, nullptr);
                  return 0;
                },
                &nested),
            0);
  EXPECT_GT(nested.queries, 0);
  EXPECT_EQ(nested.found, nested.queries);
}

TEST(MapsUtilTest, CacheGoesStaleUntilInvalidated) {
  vl_maps_update();
  // Must be mapped after the update, or the cache would already hold it and the first query would
  // succeed.
  FileMapping later(1, PROT_READ, MAP_PRIVATE);
  EXPECT_EQ(vl_maps_query(later.at(0), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  vl_maps_invalidate();
  EXPECT_EQ(vl_maps_query(later.at(0), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

// A mapping made after the cache was read proves the cache stale: the protection query
// reads the map again once instead of failing. An address no mapping holds still fails.
TEST(MapsUtilTest, ProtectionQueryReadsAStaleCacheAgainOnce) {
  vl_maps_update();
  FileMapping later(1, PROT_READ, MAP_PRIVATE);
  ASSERT_EQ(vl_maps_query(later.at(0), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  unsigned prot = 0;
  EXPECT_EQ(vl_util_get_addr_protect(later.at(16), nullptr, &prot), 0);
  EXPECT_EQ(prot, 1u);
  // A plain query did not find this address before; now it does, because the protection query left
  // the freshly read map in the cache.
  EXPECT_EQ(vl_maps_query(later.at(0), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  void* anonymous = mmap(nullptr, page(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_EQ(vl_util_get_addr_protect(reinterpret_cast<uintptr_t>(anonymous), nullptr, &prot), VL_RESULT_FAULT);
  munmap(anonymous, page());
}

TEST(MapsUtilTest, ProtectionChangeCoversThePagesOfTheSlot) {
  // A slot is 8 bytes: at `page() - 4` it spans two pages, at `page() - 8` it ends on the boundary
  // and touches one.
  const std::pair<size_t, size_t> cases[] = {{page() - 4, 2}, {page() - 8, 1}, {0, 1}};
  for (const auto& [offset, pages_changed] : cases) {
    FileMapping mapping(3, PROT_READ, MAP_PRIVATE);
    ASSERT_EQ(vl_util_set_addr_protect(mapping.at(offset), PROT_READ | PROT_WRITE), 0);
    // Protections come from the cache too, so without this the loop could read the values from
    // before the change.
    vl_maps_invalidate();
    for (size_t p = 0; p < 3; p++) {
      unsigned prot = 0;
      ASSERT_EQ(vl_util_get_addr_protect(mapping.at(p * page()), nullptr, &prot), 0);
      EXPECT_EQ(prot, p < pages_changed ? 3u : 1u) << "offset " << offset << " page " << p;
    }
  }
}

TEST(MapsUtilTest, ProtectionChangeReportsErrno) {
  // The errno value itself is returned, not -1 or a VL_RESULT code.
  EXPECT_EQ(vl_util_set_addr_protect(0x1000, 0xffff), EINVAL);
}

TEST(MapsUtilTest, WritesReportFailureInsteadOfFaulting) {
  long value = 0;
  long source = 0x1234;
  // Success returns the number of bytes written, here the 8 bytes of a 64-bit `long`; failure
  // returns -1.
  EXPECT_EQ(vl_util_write_memory_safely(&value, &source, sizeof source), 8);
  EXPECT_EQ(value, 0x1234);

  // Never mapped: the null page, and an address outside the user address space.
  EXPECT_EQ(vl_util_write_memory_safely(reinterpret_cast<void*>(8), &source, sizeof source), -1);
  EXPECT_EQ(vl_util_write_memory_safely(reinterpret_cast<void*>(uintptr_t{1} << 62), &source, sizeof source), -1);
  // Nothing to compare afterwards: the call only has to return.
  vl_util_flush_instruction_cache(reinterpret_cast<uintptr_t>(&value));
}

}  // namespace
