// The note every Android binary carries: the API level it was built for, read by tools (and by
// the platform's loader on later releases) from the section .note.android.ident.
#pragma once

#ifndef TARVO_ANDROID_API
#error "TARVO_ANDROID_API must give the API level"
#endif

#define TARVO_STR2(x) #x
#define TARVO_STR(x) TARVO_STR2(x)

// namesz 8 ("Android\0"), descsz 4, type 1, then the name and the level.
__asm__(
    "  .section .note.android.ident,\"a\",%note\n"
    "  .balign 4\n"
    "  .type __tarvo_android_ident, %object\n"
    "__tarvo_android_ident:\n"
    "  .long 8\n"
    "  .long 4\n"
    "  .long 1\n"
    "  .ascii \"Android\\0\"\n"
    "  .long " TARVO_STR(TARVO_ANDROID_API) "\n"
    "  .size __tarvo_android_ident, .-__tarvo_android_ident\n"
    "  .text\n");
