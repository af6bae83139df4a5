// ART gives its thread-pool workers 64 KiB stacks of its own, below glibc-aarch64's least
// stack size (128 KiB), where pthread_attr_setstack refuses them and the runtime aborts. This
// program's definition comes before the C library's for libart.so: a stack below the least
// size is replaced by a mapping of 256 KiB, kept for the life of the process (the runtime
// creates few such threads). Where the size is accepted, nothing changes.
#include <dlfcn.h>
#include <limits.h>
#include <pthread.h>
#include <sys/mman.h>

extern "C" __attribute__((visibility("default"))) int pthread_attr_setstack(pthread_attr_t* attr, void* stack,
                                                                            size_t size) {
  using SetStack = int (*)(pthread_attr_t*, void*, size_t);
  static SetStack real = reinterpret_cast<SetStack>(dlsym(RTLD_NEXT, "pthread_attr_setstack"));
  if (real == nullptr) return 38;  // ENOSYS
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) {
    constexpr size_t kReplacement = 256 * 1024;
    void* own = mmap(nullptr, kReplacement, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (own == MAP_FAILED) return 12;  // ENOMEM
    return real(attr, own, kReplacement);
  }
  return real(attr, stack, size);
}
