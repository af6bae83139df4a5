#include "hprof_trimmer.h"

#include <string.h>

namespace tarvo::leak_monitor {
namespace {

constexpr uint8_t kTagString = 0x01;
constexpr uint8_t kTagLoadClass = 0x02;
constexpr uint8_t kTagHeapDump = 0x0C;
constexpr uint8_t kTagHeapDumpSegment = 0x1C;
constexpr uint8_t kTagHeapDumpEnd = 0x2C;

constexpr uint8_t kSubClassDump = 0x20;
constexpr uint8_t kSubInstanceDump = 0x21;
constexpr uint8_t kSubObjectArrayDump = 0x22;
constexpr uint8_t kSubPrimitiveArrayDump = 0x23;
constexpr uint8_t kSubPrimitiveArrayNoData = 0xC3;  // Android's: type and length, no contents

constexpr uint8_t kTypeObject = 2;
constexpr uint8_t kTypeChar = 5;
constexpr uint8_t kTypeByte = 8;

constexpr char kHeaderPrefix[] = "JAVA PROFILE ";
constexpr size_t kRecordHeadSize = 9;     // tag, time, body length
constexpr size_t kHeaderRestSize = 12;    // identifier size, time stamp
// The String class's name as LOAD_CLASS names it (the runtime writes dots; slashes accepted).
constexpr char kStringClassDots[] = "java.lang.String";
constexpr char kStringClassSlashes[] = "java/lang/String";
constexpr size_t kStringClassNameSize = sizeof kStringClassDots - 1;

bool KnownRecordTag(uint8_t tag) {
  return (tag >= kTagString && tag <= 0x0E) || tag == kTagHeapDumpSegment || tag == kTagHeapDumpEnd;
}

}  // namespace

size_t HprofTrimmer::TypeSize(uint8_t type) const {
  switch (type) {
    case kTypeObject: return id_size_;
    case 4: case kTypeByte: return 1;          // boolean, byte
    case kTypeChar: case 9: return 2;          // char, short
    case 6: case 10: return 4;                 // float, int
    case 7: case 11: return 8;                 // double, long
    default: return 0;
  }
}

uint64_t HprofTrimmer::ReadId(size_t at) const {
  uint64_t value = 0;
  for (size_t i = 0; i < id_size_; ++i) value = (value << 8) | field_[at + i];
  return value;
}

uint32_t HprofTrimmer::ReadU4(size_t at) const {
  return static_cast<uint32_t>(field_[at]) << 24 | static_cast<uint32_t>(field_[at + 1]) << 16 |
         static_cast<uint32_t>(field_[at + 2]) << 8 | field_[at + 3];
}

uint16_t HprofTrimmer::ReadU2(size_t at) const {
  return static_cast<uint16_t>(field_[at] << 8 | field_[at + 1]);
}

bool HprofTrimmer::Fail(const char* why) {
  status_ = Status::kUnparsable;
  error_ = why;
  error_offset_ = field_offset_;
  return false;
}

bool HprofTrimmer::Expect(size_t size, Step step) {
  if (in_record_) {
    if (size > record_left_) return Fail("an element runs past the end of its record");
    record_left_ -= size;
  }
  need_ = size;
  have_ = 0;
  step_ = step;
  return true;
}

bool HprofTrimmer::Bulk(uint64_t size, BulkMode mode, After after) {
  if (size > record_left_) return Fail("an element runs past the end of its record");
  record_left_ -= size;
  bulk_mode_ = mode;
  bulk_left_ = size;
  after_bulk_ = after;
  if (mode == BulkMode::kWatchString) string_data_size_ = 0;
  step_ = Step::kBulk;
  if (size > 0) return true;
  return FinishBulk();
}

bool HprofTrimmer::FinishBulk() {
  if (bulk_mode_ == BulkMode::kWatchString) after_string_ = true;
  switch (after_bulk_) {
    case After::kNextSubRecord: return NextInSegment();
    case After::kNextClassPart: return NextClassDumpPart();
    case After::kNextRecord: break;
  }
  return NextRecord();
}

size_t HprofTrimmer::ConsumeBulk(uint8_t* data, size_t size) {
  size_t n = bulk_left_ < size ? static_cast<size_t>(bulk_left_) : size;
  switch (bulk_mode_) {
    case BulkMode::kZero:
      if (zero_) memset(data, 0, n);
      stats_.zeroed_bytes += n;
      break;
    case BulkMode::kKeepString:
      stats_.string_value_bytes += n;
      break;
    case BulkMode::kWatchString: {
      size_t room = kStringWatch - string_data_size_;
      size_t copy = n < room ? n : room;
      memcpy(string_data_ + string_data_size_, data, copy);
      string_data_size_ += copy;
      break;
    }
    case BulkMode::kPass:
      break;
  }
  bulk_left_ -= n;
  return n;
}

bool HprofTrimmer::NextRecord() {
  in_record_ = false;
  return Expect(kRecordHeadSize, Step::kRecordHead);
}

bool HprofTrimmer::NextInSegment() {
  if (record_left_ == 0) return NextRecord();
  return Expect(1, Step::kSubTag);
}

bool HprofTrimmer::NextClassDumpPart() {
  if (parts_left_ > 0) {
    return class_part_ == 0 ? Expect(3, Step::kPoolEntry) : Expect(id_size_ + 1, Step::kStaticField);
  }
  return class_part_ == 0 ? Expect(2, Step::kStaticCount) : Expect(2, Step::kFieldCount);
}

bool HprofTrimmer::Feed(uint8_t* data, size_t size) {
  if (status_ != Status::kOk) return false;
  uint64_t base = stats_.bytes;
  stats_.bytes += size;
  size_t at = 0;
  while (at < size) {
    if (step_ == Step::kBulk) {
      at += ConsumeBulk(data + at, size - at);
      if (bulk_left_ == 0 && !FinishBulk()) return false;
      continue;
    }
    if (have_ == 0) field_offset_ = base + at;
    size_t take = need_ - have_ < size - at ? need_ - have_ : size - at;
    memcpy(field_ + have_, data + at, take);
    have_ += take;
    at += take;
    if (have_ == need_ && !Complete()) return false;
  }
  return true;
}

bool HprofTrimmer::Finish() {
  if (status_ != Status::kOk) return false;
  if (id_size_ != 0 && step_ == Step::kRecordHead && have_ == 0) return true;
  status_ = Status::kTruncated;
  error_ = id_size_ == 0 ? "the stream ends inside its header" : "the stream ends inside a record";
  error_offset_ = stats_.bytes;
  return false;
}

bool HprofTrimmer::Complete() {
  switch (step_) {
    case Step::kHeaderText: {
      uint8_t byte = field_[0];
      if (byte != 0) {
        if (header_length_ == kMaxHeaderText) return Fail("no hprof header");
        header_[header_length_++] = static_cast<char>(byte);
        return Expect(1, Step::kHeaderText);
      }
      size_t prefix = sizeof kHeaderPrefix - 1;
      if (header_length_ < prefix || memcmp(header_, kHeaderPrefix, prefix) != 0) return Fail("no hprof header");
      return Expect(kHeaderRestSize, Step::kHeaderRest);
    }
    case Step::kHeaderRest: {
      uint32_t id_size = ReadU4(0);
      if (id_size != 4 && id_size != 8) return Fail("an identifier size other than 4 or 8");
      id_size_ = id_size;
      return NextRecord();
    }
    case Step::kRecordHead:
      return CompleteRecordHead();
    case Step::kStringId:
      pending_string_id_ = ReadId(0);
      if (record_left_ == kStringClassNameSize) return Expect(kStringClassNameSize, Step::kStringText);
      return Bulk(record_left_, BulkMode::kPass, After::kNextRecord);
    case Step::kStringText:
      if (memcmp(field_, kStringClassDots, kStringClassNameSize) == 0 ||
          memcmp(field_, kStringClassSlashes, kStringClassNameSize) == 0) {
        string_name_known_ = true;
        string_name_id_ = pending_string_id_;
      }
      return NextRecord();
    case Step::kLoadClass:
      if (string_name_known_ && ReadId(4 + id_size_ + 4) == string_name_id_) {
        string_class_known_ = true;
        string_class_id_ = ReadId(4);
      }
      return Bulk(record_left_, BulkMode::kPass, After::kNextRecord);
    case Step::kSubTag:
      return CompleteSubTag();
    case Step::kSubHead:
      return CompleteSubHead();
    case Step::kPoolEntry:
    case Step::kStaticField: {
      size_t value = TypeSize(field_[step_ == Step::kPoolEntry ? 2 : id_size_]);
      if (value == 0) return Fail("a class field of an unknown type");
      --parts_left_;
      return Bulk(value, BulkMode::kPass, After::kNextClassPart);
    }
    case Step::kStaticCount:
      parts_left_ = ReadU2(0);
      class_part_ = 1;
      return NextClassDumpPart();
    case Step::kFieldCount:
      return Bulk(static_cast<uint64_t>(ReadU2(0)) * (id_size_ + 1), BulkMode::kPass,
                  After::kNextSubRecord);
    case Step::kBulk:
      break;
  }
  return Fail("internal: no field to complete");
}

bool HprofTrimmer::CompleteRecordHead() {
  uint8_t tag = field_[0];
  in_record_ = true;
  record_left_ = ReadU4(5);
  switch (tag) {
    case kTagString:
      return Expect(id_size_, Step::kStringId);
    case kTagLoadClass:
      return Expect(8 + 2 * id_size_, Step::kLoadClass);
    case kTagHeapDump:
    case kTagHeapDumpSegment:
      return NextInSegment();
    default:
      if (!KnownRecordTag(tag)) ++stats_.unknown_records;
      return Bulk(record_left_, BulkMode::kPass, After::kNextRecord);
  }
}

bool HprofTrimmer::CompleteSubTag() {
  sub_tag_ = field_[0];
  follows_string_ = after_string_;
  after_string_ = false;
  const size_t id = id_size_;
  size_t head = 0;
  switch (sub_tag_) {
    case 0xFF: case 0x05: case 0x07:                        // unknown, sticky class, monitor used
    case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D:  // Android's roots of one identifier
    case 0x90:                                              // Android's unreachable object
      head = id; break;
    case 0x01: head = 2 * id; break;                        // JNI global
    case 0x02: case 0x03: case 0x08: case 0x8E:             // JNI local, frame, thread, JNI monitor
      head = id + 8; break;
    case 0x04: case 0x06: head = id + 4; break;             // native stack, thread block
    case 0xFE: head = 4 + id; break;                        // Android's heap info: type, name
    case kSubClassDump: head = 7 * id + 10; break;          // through the constant pool's count
    case kSubInstanceDump: case kSubObjectArrayDump: head = 2 * id + 8; break;
    case kSubPrimitiveArrayDump: case kSubPrimitiveArrayNoData: head = id + 9; break;
    default:
      // Its length is unknown: the rest of the segment goes through as it is.
      ++stats_.unknown_sub_records;
      return Bulk(record_left_, BulkMode::kPass, After::kNextRecord);
  }
  return Expect(head, Step::kSubHead);
}

bool HprofTrimmer::CompleteSubHead() {
  const size_t id = id_size_;
  switch (sub_tag_) {
    case kSubClassDump:
      parts_left_ = ReadU2(7 * id + 8);
      class_part_ = 0;
      return NextClassDumpPart();
    case kSubInstanceDump: {
      bool string = string_class_known_ && ReadId(id + 4) == string_class_id_;
      return Bulk(ReadU4(2 * id + 4), string ? BulkMode::kWatchString : BulkMode::kPass,
                  After::kNextSubRecord);
    }
    case kSubObjectArrayDump:
      return Bulk(static_cast<uint64_t>(ReadU4(id + 4)) * id, BulkMode::kPass, After::kNextSubRecord);
    case kSubPrimitiveArrayDump:
    case kSubPrimitiveArrayNoData: {
      uint8_t type = field_[id + 8];
      size_t element = TypeSize(type);
      if (element == 0 || type == kTypeObject) return Fail("a primitive array of an unknown type");
      if (sub_tag_ == kSubPrimitiveArrayNoData) return NextInSegment();
      uint64_t bytes = static_cast<uint64_t>(ReadU4(id + 4)) * element;
      if (bytes > 0) ++stats_.primitive_arrays;
      bool value = follows_string_ && (type == kTypeByte || type == kTypeChar) && StringDataHoldsId();
      return Bulk(bytes, value ? BulkMode::kKeepString : BulkMode::kZero, After::kNextSubRecord);
    }
    default:
      return NextInSegment();
  }
}

// Whether the String instance's data just before holds the identifier at the start of field_.
bool HprofTrimmer::StringDataHoldsId() const {
  for (size_t at = 0; at + id_size_ <= string_data_size_; ++at)
    if (memcmp(string_data_ + at, field_, id_size_) == 0) return true;
  return false;
}

}  // namespace tarvo::leak_monitor
