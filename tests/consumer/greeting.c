/*
 * Exports one function that returns the calling process's ID.
 */
#include <unistd.h>

__attribute__((visibility("default"))) int greeting_pid(void) { return (int)getpid(); }
