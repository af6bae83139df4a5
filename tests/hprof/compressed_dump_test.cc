// The dump child's side of a compressed dump, with writers that stand in for the runtime's
// (they write a built stream into the pipe, or fail in the ways a writer can): what file is
// left, what it holds once decompressed, and what the log says. Runs in the test process,
// which here plays the dump child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compressed_dump.h"
#include "gunzip.h"
#include "hprof_stream.h"
#include "test_support.h"

namespace tarvo::testing {
namespace {

using leak_monitor::CompressedDumpResult;
using leak_monitor::WriteCompressedDump;
using Bytes = std::vector<uint8_t>;
using tarvo::testing::Gunzip;

enum class Ending { kWhole, kKilledHalfway, kExitsWithError, kNothing };

struct StreamSource {
  Bytes stream;
  Ending ending = Ending::kWhole;
};

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) _exit(2);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Writes the stream in pieces of different sizes, as the runtime writes record by record.
void WriteSource(void* context, const char*, int fd) {
  const auto* source = static_cast<const StreamSource*>(context);
  size_t end = source->ending == Ending::kKilledHalfway ? source->stream.size() / 2 : source->stream.size();
  if (source->ending == Ending::kNothing) end = 0;
  for (size_t at = 0, piece = 1; at < end; at += piece, piece = piece * 3 % 1021 + 1)
    WriteAll(fd, source->stream.data() + at, std::min(piece, end - at));
  if (source->ending == Ending::kKilledHalfway) raise(SIGKILL);
  if (source->ending == Ending::kExitsWithError) _exit(3);
}


bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A stream the trimmer cannot follow: a sub-record of a type no runtime writes, then more.
Bytes WrittenDifferently() {
  HprofStream s = TypicalStream();
  s.BeginSegment().Raw({0x23, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 12, 1, 2}).EndSegment();
  s.BeginSegment().PrimitiveArray(0x9000, HprofStream::kInt, 100, 5).EndSegment().HeapDumpEnd();
  return s.bytes;
}

enum class Expect { kTrimmed, kAsWritten, kNoFile };

struct DumpCase {
  const char* name;
  Bytes stream;
  Ending ending;
  bool trim;
  CompressedDumpResult result;
  Expect content;
  std::string log;  // a line of the log holds this
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

std::vector<DumpCase> Cases() {
  const Bytes typical = TypicalStream().bytes;
  const Bytes cut = Bytes(typical.begin(), typical.end() - 20);
  const std::string failed = "E/HprofCompressedDump(";
  return {
      {"Trimmed", typical, Ending::kWhole, true, CompressedDumpResult::kWritten, Expect::kTrimmed,
       "I/HprofCompressedDump(%PID%): trimmed heap dump written to %PATH%: " + std::to_string(typical.size()) + " bytes of hprof, "},
      {"Compressed", typical, Ending::kWhole, false, CompressedDumpResult::kWritten, Expect::kAsWritten,
       "I/HprofCompressedDump(%PID%): compressed heap dump written to %PATH%: " + std::to_string(typical.size()) + " bytes of hprof, "},
      {"WrittenDifferentlyFallsBackToUntrimmed", WrittenDifferently(), Ending::kWhole, true,
       CompressedDumpResult::kWrittenUntrimmed, Expect::kAsWritten,
       "W/HprofCompressedDump(%PID%): cannot trim the heap dump (a primitive array of an unknown type at byte " +
           std::to_string(typical.size() + 10) + "): writing it untrimmed"},
      {"WrittenDifferentlyCompressed", WrittenDifferently(), Ending::kWhole, false, CompressedDumpResult::kWritten,
       Expect::kAsWritten, "compressed heap dump written to"},
      {"WriterKilledTrimmed", typical, Ending::kKilledHalfway, true, CompressedDumpResult::kFailed, Expect::kNoFile,
       failed + "%PID%): no heap dump written to %PATH%: the runtime's writer failed or wrote nothing"},
      {"WriterKilledCompressed", typical, Ending::kKilledHalfway, false, CompressedDumpResult::kFailed,
       Expect::kNoFile, "the runtime's writer failed or wrote nothing"},
      {"WriterExitsWithError", typical, Ending::kExitsWithError, true, CompressedDumpResult::kFailed,
       Expect::kNoFile, "the runtime's writer failed or wrote nothing"},
      {"WriterWritesNothing", {}, Ending::kNothing, true, CompressedDumpResult::kFailed, Expect::kNoFile,
       "the runtime's writer failed or wrote nothing"},
      {"StreamCutTrimmed", cut, Ending::kWhole, true, CompressedDumpResult::kFailed, Expect::kNoFile,
       "no heap dump written to %PATH%: the stream ended inside a record"},
      {"StreamCutCompressed", cut, Ending::kWhole, false, CompressedDumpResult::kFailed, Expect::kNoFile,
       "the stream ended inside a record"},
  };
}

std::string Substitute(std::string text, const std::string& path) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"%PID%", std::to_string(getpid())}, {"%PATH%", path}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

class CompressedDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(CompressedDump, LeavesAWholeFileOrNone) {
  const DumpCase& c = GetParam();
  TempDir dir;
  std::string path = dir.file("dump.hprof.gz");
  write_file(path, "an earlier file");
  StreamSource source{c.stream, c.ending};
  StderrCapture log;
  EXPECT_EQ(c.result, WriteCompressedDump(path.c_str(), c.trim, WriteSource, &source));
  std::string text = log.text();
  EXPECT_NE(std::string::npos, text.find(Substitute(c.log, path))) << text;
  if (c.content == Expect::kNoFile) {
    EXPECT_FALSE(Exists(path));
    return;
  }
  bool whole = false;
  Bytes content = Gunzip(path, whole);
  EXPECT_TRUE(whole);
  HprofStream typical = TypicalStream();
  EXPECT_EQ(c.content == Expect::kTrimmed ? typical.trimmed : c.stream, content);
}

INSTANTIATE_TEST_SUITE_P(Writers, CompressedDump, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DumpCase>& c) { return std::string(c.param.name); });

TEST(CompressedDumpFile, AFileThatCannotBeCreatedIsReported) {
  TempDir dir;
  std::string path = dir.file("no-such-folder/dump.hprof.gz");
  StreamSource source{TypicalStream().bytes};
  StderrCapture log;
  EXPECT_EQ(CompressedDumpResult::kFailed, WriteCompressedDump(path.c_str(), true, WriteSource, &source));
  EXPECT_TRUE(log.has_log('E', "HprofCompressedDump", "no heap dump written to " + path + ": cannot create the file"))
      << log.text();
}

// An app may ignore SIGCHLD (the child inherits that), and the kernel would then reap the
// writer itself, with no status to read: the child must still learn how its writer ended.
TEST(CompressedDumpFile, WrittenWhenTheAppIgnoresSigchld) {
  TempDir dir;
  std::string path = dir.file("dump.hprof.gz");
  StreamSource source{TypicalStream().bytes};
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGCHLD, SIG_IGN);
    _exit(WriteCompressedDump(path.c_str(), true, WriteSource, &source) == CompressedDumpResult::kWritten ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  bool whole = false;
  EXPECT_EQ(TypicalStream().trimmed, Gunzip(path, whole));
  EXPECT_TRUE(whole);
}

// A writer of a large stream made as it goes (one heap-dump segment per array), never held
// whole by anyone.
struct LargeSource {
  uint32_t arrays;
  uint32_t array_bytes;
};

void WriteLarge(void* context, const char*, int fd) {
  const auto* large = static_cast<const LargeSource*>(context);
  HprofStream start;
  WriteAll(fd, start.bytes.data(), start.bytes.size());
  Bytes contents(large->array_bytes, 0x5C);
  for (uint32_t i = 0; i < large->arrays; ++i) {
    Bytes record = {0x1C, 0, 0, 0, 0};  // HEAP_DUMP_SEGMENT, time
    Bytes length = HprofStream::U4(14 + large->array_bytes);
    Bytes fields = {0x23, 0, 0, 0x10, 0, 0, 0, 0, 1};  // PRIMITIVE_ARRAY_DUMP, id, stack serial
    record.insert(record.end(), length.begin(), length.end());
    record.insert(record.end(), fields.begin(), fields.end());
    Bytes count = HprofStream::U4(large->array_bytes);
    record.insert(record.end(), count.begin(), count.end());
    record.push_back(HprofStream::kByte);
    WriteAll(fd, record.data(), record.size());
    WriteAll(fd, contents.data(), contents.size());
  }
}

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The child's memory does not grow with the dump: a 96 MiB stream raises the peak resident size
// of the process that reads and compresses it by far less than the stream's size.
TEST(CompressedDumpFile, MemoryStaysBoundedWhateverTheDumpsSize) {
  TempDir dir;
  std::string path = dir.file("large.hprof.gz");
  LargeSource large{96, 1u << 20};
  int report[2];
  ASSERT_EQ(0, pipe(report));
  pid_t pid = fork();
  if (pid == 0) {
    long before = MaxRssKiB();
    CompressedDumpResult result = WriteCompressedDump(path.c_str(), true, WriteLarge, &large);
    long grown = MaxRssKiB() - before;
    write(report[1], &grown, sizeof grown);
    _exit(result == CompressedDumpResult::kWritten ? 0 : 1);
  }
  close(report[1]);
  long grown = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof grown), read(report[0], &grown, sizeof grown));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(grown, 16 * 1024) << "KiB";

  bool whole = false;
  Bytes content = Gunzip(path, whole);
  ASSERT_TRUE(whole);
  HprofStream start;
  EXPECT_EQ(start.bytes.size() + large.arrays * (23 + large.array_bytes), content.size());
  size_t nonzero = 0;
  for (size_t at = start.bytes.size(); at < content.size(); at += 23 + large.array_bytes)
    for (size_t i = 0; i < large.array_bytes; ++i) nonzero += content[at + 23 + i] != 0;
  EXPECT_EQ(0u, nonzero);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_LT(st.st_size, 1024 * 1024);  // 96 MiB of zeros and a few record heads
}

}  // namespace
}  // namespace tarvo::testing
