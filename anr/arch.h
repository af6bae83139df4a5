// Architecture facts used by SIGQUIT interception, kept in one place.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>

namespace ApmAnr::Arch {

// tgkill is issued through syscall() because older C libraries lack a wrapper.
#if defined(__aarch64__)
static_assert(__NR_tgkill == 131, "AArch64 tgkill");
#elif defined(__x86_64__)
static_assert(__NR_tgkill == 234, "x86_64 tgkill");
#else
#error "ANR capture is built for arm64-v8a and x86_64 only"
#endif
inline constexpr long kTgkillSyscall = __NR_tgkill;

// Byte offsets of the sender's process id in the signal information record: 64-bit
// layout, and the 32-bit layout that a 32-bit sender's kernel path may leave behind.
// Both are tested, so a record of either shape is understood.
inline constexpr size_t kSenderPidOffset64 = 16;
inline constexpr size_t kSenderPidOffset32 = 12;
static_assert(sizeof(void*) == 8, "64-bit targets only");

}  // namespace ApmAnr::Arch
