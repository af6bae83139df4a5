// Where the stand-in runtime's thread object lives: thread-pointer slot 7, as the platform
// reserves it for the runtime. On x86_64, glibc leaves that word (%fs:56) unused. On AArch64,
// glibc's static TLS starts right after its 16-byte thread control block, so slot 7 falls in
// the executable's own TLS block: this file reserves the words there with the executable's
// first initialised TLS, and must be the first source linked into the test program.
#include "art_thread_slot.h"

#include <stdint.h>

namespace tarvo::testing {
namespace {

alignas(16) __thread uintptr_t g_reserved_thread_slots[8] = {1};

}  // namespace

std::string SetArtThreadSlot(void* thread) {
#if defined(__aarch64__)
  char* tp;
  __asm__("mrs %0, tpidr_el0" : "=r"(tp));
  char* slot = tp + 7 * sizeof(void*);
  auto* begin = reinterpret_cast<char*>(g_reserved_thread_slots);
  if (slot < begin || slot + sizeof(void*) > begin + sizeof g_reserved_thread_slots)
    return "thread-pointer slot 7 is not inside the reserved TLS words; link art_thread_slot.cc first";
  *reinterpret_cast<void**>(slot) = thread;
#elif defined(__x86_64__)
  g_reserved_thread_slots[0] = 0;  // unused on this architecture
  __asm__ volatile("mov %0, %%fs:56" : : "r"(thread) : "memory");
#endif
  return "";
}

}  // namespace tarvo::testing
