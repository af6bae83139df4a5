// Internal seams of the engine: page arithmetic at other page sizes, the packed relocation
// decoder over every group flag combination, and reads of memory in a child of fork().
#include <gtest/gtest.h>
#include <elf.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "packed_relocs.h"
#include "synthetic_image.h"
#include "util.h"
#include "vorlap/vl_maps.h"
#include "vorlap/vl_util.h"

namespace {

using vorlap::elf::PackedRelocDecoder;
using vorlap::elf::Relocation;

constexpr size_t k16K = 16384;

TEST(PageSizeTest, SlotPagesFollowThePageSize) {
  struct Case {
    size_t page;
    uintptr_t addr;
    uintptr_t start;
    size_t length;
  };
  const Case cases[] = {
      {4096, 0x10000 + 4092, 0x10000, 8192},  {4096, 0x10000 + 4088, 0x10000, 4096},
      {k16K, 0x40000 + 16380, 0x40000, 32768}, {k16K, 0x40000 + 16376, 0x40000, 16384},
      {k16K, 0x40000 + 4092, 0x40000, 16384},
  };
  for (const auto& c : cases) {
    vorlap::util::PageSpan span = vorlap::util::slot_pages(c.addr, c.page);
    EXPECT_EQ(span.start, c.start) << std::hex << c.addr;
    EXPECT_EQ(span.length, c.length) << std::hex << c.addr;
  }
}

// The process id behind the safe reads is kept once asked; a child of fork() must read its
// own memory, not its parent's, which goes on changing its copy.
TEST(SafeReadTest, AChildOfForkReadsItsOwnMemory) {
  static volatile int value = 1;
  int read_back = 0;
  ASSERT_TRUE(vorlap::util::read_memory_safely(&read_back, reinterpret_cast<uintptr_t>(&value), sizeof read_back));
  ASSERT_EQ(read_back, 1);
  ASSERT_EQ(vorlap::util::self_pid(), getpid());
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    value = 2;
    char byte = 0;
    if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(10);
    int seen = 0;
    if (vorlap::util::self_pid() != getpid()) _exit(11);
    if (!vorlap::util::read_memory_safely(&seen, reinterpret_cast<uintptr_t>(&value), sizeof seen)) _exit(12);
    _exit(seen == 2 ? 0 : 13);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  value = 3;  // the parent's copy differs from the child's when the child reads
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "11: a stale process id; 13: the parent's memory was read";
  value = 1;
  for (int* fd : {&ready[0], &ready[1], &go[0], &go[1]}) close(*fd);
}

TEST(PageSizeTest, SystemPageSizeUnlessATestSetsOne) {
  EXPECT_EQ(vorlap::util::page_size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  vorlap::util::set_page_size_for_testing(k16K);
  EXPECT_EQ(vorlap::util::page_size(), k16K);
  vorlap::util::set_page_size_for_testing(0);
  EXPECT_EQ(vorlap::util::page_size(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

// With 16 KB pages the protection change covers the whole 16 KB page of the slot.
TEST(PageSizeTest, ProtectionChangeUsesTheConfiguredPageSize) {
  size_t length = 4 * k16K;
  auto* raw = static_cast<char*>(mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(raw, MAP_FAILED);
  char* region = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + k16K - 1) & ~(k16K - 1));
  vorlap::util::set_page_size_for_testing(k16K);
  ASSERT_EQ(vl_util_set_addr_protect(reinterpret_cast<uintptr_t>(region) + 100, PROT_READ | PROT_WRITE), 0);
  vorlap::util::set_page_size_for_testing(0);
  region[0] = 1;            // writable: first 4 KB of the 16 KB page
  region[k16K - 1] = 1;     // writable: its last byte
  vl_util_flush_instruction_cache(reinterpret_cast<uintptr_t>(region));
  munmap(raw, length);
}

// --- packed relocations ----------------------------------------------------------------------

void sleb(std::vector<uint8_t>* out, int64_t value) { hook_testing::append_sleb(out, value); }

std::vector<Relocation> decode(const std::vector<uint8_t>& stream, bool rela, bool* rejected = nullptr,
                               uint64_t max_relocations = UINT64_MAX) {
  PackedRelocDecoder decoder(stream.data(), stream.size(), rela, max_relocations);
  std::vector<Relocation> out;
  Relocation r;
  while (decoder.next(&r)) out.push_back(r);
  if (rejected != nullptr) *rejected = decoder.rejected_addend();
  return out;
}

// Two groups of two relocations with the same flags: what is shared is written once per
// group, the rest once per relocation. Expected values follow the format's rules.
TEST(PackedRelocTest, DecodesEveryGroupFlagCombination) {
  for (bool rela : {true, false}) {
    for (uint64_t flags = 0; flags < 16; flags++) {
      bool by_info = flags & 1, by_delta = flags & 2, by_addend = flags & 4, has_addend = flags & 8;
      std::vector<uint8_t> stream;
      sleb(&stream, 4);
      sleb(&stream, 0x1000);
      std::vector<Relocation> expected;
      uint64_t offset = 0x1000, addend = 0;
      for (int group = 0; group < 2; group++) {
        sleb(&stream, 2);
        sleb(&stream, static_cast<int64_t>(flags));
        if (by_delta) sleb(&stream, 16);
        uint64_t info = ELF64_R_INFO(group + 1, 1025);
        if (by_info) sleb(&stream, static_cast<int64_t>(info));
        if (has_addend && by_addend) {
          if (!rela) break;  // rejected below
          sleb(&stream, 32);
          addend += 32;
        } else if (!has_addend) {
          addend = 0;
        }
        for (int k = 0; k < 2; k++) {
          int64_t step = 8 + k;
          if (!by_delta) sleb(&stream, step);
          offset += by_delta ? 16 : step;
          uint64_t own_info = by_info ? info : ELF64_R_INFO(10 + k, 257);
          if (!by_info) sleb(&stream, static_cast<int64_t>(own_info));
          if (rela && has_addend && !by_addend) {
            sleb(&stream, -4);
            addend -= 4;
          }
          expected.push_back({offset, own_info, rela ? addend : 0});
        }
      }
      bool rejected = false;
      std::vector<Relocation> got = decode(stream, rela, &rejected);
      bool expect_rejected = !rela && has_addend && by_addend;
      EXPECT_EQ(rejected, expect_rejected) << "flags " << flags << " rela " << rela;
      ASSERT_EQ(got.size(), expected.size()) << "flags " << flags << " rela " << rela;
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].r_offset, expected[i].r_offset) << "flags " << flags << " #" << i;
        EXPECT_EQ(got[i].r_info, expected[i].r_info) << "flags " << flags << " #" << i;
        EXPECT_EQ(got[i].r_addend, expected[i].r_addend) << "flags " << flags << " #" << i;
      }
    }
  }
}

TEST(PackedRelocTest, TruncatedStreamsEndDecodingQuietly) {
  std::vector<uint8_t> full;
  sleb(&full, 3);
  sleb(&full, 0x2000);
  sleb(&full, 3);
  sleb(&full, 1 | 2);
  sleb(&full, 8);
  sleb(&full, ELF64_R_INFO(1, 1025));
  EXPECT_EQ(decode(full, true).size(), 3u);
  for (size_t cut = 0; cut < full.size(); cut++) {
    std::vector<uint8_t> part(full.begin(), full.begin() + cut);
    EXPECT_EQ(decode(part, true).size(), 0u) << cut;
  }
  // A number whose last byte is missing.
  std::vector<uint8_t> open_number = {0x83};
  EXPECT_EQ(decode(open_number, true).size(), 0u);
}

// A group that shares its offset step and info reads no byte per relocation: only the
// image's room bounds what a few bytes may claim.
TEST(PackedRelocTest, StreamDeclaringMoreRelocationsThanTheBoundYieldsNone) {
  for (uint64_t declared : {uint64_t{16}, uint64_t{17}, uint64_t{1} << 62}) {
    std::vector<uint8_t> stream;
    sleb(&stream, static_cast<int64_t>(declared));
    sleb(&stream, 0x1000);
    sleb(&stream, static_cast<int64_t>(declared));
    sleb(&stream, 1 | 2);
    sleb(&stream, 8);
    sleb(&stream, ELF64_R_INFO(1, 1025));
    PackedRelocDecoder decoder(stream.data(), stream.size(), true, 16);
    Relocation r;
    size_t decoded = 0;
    while (decoder.next(&r) && decoded <= 16) decoded++;
    EXPECT_EQ(decoded, declared <= 16 ? declared : 0u) << declared;
    EXPECT_FALSE(decoder.next(&r)) << declared;  // and stays at its end
  }
}

TEST(PackedRelocTest, SignExtendsNegativeNumbers) {
  std::vector<uint8_t> stream;
  sleb(&stream, 1);
  sleb(&stream, 0x3000);
  sleb(&stream, 1);
  sleb(&stream, 0);
  sleb(&stream, -0x100);  // offset step
  sleb(&stream, 7);
  auto got = decode(stream, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].r_offset, 0x2f00u);
}

}  // namespace
