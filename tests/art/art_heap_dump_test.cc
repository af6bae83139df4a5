// Trimmed and compressed heap dumps on the real runtime (Debian's ART 11, API 30): one heap the
// scenario builds (a chain of nodes with int fields, a String each, a byte[] and an int[] each)
// dumped as today (forkDump), trimmed and compressed, and compressed only, one after another.
// The decompressed files are checked against the plain dump of the same heap with our reader
// and with Android's hprof-conv.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "art_host.h"
#include "hprof_reader.h"

namespace tarvo::art_host {
namespace {

using testing::read_file;

constexpr int kSeconds = 240;  // interpreter only, and emulated on arm64
constexpr int kNodes = 12, kBytesPerNode = 65536, kIntsPerNode = 4096;
const std::vector<std::string> kLabels = {"tarvo-node-alpha", "tarvo-node-beta", "tarvo-node-gamma",
                                          "tarvo-node-delta", "Gr\xC3\xBC\xC3\x9F" "e \xCE\xA9 tarvo"};

// The decompressed content; `whole` false unless the file is one complete gzip stream.
std::string gunzip(const std::string& path, bool& whole) {
  std::string out;
  whole = false;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  char buffer[1 << 16];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  int error = Z_OK;
  gzerror(file, &error);
  whole = n == 0 && error == Z_OK && gzdirect(file) == 0;
  gzclose(file);
  return out;
}

// Android's converter over `in`: its exit status, and what it wrote.
int hprof_conv(const std::string& in, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(HPROF_CONV, HPROF_CONV, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Offsets where `trimmed` differs from `plain` and is not zero: the trimmer only ever zeroes.
std::vector<size_t> changed_to_non_zero(const std::string& plain, const std::string& trimmed) {
  std::vector<size_t> bad;
  for (size_t i = 0; i < plain.size() && i < trimmed.size() && bad.size() < 10; ++i)
    if (plain[i] != trimmed[i] && trimmed[i] != 0) bad.push_back(i);
  return bad;
}

bool all_zero(const std::string& dump, const HprofDetails::PrimitiveArray& array) {
  for (size_t i = 0; i < array.size; ++i)
    if (dump[array.offset + i] != 0) return false;
  return true;
}

// Two dumps of one heap differ where the dump itself is taken: the header's time stamp, and the
// roots of the dumping thread's frames that hold the Strings of the dumps' paths (each dump is
// asked for with its own, and a frame may still hold an earlier one). Those bytes are zeroed
// for comparing; every other byte must match.
std::string normalized(const std::string& dump, const std::set<std::string>& paths) {
  std::string out = dump;
  HprofSummary summary = read_hprof(dump, true);
  size_t header = out.find('\0') + 1;
  std::fill(out.begin() + header + 4, out.begin() + header + 12, '\0');
  for (const HprofDetails::Root& root : summary.details.roots) {
    if (root.fields.size() < summary.id_size) continue;
    uint64_t id = 0;
    for (size_t i = 0; i < summary.id_size; ++i) id = id << 8 | static_cast<uint8_t>(root.fields[i]);
    auto value = summary.details.string_values.find(id);
    if (value == summary.details.string_values.end()) continue;
    if (paths.count(string_text(dump, summary.details.primitive_arrays.at(value->second))) == 0) continue;
    std::fill(out.begin() + root.offset, out.begin() + root.offset + summary.id_size, '\0');
  }
  return out;
}

class ArtCompressedDump : public ::testing::Test {
 protected:
  void Run() {
    runtime_ = std::make_unique<Runtime>(
        "HeapScenarios.threeDumps",
        std::vector<std::string>{host_natives(), heap_natives(), hprof_library(), "@/plain.hprof", "@/trimmed.hprof.gz",
                                 "@/compressed.hprof.gz", std::to_string(kNodes), std::to_string(kBytesPerNode),
                                 std::to_string(kIntsPerNode), "@/nowait.hprof.gz"},
        30);
    ASSERT_EQ(0, runtime_->wait_exit(kSeconds)) << runtime_->log() << runtime_->out();
  }
  std::unique_ptr<Runtime> runtime_;
};

TEST_F(ArtCompressedDump, TrimmedAndCompressedDumpsOfOneHeapMatchItsDump) {
  ASSERT_NO_FATAL_FAILURE(Run());
  std::string out = runtime_->out(), log = runtime_->log();
  EXPECT_EQ(1, value_of(out, "nativeInit")) << out << log;
  EXPECT_EQ(1, value_of(out, "forkDump")) << out << log;
  EXPECT_EQ(1, value_of(out, "trimmed")) << out << log;
  EXPECT_EQ(1, value_of(out, "compressed")) << out << log;
  EXPECT_EQ(1, value_of(out, "trimmedNoWait")) << out;
  EXPECT_EQ(0, value_of(out, "nullPath")) << out;
  // The runtime went on after the dumps.
  long long weights = 0;
  for (int i = 0; i < kNodes; ++i) weights += i * 3 + 1;
  EXPECT_EQ(weights, value_of(out, "weights")) << out;
  EXPECT_EQ(1, count_lines(log, "trimmed heap dump written to " + runtime_->path("trimmed.hprof.gz") + ": ")) << log;
  EXPECT_EQ(1, count_lines(log, "compressed heap dump written to " + runtime_->path("compressed.hprof.gz") + ": "))
      << log;

  bool whole = false;
  const std::set<std::string> paths = {runtime_->path("plain.hprof"), runtime_->path("trimmed.hprof.gz"),
                                       runtime_->path("compressed.hprof.gz")};
  std::string plain = normalized(read_file(runtime_->path("plain.hprof")), paths);
  std::string trimmed = gunzip(runtime_->path("trimmed.hprof.gz"), whole);
  ASSERT_TRUE(whole);
  trimmed = normalized(trimmed, paths);
  std::string compressed = gunzip(runtime_->path("compressed.hprof.gz"), whole);
  ASSERT_TRUE(whole);
  compressed = normalized(compressed, paths);
  ASSERT_GT(plain.size(), static_cast<size_t>(kNodes) * kBytesPerNode);
  // Compression alone keeps every byte; trimming keeps the length and only ever zeroes.
  EXPECT_TRUE(compressed == plain) << compressed.size() << " vs " << plain.size();
  ASSERT_EQ(plain.size(), trimmed.size());
  EXPECT_EQ(std::vector<size_t>{}, changed_to_non_zero(plain, trimmed));

  // Record by record: every class, instance, reference, root and array (type and length) as in
  // the plain dump; String values as they were; every other primitive array's contents zero.
  HprofSummary p = read_hprof(plain, true), t = read_hprof(trimmed, true);
  ASSERT_EQ("", p.error);
  ASSERT_EQ("", t.error);
  EXPECT_EQ(p.records, t.records);
  EXPECT_EQ(p.classes, t.classes);
  EXPECT_EQ(p.strings, t.strings);
  EXPECT_TRUE(p.details.class_dumps == t.details.class_dumps);
  EXPECT_TRUE(p.details.instances == t.details.instances);
  EXPECT_TRUE(p.details.object_arrays == t.details.object_arrays);
  EXPECT_TRUE(p.details.roots == t.details.roots);
  EXPECT_TRUE(p.details.primitive_arrays == t.details.primitive_arrays);
  EXPECT_EQ(p.details.string_values, t.details.string_values);
  ASSERT_GT(p.details.string_values.size(), kLabels.size());
  std::set<uint64_t> values;
  std::set<std::string> texts;
  for (const auto& [string, value] : t.details.string_values) {
    values.insert(value);
    auto array = t.details.primitive_arrays.find(value);
    ASSERT_NE(array, t.details.primitive_arrays.end()) << "String " << string;
    EXPECT_EQ(string_text(plain, p.details.primitive_arrays.at(value)), string_text(trimmed, array->second));
    texts.insert(string_text(trimmed, array->second));
  }
  for (const std::string& label : kLabels) EXPECT_EQ(1u, texts.count(label)) << label;
  size_t zeroed = 0, big_bytes = 0, big_ints = 0;
  for (const auto& [id, array] : t.details.primitive_arrays) {
    if (values.count(id) != 0) continue;
    EXPECT_TRUE(all_zero(trimmed, array)) << "array " << id;
    zeroed += array.size;
    if (array.type == 8 && array.length == kBytesPerNode) {
      ++big_bytes;
      EXPECT_EQ(std::string::npos, plain.substr(array.offset, array.size).find('\0'));  // as filled
    }
    big_ints += array.type == 10 && array.length == kIntsPerNode;
  }
  EXPECT_EQ(static_cast<size_t>(kNodes), p.instances_of("com.brennic.tarvo.testing.art.HeapScenarios$Node"));
  EXPECT_EQ(static_cast<size_t>(kNodes), big_bytes);
  EXPECT_EQ(static_cast<size_t>(kNodes), big_ints);
  EXPECT_GT(zeroed, static_cast<size_t>(kNodes) * (kBytesPerNode + 4 * kIntsPerNode));

  // Android's converter reads all three, and the trimmed one converts to the plain one's
  // conversion with zeros in place of contents.
  std::string dir = runtime_->path("");
  testing::write_file(dir + "plain.normalized.hprof", plain);
  testing::write_file(dir + "trimmed.hprof", trimmed);
  ASSERT_EQ(0, hprof_conv(dir + "plain.normalized.hprof", dir + "plain.conv"));
  ASSERT_EQ(0, hprof_conv(dir + "trimmed.hprof", dir + "trimmed.conv"));
  std::string plain_conv = read_file(dir + "plain.conv"), trimmed_conv = read_file(dir + "trimmed.conv");
  ASSERT_GT(plain_conv.size(), static_cast<size_t>(kNodes) * kBytesPerNode);
  EXPECT_EQ(plain_conv.size(), trimmed_conv.size());
  EXPECT_EQ(std::vector<size_t>{}, changed_to_non_zero(plain_conv, trimmed_conv));
  EXPECT_NE(plain_conv, trimmed_conv);

  // The dump not waited for is written by its child in the end, trimmed like the one waited for.
  std::string nowait;
  for (long long end = now_ns() + kSeconds * 1000000000LL; now_ns() < end; usleep(50000)) {
    nowait = gunzip(runtime_->path("nowait.hprof.gz"), whole);
    if (whole) break;
  }
  ASSERT_TRUE(whole);
  HprofSummary n = read_hprof(nowait);
  EXPECT_EQ("", n.error);
  EXPECT_EQ(p.instances_of("com.brennic.tarvo.testing.art.HeapScenarios$Node"),
            n.instances_of("com.brennic.tarvo.testing.art.HeapScenarios$Node"));
}

TEST(ArtCompressedDumpBeforeInit, ForksNothingAndWritesNoFile) {
  Runtime runtime("HeapScenarios.compressedBeforeInit", {host_natives(), hprof_library(), "@/trimmed.hprof.gz"}, 30);
  ASSERT_EQ(0, runtime.wait_exit(kSeconds)) << runtime.log() << runtime.out();
  EXPECT_EQ(0, value_of(runtime.out(), "trimmed")) << runtime.out();
  EXPECT_EQ("", read_file(runtime.path("trimmed.hprof.gz")));
  EXPECT_EQ(1, count_lines(runtime.log(), "<Suspend>: init_done_")) << runtime.log();
}

}  // namespace
}  // namespace tarvo::art_host
