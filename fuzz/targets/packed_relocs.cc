// The hook engine's decoder of Android packed relocations, REL and RELA, decoding to the end
// as the engine's slot walk does. The first input byte chooses REL (even) or RELA (odd); the
// rest is the stream after its "APS2" signature.
#include <stddef.h>
#include <stdint.h>

#include "packed_relocs.h"

namespace {
// What the engine passes for a 16 MiB image (hook_image's largest): one relocation per slot.
constexpr uint64_t kImageSlots = (uint64_t{16} << 20) / sizeof(void*);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  bool rela = (data[0] & 1) != 0;
  vorlap::elf::PackedRelocDecoder decoder(data + 1, size - 1, rela, kImageSlots);
  vorlap::elf::Relocation relocation;
  volatile uint64_t sink = 0;  // keeps the decoded values live
  while (decoder.next(&relocation)) {
    // A REL stream never carries addends.
    if (!rela && relocation.r_addend != 0) __builtin_trap();
    sink = sink + (relocation.r_offset ^ relocation.r_info);
  }
  if (decoder.rejected_addend() && rela) __builtin_trap();
  return 0;
}
