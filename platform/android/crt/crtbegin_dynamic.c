// Start file of a dynamically linked executable (first on the link line): the entry point
// _start, which hands the initial stack (argument count, arguments, environment, auxiliary
// vector) to the C library's __libc_init together with main and the executable's own init,
// preinit and fini arrays; their first entries are these markers (-1), their last ones
// crtend_android.o's (0). The loader runs the init arrays before _start; __libc_init runs
// the fini array at exit.
#include "android_ident.h"

typedef void (*array_entry)(void);

// The layout __libc_init reads on every release (later releases append fields that only
// static executables use).
typedef struct {
  array_entry* preinit_array;
  array_entry* init_array;
  array_entry* fini_array;
} structors_array_t;

extern int main(int argc, char** argv, char** envp);
extern __attribute__((noreturn)) void __libc_init(void* raw_args, void (*onexit)(void),
                                                  int (*slingshot)(int, char**, char**),
                                                  structors_array_t const* structors);

__attribute__((section(".preinit_array"), used)) static array_entry preinit_array_start = (array_entry)-1;
__attribute__((section(".init_array"), used)) static array_entry init_array_start = (array_entry)-1;
__attribute__((section(".fini_array"), used)) static array_entry fini_array_start = (array_entry)-1;

__attribute__((visibility("hidden"), aligned(sizeof(void*)))) void* __dso_handle = 0;

__attribute__((used, noreturn, visibility("hidden"))) void __tarvo_start_main(void* raw_args) {
  static const structors_array_t structors = {&preinit_array_start, &init_array_start, &fini_array_start};
  __libc_init(raw_args, 0, &main, &structors);
}

// The stack pointer at entry points at the argument count; the call needs a 16-byte aligned stack.
#if defined(__aarch64__)
__asm__(
    "  .text\n"
    "  .globl _start\n"
    "  .type _start, %function\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  b __tarvo_start_main\n"
    "  .size _start, .-_start\n");
#elif defined(__x86_64__)
__asm__(
    "  .text\n"
    "  .globl _start\n"
    "  .type _start, @function\n"
    "_start:\n"
    "  xorl %ebp, %ebp\n"
    "  movq %rsp, %rdi\n"
    "  andq $-16, %rsp\n"
    "  callq __tarvo_start_main\n"
    "  hlt\n"
    "  .size _start, .-_start\n");
#else
#error "no entry point for this architecture"
#endif
