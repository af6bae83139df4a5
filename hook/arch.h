// Facts of the machine the engine runs on: ELF machine, the relocation types that fill
// import slots, the system calls used for fault-free copies, and the version text.
#pragma once

#include <elf.h>
#include <stdint.h>

namespace vorlap::arch {

#if defined(__aarch64__)
constexpr uint16_t kElfMachine = EM_AARCH64;
constexpr uint32_t kPltSlotType = R_AARCH64_JUMP_SLOT;  // 1026
constexpr uint32_t kGlobDatType = R_AARCH64_GLOB_DAT;   // 1025
constexpr uint32_t kAbsoluteType = R_AARCH64_ABS64;     // 257
constexpr uint32_t kRelativeType = R_AARCH64_RELATIVE;  // 1027
constexpr long kProcessVmReadv = 270;
constexpr long kProcessVmWritev = 271;
constexpr const char kVersionFull[] = "libvorlap 1.1.12 (aarch64)";
#elif defined(__x86_64__)
constexpr uint16_t kElfMachine = EM_X86_64;
constexpr uint32_t kPltSlotType = R_X86_64_JUMP_SLOT;  // 7
constexpr uint32_t kGlobDatType = R_X86_64_GLOB_DAT;   // 6
constexpr uint32_t kAbsoluteType = R_X86_64_64;        // 1
constexpr uint32_t kRelativeType = R_X86_64_RELATIVE;  // 8
constexpr long kProcessVmReadv = 310;
constexpr long kProcessVmWritev = 311;
constexpr const char kVersionFull[] = "libvorlap 1.1.12 (x86_64)";
#else
#error "libvorlap-tarvo supports arm64 and x86_64"
#endif

// Makes [begin, end) coherent between data and instruction caches (a no-op on x86_64,
// clean and invalidate to the point of unification plus barriers on AArch64).
inline void flush_instruction_cache(uintptr_t begin, uintptr_t end) {
  __builtin___clear_cache(reinterpret_cast<char*>(begin), reinterpret_cast<char*>(end));
}

}  // namespace vorlap::arch
