// Decoder of Android's packed relocation stream ("APS2" format, signature already skipped):
// signed LEB128 numbers describing groups of relocations that share flags, offsets steps,
// info words or addends.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vorlap::elf {

struct Relocation {
  uint64_t r_offset;
  uint64_t r_info;
  uint64_t r_addend;
};

struct vl_packed_reloc_state {
  const uint8_t* cursor;
  const uint8_t* end;
  uint64_t relocation_count;
  uint64_t group_size;
  uint64_t group_flags;
  uint64_t group_offset_delta;
  uint64_t relocation_index;
  uint64_t group_index;
  Relocation current;
  int uses_rela;
};

class PackedRelocDecoder {
 public:
  // `max_relocations`: what the image can hold (one slot each); a stream that declares more
  // is malformed and yields nothing. Groups repeat offsets and infos without reading bytes,
  // so without that bound a few bytes could claim 2^64 relocations.
  PackedRelocDecoder(const uint8_t* stream, size_t size, bool uses_rela, uint64_t max_relocations);
  // The next relocation, or false at the end of the stream (or where it is cut short or
  // rejected: see rejected_addend()).
  bool next(Relocation* out);
  // A REL stream whose group claimed addends; decoding stopped there.
  bool rejected_addend() const { return rejected_addend_; }

 private:
  bool read_number(uint64_t* value);
  bool start();
  bool start_group();
  bool has_flag(uint64_t flag) const { return (state_.group_flags & flag) != 0; }

  vl_packed_reloc_state state_;
  uint64_t max_relocations_;
  bool started_ = false;
  bool rejected_addend_ = false;
};

}  // namespace vorlap::elf
