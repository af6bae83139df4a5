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

// Whether `size` bytes at `table` form a string table: one that ends with a NUL, so that
// every text in it ends inside it. A table that does not is no string table (the ELF rule).
inline bool IsStringTable(const char* table, uint64_t size) {
  return table != nullptr && size != 0 && table[size - 1] == '\0';
}

// The text at `offset` of a string table of `size` bytes, or null when the offset lies outside
// it or the table does not end with a NUL. Constant time: no scan for the text's end, which
// the table's final NUL bounds.
inline const char* StringAt(const char* table, uint64_t size, uint64_t offset) {
  if (!IsStringTable(table, size) || offset >= size) return nullptr;
  return table + offset;
}

}  // namespace tarvo::linker
