// End file of every shared library (last on the link line). It adds nothing but the mark that
// the library needs no executable stack; the start file holds what a library needs.
__asm__(".section .note.GNU-stack,\"\",%progbits\n.text\n");
