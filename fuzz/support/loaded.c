/* The library the file-parsing targets keep loaded while its file on disk is replaced by
 * each input: exported functions and data with a dynamic and a full symbol table. */
int tarvo_fuzz_counter = 1;
const char tarvo_fuzz_label[] = "tarvo";

int tarvo_fuzz_add(int a, int b) { return a + b + tarvo_fuzz_counter; }
static int tarvo_fuzz_local(int a) { return a * 3; }
int tarvo_fuzz_call(int a) { return tarvo_fuzz_local(a) + tarvo_fuzz_label[0]; }
