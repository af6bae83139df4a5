// The filter of a trimmed heap dump. It follows the runtime's hprof stream as the runtime
// writes it (format 1.0.x with Android's heap-dump additions) and zeroes, in place, the
// contents of primitive arrays: every other byte is kept, so the stream's length, its record
// framing, every array's type and length, every class, instance, reference and root stay as
// they are. The values of Strings are kept too: the runtime writes a String's characters as a
// primitive array right after the String's instance record, under an identifier that the
// instance's data holds, and such an array is left alone.
//
// Its state is a few fixed-size fields whatever the dump's size; it allocates nothing and
// makes no system call (it runs in the dump child).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace tarvo::leak_monitor {

struct TrimStats {
  uint64_t bytes = 0;              // stream bytes followed
  uint64_t primitive_arrays = 0;   // primitive-array records with contents
  uint64_t zeroed_bytes = 0;       // their contents set to zero (or that would be, when only following)
  uint64_t string_value_bytes = 0; // String values kept
  uint64_t unknown_records = 0;    // top-level records of a tag the filter does not know, passed through
  uint64_t unknown_sub_records = 0;  // heap-dump sub-records it does not know: the rest of their segment passed through
};

class HprofTrimmer {
 public:
  enum class Status { kOk, kUnparsable, kTruncated };

  // `zero` false: the stream is only followed (its framing checked), nothing is changed.
  explicit HprofTrimmer(bool zero = true) : zero_(zero) {}

  // The next `size` bytes of the stream, changed in place. False once the stream cannot be
  // parsed (status() kUnparsable, error() says why); later calls then change nothing.
  bool Feed(uint8_t* data, size_t size);
  // The stream has ended. True when it ended between two records after a complete header;
  // otherwise the status becomes kTruncated (unless it was already kUnparsable).
  bool Finish();

  Status status() const { return status_; }
  const char* error() const { return error_; }
  // Stream offset of the element the error is about.
  uint64_t error_offset() const { return error_offset_; }
  const TrimStats& stats() const { return stats_; }

 private:
  enum class Step : uint8_t {
    kHeaderText,   // "JAVA PROFILE 1.0.x", one byte at a time up to its NUL
    kHeaderRest,   // identifier size and time stamp
    kRecordHead,   // tag, time, body length
    kStringId,     // STRING: its identifier...
    kStringText,   // ...and a text as long as the String class's name
    kLoadClass,    // LOAD_CLASS: serial, class, stack serial, name
    kSubTag,       // a heap-dump sub-record's tag
    kSubHead,      // its fixed fields
    kPoolEntry,    // CLASS_DUMP: a constant-pool entry's index and type
    kStaticCount,  // CLASS_DUMP: the number of static fields
    kStaticField,  // CLASS_DUMP: a static field's name and type
    kFieldCount,   // CLASS_DUMP: the number of instance fields
    kBulk,         // bytes passed, zeroed or watched (see BulkMode)
  };
  enum class BulkMode : uint8_t { kPass, kZero, kKeepString, kWatchString };
  // Where the parse goes once a bulk range is done.
  enum class After : uint8_t { kNextRecord, kNextSubRecord, kNextClassPart };

  static constexpr size_t kMaxField = 80;       // the longest fixed part: a CLASS_DUMP's head
  static constexpr size_t kStringWatch = 32;    // bytes of a String instance's data looked at
  static constexpr size_t kMaxHeaderText = 31;

  // Completes the fixed field just collected; false when the stream cannot be parsed.
  bool Complete();
  bool CompleteRecordHead();
  bool CompleteSubTag();
  bool CompleteSubHead();
  // Collects the next `size` bytes of the current record as a field for `step`.
  bool Expect(size_t size, Step step);
  // The next `size` bytes of the current record, handled by `mode`, then `after`.
  bool Bulk(uint64_t size, BulkMode mode, After after);
  size_t ConsumeBulk(uint8_t* data, size_t size);
  bool FinishBulk();
  // Where the parse goes once a record, a sub-record or a part of one is done.
  bool NextRecord();
  bool NextInSegment();
  bool NextClassDumpPart();
  bool StringDataHoldsId() const;
  bool Fail(const char* why);

  uint64_t ReadId(size_t at) const;
  uint32_t ReadU4(size_t at) const;
  uint16_t ReadU2(size_t at) const;
  size_t TypeSize(uint8_t type) const;

  const bool zero_;
  Status status_ = Status::kOk;
  const char* error_ = "";
  uint64_t error_offset_ = 0;
  TrimStats stats_;

  Step step_ = Step::kHeaderText;
  uint8_t field_[kMaxField] = {};
  size_t need_ = 1, have_ = 0;
  uint64_t field_offset_ = 0;  // stream offset of the field being collected
  uint64_t record_left_ = 0;   // bytes of the current record's body not yet consumed
  bool in_record_ = false;

  BulkMode bulk_mode_ = BulkMode::kPass;
  uint64_t bulk_left_ = 0;
  After after_bulk_ = After::kNextRecord;

  char header_[kMaxHeaderText] = {};
  size_t header_length_ = 0;
  size_t id_size_ = 0;
  uint8_t sub_tag_ = 0;
  uint32_t parts_left_ = 0;  // CLASS_DUMP: entries left in the current table
  int class_part_ = 0;       // CLASS_DUMP: 0 pool, 1 statics, 2 instance fields

  // The String class, once its name and LOAD_CLASS record have gone by.
  bool string_name_known_ = false, string_class_known_ = false;
  uint64_t string_name_id_ = 0, string_class_id_ = 0, pending_string_id_ = 0;
  // The data of the String instance record just before the current sub-record, if it was one.
  bool after_string_ = false, follows_string_ = false;
  uint8_t string_data_[kStringWatch] = {};
  size_t string_data_size_ = 0;
};

}  // namespace tarvo::leak_monitor
