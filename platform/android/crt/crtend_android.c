// End file of a dynamically linked executable (last on the link line): the terminating null
// entries of the init, preinit and fini arrays that crtbegin_dynamic.o opens.
typedef void (*array_entry)(void);

__attribute__((section(".preinit_array"), used)) static array_entry preinit_array_end = 0;
__attribute__((section(".init_array"), used)) static array_entry init_array_end = 0;
__attribute__((section(".fini_array"), used)) static array_entry fini_array_end = 0;

__asm__(".section .note.GNU-stack,\"\",%progbits\n.text\n");
