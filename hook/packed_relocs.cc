/*
 * Turns a compact byte stream of relocation groups back into single relocations, one for each
 * successful call of next(). The first call reads the stream's header, a relocation count and a
 * base offset; a group header is read whenever the current group is used up. Offsets and addends
 * are running sums kept in state_.current, so relocations come out in stream order only.
 */
#include "packed_relocs.h"

#include <string.h>

#include "export.h"
#include "log.h"
#include "vorlap/vl_elf.h"

extern "C" {
VL_EXPORT_DATA extern const uint64_t RELOCATION_GROUPED_BY_INFO_FLAG = 1;
VL_EXPORT_DATA extern const uint64_t RELOCATION_GROUPED_BY_OFFSET_DELTA_FLAG = 2;
VL_EXPORT_DATA extern const uint64_t RELOCATION_GROUPED_BY_ADDEND_FLAG = 4;
VL_EXPORT_DATA extern const uint64_t RELOCATION_GROUP_HAS_ADDEND_FLAG = 8;
}

namespace vorlap::elf {

PackedRelocDecoder::PackedRelocDecoder(const uint8_t* stream, size_t size, bool uses_rela,
                                       uint64_t max_relocations)
    : max_relocations_(max_relocations) {
  memset(&state_, 0, sizeof state_);
  state_.cursor = stream;
  state_.end = stream + size;
  state_.uses_rela = uses_rela ? 1 : 0;
}

// Signed LEB128; false when the stream ends before or inside the number.
bool PackedRelocDecoder::read_number(uint64_t* value) {
  uint64_t result = 0;
  unsigned shift = 0;
  uint8_t byte;
  do {
    if (state_.cursor >= state_.end) return false;
    byte = *state_.cursor++;
    // The guard avoids shifts of 64 or more, which are undefined; payload bits beyond that are
    // dropped, though their bytes are still consumed. 0x80 0x01 gives 0 | 1 << 7 = 128.
    if (shift < 64) result |= static_cast<uint64_t>(byte & 0x7f) << shift;
    shift += 7;
  } while ((byte & 0x80) != 0);
  // Bit 0x40 of the last byte is the sign: the single byte 0x7f gives 0x7f, then bits 7 and up are
  // filled, which makes -1.
  if (shift < 64 && (byte & 0x40) != 0) result |= ~uint64_t{0} << shift;
  *value = result;
  return true;
}

bool PackedRelocDecoder::start() {
  started_ = true;
  if (!read_number(&state_.relocation_count)) return false;
  if (state_.relocation_count > max_relocations_) {
    state_.relocation_count = 0;  // malformed: nothing is decoded, now or later
    return false;
  }
  return read_number(&state_.current.r_offset);
}

bool PackedRelocDecoder::start_group() {
  if (!read_number(&state_.group_size) || !read_number(&state_.group_flags)) return false;
  if (has_flag(RELOCATION_GROUPED_BY_OFFSET_DELTA_FLAG) && !read_number(&state_.group_offset_delta))
    return false;
  if (has_flag(RELOCATION_GROUPED_BY_INFO_FLAG) && !read_number(&state_.current.r_info)) return false;
  if (has_flag(RELOCATION_GROUP_HAS_ADDEND_FLAG) && has_flag(RELOCATION_GROUPED_BY_ADDEND_FLAG)) {
    if (!state_.uses_rela) {
      VL_LOGE("unexpected r_addend in android.rel section");
      rejected_addend_ = true;
      return false;
    }
    uint64_t addend;
    if (!read_number(&addend)) return false;
    state_.current.r_addend += addend;
  } else if (!has_flag(RELOCATION_GROUP_HAS_ADDEND_FLAG)) {
    // Restarts the sum, so a later group with addends counts from 0 and not from an older group's
    // value.
    state_.current.r_addend = 0;
  }
  state_.group_index = 0;
  return true;
}

bool PackedRelocDecoder::next(Relocation* out) {
  if (rejected_addend_) return false;
  if (!started_ && !start()) return false;
  if (state_.relocation_index >= state_.relocation_count) return false;
  if (state_.group_index == state_.group_size && !start_group()) return false;

  uint64_t step = state_.group_offset_delta;
  // Without a shared delta each relocation carries its own step. It is added before output: base
  // 0x1000 with step 8 gives 0x1008 first.
  if (!has_flag(RELOCATION_GROUPED_BY_OFFSET_DELTA_FLAG) && !read_number(&step)) return false;
  state_.current.r_offset += step;
  if (!has_flag(RELOCATION_GROUPED_BY_INFO_FLAG) && !read_number(&state_.current.r_info)) return false;
  if (state_.uses_rela && has_flag(RELOCATION_GROUP_HAS_ADDEND_FLAG) &&
      !has_flag(RELOCATION_GROUPED_BY_ADDEND_FLAG)) {
    uint64_t addend;
    if (!read_number(&addend)) return false;
    state_.current.r_addend += addend;
  }
  state_.relocation_index++;
  state_.group_index++;
  *out = state_.current;
  if (!state_.uses_rela) out->r_addend = 0;
  return true;
}

}  // namespace vorlap::elf
