// The one bounds test that guards every read of a table from a file image or from memory.
#pragma once

#include <stdint.h>

namespace tarvo::linker {

// Whether [offset, offset + count * element_size) lies inside [0, limit) without any of the
// arithmetic overflowing, and `offset` is a multiple of `alignment` (a power of two).
inline bool RangeFits(uint64_t offset, uint64_t count, uint64_t element_size, uint64_t limit,
                      uint64_t alignment = 1) {
  uint64_t length;
  if (__builtin_mul_overflow(count, element_size, &length)) return false;
  if ((offset & (alignment - 1)) != 0) return false;
  return offset <= limit && length <= limit - offset;
}

// The NUL-terminated text at `offset` of a string table of `size` bytes, or null when the
// offset or the text's end lies outside the table.
inline const char* StringAt(const char* table, uint64_t size, uint64_t offset) {
  if (table == nullptr || offset >= size) return nullptr;
  for (uint64_t i = offset; i < size; i++)
    if (table[i] == '\0') return table + offset;
  return nullptr;
}

}  // namespace tarvo::linker
