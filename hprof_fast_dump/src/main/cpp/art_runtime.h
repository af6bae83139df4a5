// Facts about the Android runtime (libart.so) that the strategies rely on: the values of its
// enumerations that a heap dump passes, and where a thread finds its runtime thread object.
#pragma once

namespace tarvo::leak_monitor {

// Mirrors of the runtime's art::gc::GcCause and art::gc::CollectorType; a heap dump uses
// only the hprof value of each.
enum GcCause : int { kGcCauseHprof = 15 };
enum CollectorType : int { kCollectorTypeHprof = 15 };

// The runtime keeps the calling thread's art::Thread* in the thread-pointer slot that the
// platform's C library reserves for it (bionic's TLS_SLOT_ART_THREAD_SELF, slot 7 on both
// 64-bit architectures). On AArch64 the slots start at TPIDR_EL0; on x86_64 bionic lays
// them out from the %fs base, so slot 7 is the word at %fs:56.
inline void* CurrentArtThread() {
  constexpr int kArtThreadSelfSlot = 7;
#if defined(__aarch64__)
  void** slots;
  __asm__("mrs %0, tpidr_el0" : "=r"(slots));
  return slots[kArtThreadSelfSlot];
#elif defined(__x86_64__)
  void* thread;
  __asm__("mov %%fs:%c1, %0" : "=r"(thread) : "i"(kArtThreadSelfSlot * sizeof(void*)));
  return thread;
#else
#error "the heap dump is built for arm64-v8a and x86_64"
#endif
}

}  // namespace tarvo::leak_monitor
