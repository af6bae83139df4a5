// Hprof streams as the runtime writes them, built record by record for the trimmer's tests
// and the fuzzing seeds: each piece is appended to `bytes`, and to `trimmed` as the trimmed
// dump must have it (primitive-array contents zero unless the array is a String's value).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace tarvo::testing {

class HprofStream {
 public:
  enum Type : uint8_t { kObject = 2, kBoolean = 4, kChar = 5, kFloat = 6, kDouble = 7, kByte = 8, kShort = 9, kInt = 10, kLong = 11 };

  explicit HprofStream(uint32_t id_size = 4, const std::string& version = "JAVA PROFILE 1.0.3");

  // Top-level records.
  HprofStream& String(uint64_t id, const std::string& text);
  HprofStream& LoadClass(uint32_t serial, uint64_t class_id, uint64_t name_id);
  HprofStream& Record(uint8_t tag, const std::vector<uint8_t>& body);  // any record, as given
  HprofStream& HeapDumpEnd() { return Record(0x2C, {}); }
  // A heap-dump segment around what is appended until EndSegment (tag 0x1C, or 0x0C).
  HprofStream& BeginSegment(uint8_t tag = 0x1C);
  HprofStream& EndSegment();

  // Heap-dump sub-records.
  HprofStream& Root(uint8_t tag, uint64_t id);  // every kind: the fields after the id are filled in
  HprofStream& HeapInfo(uint32_t heap, uint64_t name_id);
  struct Field {
    uint64_t name_id;
    Type type;
  };
  HprofStream& ClassDump(uint64_t class_id, uint64_t super_id, uint32_t instance_size,
                         const std::vector<Type>& pool, const std::vector<Field>& statics,
                         const std::vector<Field>& fields);
  HprofStream& Instance(uint64_t id, uint64_t class_id, const std::vector<uint8_t>& data);
  HprofStream& ObjectArray(uint64_t id, uint64_t class_id, const std::vector<uint64_t>& elements);
  // Contents: `count` elements of `type` with a non-zero pattern from `seed`; zero in the
  // trimmed stream unless `kept`.
  HprofStream& PrimitiveArray(uint64_t id, Type type, uint32_t count, uint8_t seed, bool kept = false);
  HprofStream& PrimitiveArrayNoData(uint64_t id, Type type, uint32_t count);
  // A String instance of `string_class` whose data holds `value_id` (after two ints, as the
  // runtime lays it out) followed by its value: a byte[] (ASCII text) or a char[].
  HprofStream& StringWithValue(uint64_t id, uint64_t string_class, uint64_t value_id, const std::string& text,
                               bool chars = false);
  // Raw bytes (into both streams).
  HprofStream& Raw(const std::vector<uint8_t>& bytes);

  // Big-endian encodings.
  std::vector<uint8_t> Id(uint64_t id) const;
  static std::vector<uint8_t> U4(uint32_t value);
  static std::vector<uint8_t> U2(uint16_t value);
  static size_t TypeSize(Type type, uint32_t id_size);

  std::vector<uint8_t> bytes;
  std::vector<uint8_t> trimmed;

 private:
  void Put(const std::vector<uint8_t>& data, bool zero_in_trimmed = false);
  uint32_t id_size_;
  size_t segment_at_ = 0;
};

// A small heap like the runtime's: names, classes (String among them), roots of every kind,
// a class dump with pool, statics and fields, instances, object arrays, Strings of both
// value types, primitive arrays of every type, Android's extra records, in two segments.
HprofStream TypicalStream(uint32_t id_size = 4);

}  // namespace tarvo::testing
