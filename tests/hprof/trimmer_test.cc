// The trimmed dump's filter over streams built as the runtime writes them: every byte kept but
// the contents of primitive arrays that are not String values, in whatever pieces the pipe
// hands them over; records and sub-records it does not know passed through; damaged streams
// (cut records, huge lengths, unknown types, no header) refused with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hprof_stream.h"
#include "hprof_trimmer.h"

namespace tarvo::testing {
namespace {

using leak_monitor::HprofTrimmer;
using Status = HprofTrimmer::Status;
using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Feeds `stream` in pieces of `piece` bytes; the bytes as changed, and the trimmer.
struct Trimmed {
  Bytes bytes;
  HprofTrimmer trimmer;
  bool fed = true, finished = false;
};

void Trim(const Bytes& stream, size_t piece, Trimmed& out) {
  out.bytes = stream;
  for (size_t at = 0; at < out.bytes.size() && out.fed; at += piece)
    out.fed = out.trimmer.Feed(out.bytes.data() + at, std::min(piece, out.bytes.size() - at));
  out.finished = out.trimmer.Finish();
}

class TrimmerPieces : public ::testing::TestWithParam<size_t> {};

TEST_P(TrimmerPieces, ZeroesPrimitiveContentsAndKeepsEverythingElse) {
  for (uint32_t id_size : {4u, 8u}) {
    SCOPED_TRACE("identifier size " + std::to_string(id_size));
    HprofStream stream = TypicalStream(id_size);
    ASSERT_NE(stream.bytes, stream.trimmed);
    Trimmed out;
    Trim(stream.bytes, GetParam(), out);
    EXPECT_TRUE(out.fed) << out.trimmer.error();
    EXPECT_TRUE(out.finished) << out.trimmer.error();
    EXPECT_EQ(stream.trimmed, out.bytes);
    const leak_monitor::TrimStats& stats = out.trimmer.stats();
    EXPECT_EQ(stream.bytes.size(), stats.bytes);
    size_t changed = 0;
    for (size_t i = 0; i < stream.bytes.size(); ++i) changed += stream.bytes[i] != out.bytes[i];
    EXPECT_EQ(changed, stats.zeroed_bytes);  // the fixture's contents have no zero byte
    EXPECT_EQ(std::string("tarvo-label").size() + 2 * std::string("wide").size() + 1, stats.string_value_bytes);
    EXPECT_EQ(0u, stats.unknown_records);
    EXPECT_EQ(0u, stats.unknown_sub_records);
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, TrimmerPieces, ::testing::Values(1, 2, 3, 7, 64, 4096, 1 << 20),
                         [](const ::testing::TestParamInfo<size_t>& p) { return "Of" + std::to_string(p.param); });

// What passes through untouched, and what the trimmer then does with the rest.
TEST(Trimmer, RecordItDoesNotKnowPassesThroughAndTrimmingGoesOn) {
  HprofStream s;
  s.Record(0x77, Bytes(300, 0xEE))  // unknown tag, its body as it is
      .BeginSegment().PrimitiveArray(0x10, HprofStream::kInt, 50, 3).EndSegment();
  Trimmed out;
  Trim(s.bytes, 17, out);
  EXPECT_TRUE(out.finished) << out.trimmer.error();
  EXPECT_EQ(s.trimmed, out.bytes);
  EXPECT_EQ(1u, out.trimmer.stats().unknown_records);
}

TEST(Trimmer, SubRecordItDoesNotKnowLeavesTheRestOfItsSegmentAsItIs) {
  HprofStream s;
  s.BeginSegment()
      .PrimitiveArray(0x10, HprofStream::kByte, 20, 3)
      .Raw({0x42, 1, 2, 3, 4, 5})                                  // its length is nobody's guess
      .PrimitiveArray(0x11, HprofStream::kByte, 20, 4, /*kept=*/true)  // so this one stays as it is
      .EndSegment()
      .BeginSegment()
      .PrimitiveArray(0x12, HprofStream::kByte, 20, 5)  // the next segment is trimmed again
      .EndSegment()
      .HeapDumpEnd();
  Trimmed out;
  Trim(s.bytes, 5, out);
  EXPECT_TRUE(out.finished) << out.trimmer.error();
  EXPECT_EQ(s.trimmed, out.bytes);
  EXPECT_EQ(1u, out.trimmer.stats().unknown_sub_records);
}

// Only a String's own value is kept: not an array after another object that names it, nor one
// after a String that does not, nor one of another type.
TEST(Trimmer, KeepsOnlyTheValueOfTheStringJustBefore) {
  HprofStream s;
  s.String(1, "java.lang.String").LoadClass(1, 0x50, 1).String(2, "Other").LoadClass(2, 0x60, 2);
  Bytes names_value = Concat({HprofStream::U4(3), HprofStream::U4(0), s.Id(0x71)});
  s.BeginSegment()
      .StringWithValue(0x70, 0x50, 0x70 + 8, "kept")
      .Instance(0x80, 0x60, names_value)            // not a String
      .PrimitiveArray(0x71, HprofStream::kByte, 9, 1)
      .Instance(0x90, 0x50, names_value)            // a String naming 0x71...
      .Root(0xFF, 0x1)                              // ...but not just before
      .PrimitiveArray(0x71, HprofStream::kByte, 9, 2)
      .Instance(0xA0, 0x50, names_value)            // a String naming it, but an int[]
      .PrimitiveArray(0x71, HprofStream::kInt, 9, 3)
      .EndSegment();
  Trimmed out;
  Trim(s.bytes, 3, out);
  EXPECT_TRUE(out.finished) << out.trimmer.error();
  EXPECT_EQ(s.trimmed, out.bytes);
}

// A stream of another shape (Strings named with slashes) is followed as well.
TEST(Trimmer, StringClassNamedWithSlashes) {
  HprofStream s;
  s.String(1, "java/lang/String").LoadClass(1, 0x50, 1).BeginSegment().StringWithValue(0x70, 0x50, 0x78, "kept").EndSegment();
  Trimmed out;
  Trim(s.bytes, 1, out);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(s.bytes, out.bytes);
  EXPECT_EQ(4u, out.trimmer.stats().string_value_bytes);
}

struct Damage {
  const char* name;
  Bytes stream;
  Status status;
  std::string error;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

HprofStream Segment(const Bytes& sub_records) {
  HprofStream s;
  s.BeginSegment().Raw(sub_records).EndSegment();
  return s;
}

Bytes Cut(const Bytes& bytes, size_t less) { return Bytes(bytes.begin(), bytes.end() - less); }

std::vector<Damage> DamagedStreams() {
  HprofStream ids;
  const Bytes id = ids.Id(0x10), huge = HprofStream::U4(0xFFFFFFFF), one = HprofStream::U4(1);
  HprofStream short_string;
  short_string.Record(0x01, {0, 0});
  HprofStream no_nul;
  Bytes header_only = HprofStream().bytes;
  const std::string runs_past = "an element runs past the end of its record";
  return {
      {"NoHeader", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 4}, Status::kUnparsable, "no hprof header"},
      {"HeaderWithoutEnd", Bytes(200, 'J'), Status::kUnparsable, "no hprof header"},
      {"IdentifierSizeThree", HprofStream(3).bytes, Status::kUnparsable, "an identifier size other than 4 or 8"},
      {"HugePrimitiveArray", Segment(Concat({{0x23}, id, one, huge, {HprofStream::kInt}})).bytes, Status::kUnparsable, runs_past},
      {"HugeObjectArray", Segment(Concat({{0x22}, id, one, huge, id})).bytes, Status::kUnparsable, runs_past},
      {"HugeInstance", Segment(Concat({{0x21}, id, one, id, huge})).bytes, Status::kUnparsable, runs_past},
      {"SubRecordPastItsSegment", Segment(Concat({{0x08}, id, one})).bytes, Status::kUnparsable, runs_past},
      {"ShortString", short_string.bytes, Status::kUnparsable, runs_past},
      {"ClassFieldOfUnknownType",
       Segment(Concat({{0x20}, id, one, id, id, id, id, id, id, one, {0, 1}, {0, 0}, {0x33}, Bytes(8, 0)})).bytes,
       Status::kUnparsable, "a class field of an unknown type"},
      {"PrimitiveArrayOfObjects", Segment(Concat({{0x23}, id, one, one, {HprofStream::kObject}, id})).bytes,
       Status::kUnparsable, "a primitive array of an unknown type"},
      {"PrimitiveArrayOfTypeTwelve", Segment(Concat({{0xC3}, id, one, one, {12}})).bytes, Status::kUnparsable,
       "a primitive array of an unknown type"},
      {"Empty", {}, Status::kTruncated, "the stream ends inside its header"},
      {"CutInTheHeader", Cut(header_only, 5), Status::kTruncated, "the stream ends inside its header"},
      {"CutInARecordHead", Cut(TypicalStream().bytes, 4), Status::kTruncated, "the stream ends inside a record"},
      {"CutInAnArray", Cut(TypicalStream().bytes, 9 + 4096 + 10), Status::kTruncated, "the stream ends inside a record"},
  };
}

class TrimmerDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(TrimmerDamage, IsRefusedWithItsReason) {
  for (size_t piece : {size_t{1}, size_t{1} << 20}) {
    Trimmed out;
    Trim(GetParam().stream, piece, out);
    EXPECT_FALSE(out.finished);
    EXPECT_EQ(GetParam().status == Status::kTruncated, out.fed);
    EXPECT_EQ(GetParam().status, out.trimmer.status());
    EXPECT_EQ(GetParam().error, out.trimmer.error());
    // Once refused, nothing more is changed.
    Bytes more(16, 0x77);
    EXPECT_FALSE(out.trimmer.Feed(more.data(), more.size()));
    EXPECT_EQ(Bytes(16, 0x77), more);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, TrimmerDamage, ::testing::ValuesIn(DamagedStreams()),
                         [](const ::testing::TestParamInfo<Damage>& d) { return std::string(d.param.name); });

TEST(Trimmer, ReportsWhereTheBadElementStarts) {
  HprofStream s;
  s.BeginSegment().PrimitiveArray(0x10, HprofStream::kInt, 4, 1);
  size_t bad = s.bytes.size();
  s.Raw(Concat({{0x23}, s.Id(0x11), HprofStream::U4(1), HprofStream::U4(1000), {HprofStream::kInt}})).EndSegment();
  Trimmed out;
  Trim(s.bytes, 3, out);
  EXPECT_EQ(Status::kUnparsable, out.trimmer.status());
  EXPECT_EQ(bad + 1, out.trimmer.error_offset());  // the array's fields, after its tag
}

}  // namespace
}  // namespace tarvo::testing
