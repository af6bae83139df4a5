/*
 * Encodes hprof records and heap-dump sub-records, growing two streams in step: the input and the
 * result expected after trimming. Each builder method sends its pieces through Put, which adds
 * equally many bytes to both, so an offset into one is valid in the other. A record's length is
 * known before it is written, while a segment's is filled in when the segment is closed. Order is
 * up to the caller: names and classes come before the segment that uses them, and sub-records
 * belong between BeginSegment and EndSegment.
 */
#include "hprof_stream.h"

namespace tarvo::testing {

// The identifier size is written as given, unchecked, so a test can declare an invalid one such as
// 3. With the default version the header takes 19 + 4 + 8 = 31 bytes.
HprofStream::HprofStream(uint32_t id_size, const std::string& version) : id_size_(id_size) {
  std::vector<uint8_t> header(version.begin(), version.end());
  header.push_back(0);
  Put(header);
  Put(U4(id_size));
  Put(U4(0x0000018C));  // time stamp, high and low words
  Put(U4(0x12345678));
}

std::vector<uint8_t> HprofStream::Id(uint64_t id) const {
  std::vector<uint8_t> out;
  // Highest byte first: with 4-byte identifiers 0x2001 becomes 00 00 20 01, and bits above the
  // identifier size are dropped.
  for (uint32_t i = 0; i < id_size_; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * (id_size_ - 1 - i))));
  return out;
}

std::vector<uint8_t> HprofStream::U4(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::vector<uint8_t> HprofStream::U2(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

size_t HprofStream::TypeSize(Type type, uint32_t id_size) {
  switch (type) {
    case kObject: return id_size;
    case kBoolean: case kByte: return 1;
    case kChar: case kShort: return 2;
    case kFloat: case kInt: return 4;
    case kDouble: case kLong: return 8;
  }
  return 0;
}

void HprofStream::Put(const std::vector<uint8_t>& data, bool zero_in_trimmed) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  if (zero_in_trimmed) {
    // Zeros of the same length rather than nothing: EndSegment patches both streams at one offset.
    trimmed.insert(trimmed.end(), data.size(), 0);
  } else {
    trimmed.insert(trimmed.end(), data.begin(), data.end());
  }
}

HprofStream& HprofStream::Raw(const std::vector<uint8_t>& data) {
  Put(data);
  return *this;
}

HprofStream& HprofStream::Record(uint8_t tag, const std::vector<uint8_t>& body) {
  Put({tag});
  Put(U4(0));
  Put(U4(static_cast<uint32_t>(body.size())));
  Put(body);
  return *this;
}

// The text has neither a terminator nor a length of its own; a reader takes what the record length
// leaves after the identifier. "value" with a 4-byte identifier gives a length of 9.
HprofStream& HprofStream::String(uint64_t id, const std::string& text) {
  std::vector<uint8_t> body = Id(id);
  body.insert(body.end(), text.begin(), text.end());
  return Record(0x01, body);
}

HprofStream& HprofStream::LoadClass(uint32_t serial, uint64_t class_id, uint64_t name_id) {
  std::vector<uint8_t> body = U4(serial);
  // The 1 is the stack trace serial, the one TypicalStream's STACK TRACE record defines.
  for (const auto& part : {Id(class_id), U4(1), Id(name_id)}) body.insert(body.end(), part.begin(), part.end());
  return Record(0x02, body);
}

HprofStream& HprofStream::BeginSegment(uint8_t tag) {
  Put({tag});
  Put(U4(0));
  // Only one position is remembered, so a segment has to be ended before another begins.
  segment_at_ = bytes.size();
  Put(U4(0));  // patched by EndSegment
  return *this;
}

HprofStream& HprofStream::EndSegment() {
  // The length counts what follows the length field, hence the 4. A segment holding just a
  // HeapInfo with 4-byte identifiers gets 1 + 4 + 4 = 9.
  std::vector<uint8_t> length = U4(static_cast<uint32_t>(bytes.size() - segment_at_ - 4));
  for (size_t i = 0; i < 4; ++i) bytes[segment_at_ + i] = trimmed[segment_at_ + i] = length[i];
  return *this;
}

HprofStream& HprofStream::Root(uint8_t tag, uint64_t id) {
  Put({tag});
  Put(Id(id));
  // Sub-records carry no length, so a reader finds the next one only by knowing each tag's fields.
  // Tags without a case here, such as 0x05 and 0xFF, have the identifier alone.
  switch (tag) {
    case 0x01: Put(Id(id + 1)); break;                              // JNI global: its reference
    case 0x02: case 0x03: case 0x08: case 0x8E: Put(U4(7)); Put(U4(3)); break;  // thread, frame
    case 0x04: case 0x06: Put(U4(7)); break;                        // thread
    default: break;
  }
  return *this;
}

HprofStream& HprofStream::HeapInfo(uint32_t heap, uint64_t name_id) {
  Put({0xFE});
  Put(U4(heap));
  Put(Id(name_id));
  return *this;
}

HprofStream& HprofStream::ClassDump(uint64_t class_id, uint64_t super_id, uint32_t instance_size,
                                    const std::vector<Type>& pool, const std::vector<Field>& statics,
                                    const std::vector<Field>& fields) {
  Put({0x20});
  Put(Id(class_id));
  Put(U4(1));
  Put(Id(super_id));
  for (int i = 0; i < 5; ++i) Put(Id(0));  // loader, signers, domain, two reserved
  Put(U4(instance_size));
  Put(U2(static_cast<uint16_t>(pool.size())));
  // An entry is an index, a type and a value of that type's size: int, object and long with 4-byte
  // identifiers take 7 + 7 + 11 = 25 bytes. The non-zero filler stays in both streams, so zeroing
  // it by mistake would show.
  for (size_t i = 0; i < pool.size(); ++i) {
    Put(U2(static_cast<uint16_t>(i)));
    Put({pool[i]});
    Put(std::vector<uint8_t>(TypeSize(pool[i], id_size_), 0x5A));
  }
  Put(U2(static_cast<uint16_t>(statics.size())));
  for (const Field& field : statics) {
    Put(Id(field.name_id));
    Put({field.type});
    Put(std::vector<uint8_t>(TypeSize(field.type, id_size_), 0xA5));
  }
  Put(U2(static_cast<uint16_t>(fields.size())));
  // Instance fields have no values here; those are in the data of each Instance.
  for (const Field& field : fields) {
    Put(Id(field.name_id));
    Put({field.type});
  }
  return *this;
}

HprofStream& HprofStream::Instance(uint64_t id, uint64_t class_id, const std::vector<uint8_t>& data) {
  Put({0x21});
  Put(Id(id));
  Put(U4(1));
  Put(Id(class_id));
  Put(U4(static_cast<uint32_t>(data.size())));
  Put(data);
  return *this;
}

HprofStream& HprofStream::ObjectArray(uint64_t id, uint64_t class_id, const std::vector<uint64_t>& elements) {
  Put({0x22});
  Put(Id(id));
  Put(U4(1));
  Put(U4(static_cast<uint32_t>(elements.size())));
  Put(Id(class_id));
  // Elements are references, not primitive contents, so they are kept in the trimmed stream too.
  for (uint64_t element : elements) Put(Id(element));
  return *this;
}

HprofStream& HprofStream::PrimitiveArray(uint64_t id, Type type, uint32_t count, uint8_t seed, bool kept) {
  Put({0x23});
  Put(Id(id));
  Put(U4(1));
  Put(U4(count));
  Put({type});
  std::vector<uint8_t> contents(static_cast<size_t>(count) * TypeSize(type, id_size_));
  // The low bit makes every byte non-zero, so the number of bytes that trimming changes equals the
  // number it zeroes. Seed 1 gives 1, 9, 15.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<uint8_t>(seed + i * 7) | 1;
  Put(contents, !kept);
  return *this;
}

// Same fields as 0x23 but no contents after them: a count of 1000 still takes only 14 bytes with
// 4-byte identifiers.
HprofStream& HprofStream::PrimitiveArrayNoData(uint64_t id, Type type, uint32_t count) {
  Put({0xC3});
  Put(Id(id));
  Put(U4(1));
  Put(U4(count));
  Put({type});
  return *this;
}

HprofStream& HprofStream::StringWithValue(uint64_t id, uint64_t string_class, uint64_t value_id,
                                          const std::string& text, bool chars) {
  std::vector<uint8_t> data = U4(static_cast<uint32_t>(text.size()));  // count
  // With 4-byte identifiers the value's identifier lands at offset 8 and the data is 20 bytes
  // long, the instance size TypicalStream declares for its String class.
  for (const auto& part : {U4(0x1234), Id(value_id), Id(string_class), U4(0)})  // hash, value, klass, monitor
    data.insert(data.end(), part.begin(), part.end());
  Instance(id, string_class, data);
  // The array directly follows its String, since the trimmer keeps only a value that comes just
  // after the instance naming it. The count is in elements: "wide" as chars has count 4 and 8
  // bytes of contents.
  Put({0x23});
  Put(Id(value_id));
  Put(U4(1));
  Put(U4(static_cast<uint32_t>(text.size())));
  Put({chars ? kChar : kByte});
  std::vector<uint8_t> contents;
  for (char c : text) {
    if (chars) contents.push_back(0);
    contents.push_back(static_cast<uint8_t>(c));
  }
  // Kept whatever string_class is, so earlier String and LoadClass records must name that class as
  // the String class for `trimmed` to be what the trimmer produces.
  Put(contents);  // kept
  return *this;
}

HprofStream TypicalStream(uint32_t id_size) {
  HprofStream s(id_size);
  s.String(0x100, "java.lang.Object")
      .String(0x101, "java.lang.String")
      .String(0x102, "com.example.Node")
      .String(0x103, "value")
      .String(0x104, "next")
      .String(0x105, "default")
      .LoadClass(1, 0x1000, 0x100)
      .LoadClass(2, 0x1010, 0x101)
      .LoadClass(3, 0x1020, 0x102)
      .Record(0x05, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})  // STACK TRACE: serial 1, thread 0, no frames
      .BeginSegment()
      .HeapInfo(0x44, 0x105);
  for (uint8_t tag : {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x90})
    s.Root(tag, 0x2000 + tag);
  s.ClassDump(0x1020, 0x1000, 12, {HprofStream::kInt, HprofStream::kObject, HprofStream::kLong},
              {{0x104, HprofStream::kObject}, {0x103, HprofStream::kDouble}, {0x105, HprofStream::kBoolean}},
              {{0x103, HprofStream::kInt}, {0x104, HprofStream::kObject}})
      .ClassDump(0x1010, 0x1000, 20, {}, {}, {{0x103, HprofStream::kObject}})
      .Instance(0x3000, 0x1020, {0, 0, 0, 42, 0, 0, 0x30, 0x10})
      .StringWithValue(0x3100, 0x1010, 0x3110, "tarvo-label")
      .StringWithValue(0x3200, 0x1010, 0x3210, "wide", /*chars=*/true)
      .StringWithValue(0x3300, 0x1010, 0x3310, "");  // an empty String: a value of no bytes
  uint8_t seed = 1;
  // The type is added to the identifier to keep the arrays distinct. Their 33 elements add up to
  // 33 * 30 = 990 content bytes, all zero in `trimmed`.
  for (HprofStream::Type type : {HprofStream::kBoolean, HprofStream::kChar, HprofStream::kFloat, HprofStream::kDouble,
                                 HprofStream::kByte, HprofStream::kShort, HprofStream::kInt, HprofStream::kLong})
    s.PrimitiveArray(0x4000 + type, type, 33, seed++);
  // The trimmer's damage cases cut this stream at fixed distances from its end, so changing the
  // tail moves the cuts. The end record takes 9 bytes and the empty int array 14; cutting 9 + 4096
  // + 10 bytes therefore leaves 4 content bytes of the 4096-byte array.
  s.ObjectArray(0x5000, 0x1000, {0x3000, 0x3100, 0})
      .PrimitiveArrayNoData(0x5100, HprofStream::kInt, 1000)
      .EndSegment()
      .BeginSegment(0x0C)
      .Instance(0x3400, 0x1020, {0, 0, 0, 7, 0, 0, 0, 0})
      // Right after a String, but not its value (the instance does not name it): zeroed.
      .StringWithValue(0x3500, 0x1010, 0x3510, "x")
      .PrimitiveArray(0x6000, HprofStream::kByte, 4096, 9)
      .PrimitiveArray(0x6100, HprofStream::kInt, 0, 9)
      .EndSegment()
      .HeapDumpEnd();
  return s;
}

}  // namespace tarvo::testing
