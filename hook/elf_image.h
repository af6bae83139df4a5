// Internal view of a loaded library's image, as the slot writer and the refresh engine read
// it: the bounds of its loadable segments, its relocation entries and the slots they name.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

#include "packed_relocs.h"
#include "vorlap/vl_elf.h"

namespace vorlap::elf {

// Bytes from `addr` to the end of the loadable segment that holds it; 0 outside them all.
size_t segment_limit(const vl_elf_image* self, uintptr_t addr);

// Pointer-sized slots from the image's base to the end of its highest loadable segment: no
// valid relocation table rewrites more slots than that.
uint64_t image_slots(const vl_elf_image* self);

// Tables are arrays of naturally aligned records; a misaligned one is malformed (and reading
// it through typed pointers would be undefined).
inline bool is_aligned(uintptr_t addr, size_t alignment) { return addr % alignment == 0; }

// The REL or RELA entry at `entry` (a REL entry has no addend).
Relocation relocation_at(uintptr_t entry, bool rela);

inline uint32_t type_of(const Relocation& reloc) { return static_cast<uint32_t>(ELF64_R_TYPE(reloc.r_info)); }

// What the slot at `slot_addr` holds (read bytewise: it may be unaligned).
void* slot_value(uintptr_t slot_addr);

// Whether symbol `symidx` is a weak import (one that nothing may define).
bool symbol_is_weak_undefined(const vl_elf_image* self, uint32_t symidx);

// Whether the loader has applied the library's relocations: the last one it applies (the end
// of the PLT table, else of the data table) holds its final value. glibc lists a library
// before it relocates it; `is_code` tells whether a value points into a loaded image's code.
bool relocations_applied(const vl_elf_image* self, bool (*is_code)(void* context, uintptr_t value), void* context);

}  // namespace vorlap::elf
