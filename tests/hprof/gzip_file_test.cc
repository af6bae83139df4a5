// The dump child's gzip writer: whatever the input and however it is cut into pieces, the file
// is one gzip member whose content, CRC and length are the input's; long runs of zeros are
// written as copies of one compressed run (their CRC computed, not summed), and nothing after
// a copy refers back across it.
#include <sys/stat.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gzip_file.h"
#include "gunzip.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using leak_monitor::GzipFile;
using Bytes = std::vector<uint8_t>;
using tarvo::testing::Gunzip;
constexpr size_t kBlock = GzipFile::kZeroBlock;


// Text-like bytes with zero runs of the given lengths between them.
Bytes Pattern(const std::vector<size_t>& zero_runs) {
  Bytes out;
  uint32_t state = 12345;
  for (size_t run : zero_runs) {
    for (int i = 0; i < 3000; ++i) {
      state = state * 1103515245u + 12345u;
      out.push_back(static_cast<uint8_t>("abcdefgh \n{}"[(state >> 16) % 12]));
      if (i % 97 == 0) out.push_back(0);  // short zeros inside data go along with it
    }
    out.insert(out.end(), run, 0);
  }
  return out;
}

struct GzipCase {
  const char* name;
  Bytes input;
  size_t piece;
  uint64_t zero_blocks;  // copies expected
};

void PrintTo(const GzipCase& c, std::ostream* os) { *os << c.name; }

std::vector<GzipCase> Cases() {
  return {
      {"Empty", {}, 1, 0},
      {"OnlyZerosOneBlock", Bytes(kBlock, 0), 4096, 1},
      {"OnlyZerosManyBlocksAndARest", Bytes(5 * kBlock + 777, 0), 100000, 5},
      {"ZerosJustShortOfABlock", Pattern({kBlock - 1, 5}), 8192, 0},
      {"RunsAroundBlockSizes", Pattern({kBlock, kBlock + 1, 2 * kBlock - 1, 3 * kBlock + 17, 0}), 65536, 1 + 1 + 1 + 3},
      {"RunsCutIntoSmallPieces", Pattern({3 * kBlock + 5, 1, kBlock}), 1000, 3 + 1},
      {"RunsInOnePiece", Pattern({2 * kBlock, 10 * kBlock + 3}), 1 << 24, 12},
      {"StartsWithZeros", [] {
         Bytes b(2 * kBlock, 0);
         Bytes p = Pattern({0});
         b.insert(b.end(), p.begin(), p.end());
         return b;
       }(), 5000, 2},
      {"NoZerosAtAll", Bytes(300000, 'x'), 7777, 0},
  };
}

uint32_t Le32(const Bytes& file, size_t at) {
  return file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<uint32_t>(file[at + 3]) << 24;
}

class Gzip : public ::testing::TestWithParam<GzipCase> {};

TEST_P(Gzip, FileHoldsTheInputWithItsCrcAndLength) {
  const GzipCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("out.gz");
  {
    GzipFile file;
    ASSERT_TRUE(file.Open(path.c_str())) << file.error();
    for (size_t at = 0; at < c.input.size(); at += c.piece)
      ASSERT_TRUE(file.Write(c.input.data() + at, std::min(c.piece, c.input.size() - at)));
    ASSERT_TRUE(file.Finish()) << file.error();
    EXPECT_EQ(c.zero_blocks, file.zero_blocks());
  }
  bool whole = false;
  EXPECT_EQ(c.input, Gunzip(path, whole));
  EXPECT_TRUE(whole);
  std::string raw = read_file(path);
  Bytes file(raw.begin(), raw.end());
  ASSERT_GE(file.size(), 18u);
  EXPECT_EQ(0x1f, file[0]);
  EXPECT_EQ(0x8b, file[1]);
  EXPECT_EQ(crc32(0, c.input.data(), static_cast<unsigned>(c.input.size())), Le32(file, file.size() - 8));
  EXPECT_EQ(static_cast<uint32_t>(c.input.size()), Le32(file, file.size() - 4));
}

INSTANTIATE_TEST_SUITE_P(Inputs, Gzip, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<GzipCase>& c) { return std::string(c.param.name); });

TEST(GzipRestart, KeepsOnlyWhatCameAfter) {
  TempDir dir;
  std::string path = dir.file("out.gz");
  Bytes first = Pattern({3 * kBlock}), second = Pattern({kBlock + 9, 4});
  GzipFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  ASSERT_TRUE(file.Write(first.data(), first.size()));
  ASSERT_TRUE(file.Restart());
  ASSERT_TRUE(file.Write(second.data(), second.size()));
  ASSERT_TRUE(file.Finish());
  bool whole = false;
  EXPECT_EQ(second, Gunzip(path, whole));
  EXPECT_TRUE(whole);
}

// Zeros cost next to nothing: 64 MiB of them make a file of a few tens of KiB.
TEST(GzipZeros, CostNextToNothing) {
  TempDir dir;
  std::string path = dir.file("out.gz");
  Bytes zeros(1 << 20, 0);
  GzipFile file;
  ASSERT_TRUE(file.Open(path.c_str()));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(file.Write(zeros.data(), zeros.size()));
  ASSERT_TRUE(file.Finish());
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_LT(st.st_size, 128 * 1024);
}

}  // namespace
}  // namespace tarvo::testing
