/*
 * libvorlap-tarvo: PLT/GOT hooking of loaded libraries.
 *
 * Hook requests name a POSIX basic regular expression over library paths, a symbol, the
 * replacement's address and where to store the previous slot value. Requests are only
 * recorded; a refresh applies them to the loaded libraries whose paths match (see Layers
 * below). Requests of the default group are released by vorlap_clear;
 * numbered groups stay for the life of the process.
 *
 * Every function has C linkage. Results are 0 for success or one of the VL_RESULT_*
 * codes below; protection changes may also pass on the platform's errno value.
 */
#ifndef VORLAP_VORLAP_H
#define VORLAP_VORLAP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VL_RESULT_OK 0
#define VL_RESULT_FAILED 1001           /* engine or worker cannot start; search failed */
#define VL_RESULT_INVALID_ARGUMENT 1002 /* null argument, or a pattern that does not compile */
#define VL_RESULT_OUT_OF_MEMORY 1003
#define VL_RESULT_SYMBOL_NOT_FOUND 1005 /* symbol or library not found */
#define VL_RESULT_BAD_ELF 1007          /* unusable ELF header or dynamic data */
#define VL_RESULT_ELF_NOT_READY 1008    /* image was not set up */
#define VL_RESULT_FAULT 1009            /* SIGSEGV or SIGBUS caught, slot not writable, mapping unknown */
#define VL_RESULT_CHAIN_LOOP 1010       /* a previous variable would close a loop (see Layers) */

/* Logging: nothing is written while enable_log is 0; a message of platform priority P
 * (3 debug .. 6 error) is written when vl_log_priority <= P. */
extern int enable_log;
extern int vl_log_priority;

/* Registry (requests take effect at the next refresh). */
int vorlap_register(const char* path_regex, const char* symbol, void* replacement,
                    void** previous_out);
int vorlap_ignore(const char* path_regex, const char* symbol /* NULL: every symbol */);
int vorlap_grouped_register(int group, const char* path_regex, const char* symbol,
                            void* replacement, void** previous_out);
int vorlap_grouped_ignore(int group, const char* path_regex, const char* symbol);
void vorlap_enable_debug(int flag);
void vorlap_enable_sigsegv_protection(int flag);

/* Layers. Every refresh brings each hooked library up to the registry: a request registered
 * after the library was hooked is applied there at the next refresh, on top of what its
 * slots hold then, and its previous_out receives that value (the original function, or the
 * replacement of the request applied before it). Calling previous therefore always leads
 * down to the original. Within one pass requests are applied in group order (the default
 * group, then numbered groups ascending; registration order within a group); a request
 * registered later goes on top of the layers already applied, whatever its group. A request
 * is applied at most once to a slot, and not at all where its replacement is in the slot's
 * chain already (a second copy would call itself).
 * - A request's previous_out is one variable: when it is applied to several libraries it
 *   holds what one of them gave it. So that no chain loops across libraries, every library
 *   stacks one symbol's requests in one order: a request whose variable already has layers
 *   elsewhere takes its place in that order (below layers that are above it there, re-linking
 *   the one above), not the top. A variable with no layer anywhere goes on top.
 * - A variable given to a request for another symbol than a live request that has it is
 *   refused at registration (VL_RESULT_CHAIN_LOOP). Two replacements for one symbol may share
 *   a variable (to swap one for the other), but never in one library at once: a pass leaves
 *   the later one out of such a library, and vorlap_refresh(0) then returns
 *   VL_RESULT_CHAIN_LOOP; the layer is applied by the pass after the other is withdrawn.
 * - A pass takes a slot's value as previous only when it points into code of a loaded image:
 *   a library another thread is still loading (glibc lists it before relocating it) is left
 *   for a later pass, and so is a slot that holds no function yet.
 *
 * vorlap_unregister and vorlap_grouped_unregister withdraw the latest request registered
 * with the same pattern text, symbol and replacement: 0, VL_RESULT_INVALID_ARGUMENT for a
 * null argument, VL_RESULT_SYMBOL_NOT_FOUND when none matches (a grouped withdrawal never
 * creates its group). The withdrawal is undone at the next refresh, not at once: where the
 * request is the top layer its slots get back what they held before it; where a request
 * lies on top of it, that request's previous_out is re-linked past it (also where that
 * variable was last written in a library unloaded since). Once every request for a slot is
 * withdrawn the slot holds the original again. Until that refresh has returned, keep the
 * withdrawn replacement callable. */
int vorlap_unregister(const char* path_regex, const char* symbol, void* replacement);
int vorlap_grouped_unregister(int group, const char* path_regex, const char* symbol, void* replacement);

/* Automatic refresh (off by default). vorlap_set_auto_refresh(1) hooks the loader's entry
 * points (dlopen and android_dlopen_ext on Android, dlopen and dlmopen with glibc) in the
 * imports of every loaded library but this one, libraries loaded later included, and runs a
 * pass at once; from then on a library loaded through them is hooked before the load
 * returns to its caller, by a pass on the loading thread, with no vorlap_refresh call.
 * - The loader sees the original caller's address on Android 8 and later (the namespace
 *   follows the caller). With glibc, and on older Android, the load is made from this
 *   library's entry: search paths and $ORIGIN are this library's.
 * - A load from inside a pass (from a replacement or a constructor the pass ran) makes the
 *   running pass go round once more; a load made by a constructor of a library that an
 *   outer hooked load is bringing in is covered by the outer load's pass.
 * - A thread that holds a block gets the worker's pass instead, after the block ends; so
 *   does a load on Android while another thread's pass runs (that pass may be waiting for
 *   the loader's lock the loading thread holds). A load otherwise waits for a running pass.
 * - vorlap_set_auto_refresh(0) stops it at once for new loads; the loader hooks are taken
 *   out by the pass it runs. A clear leaves automatic refresh as it is (the next load then
 *   starts the engine again).
 * Each library's loads go on to what that library's own slot held below the engine's layer.
 * Results: those of the pass (vorlap_refresh), or VL_RESULT_OUT_OF_MEMORY. */
int vorlap_set_auto_refresh(int on);

/* Engine.
 *
 * vorlap_refresh(0) runs one pass on the calling thread; vorlap_refresh(1) asks the worker
 * thread for one and returns at once. Results: 0, VL_RESULT_FAILED when the engine or its
 * worker cannot start, VL_RESULT_CHAIN_LOOP (see Layers), and for vorlap_refresh(0) on a
 * thread that holds a block EDEADLK
 * (the platform's errno value), at once and without a pass: the pass would wait for that
 * thread's own block.
 *
 * Blocking: vorlap_block_refresh() and vorlap_unblock_refresh() nest per thread; while any
 * thread holds a block no pass runs (a running pass finishes first). Block returns 0 (or a
 * lock error, the depth unchanged), and -1 before the first refresh; unblock returns the
 * remaining depth, 0 when the outermost block ended, -1 when the thread holds none.
 *
 * vorlap_clear() stops the worker, puts back the signal actions the engine replaced (only
 * where the engine's are still the ones in force) and releases the default group's requests;
 * the next pass takes their layers out (as for a withdrawal) and applies the numbered groups
 * again where their layers are missing. It ends the calling thread's own block, whatever
 * its depth, instead of waiting for a pass that waits for it; that thread's next unblock
 * then returns -1. Blocks of other threads survive a clear with their depths (clear waits
 * for a worker pass they hold off), and their unblocks release them as usual.
 *
 * With fault protection on (the default), a SIGSEGV or SIGBUS inside the engine's parsing and
 * slot writing, on any thread, fails that library or call with VL_RESULT_FAULT instead of
 * ending the process; vorlap_elf_open and vorlap_got_hook_symbol are protected even before
 * the first refresh. The engine's actions run on the alternate signal stack, and hand any
 * other fault on to the action they replaced. Once it has written a slot or installed an
 * action the engine stays loaded for the life of the process (a dlclose does not unload it). */
int vorlap_refresh(int async);
void vorlap_clear(void);
int vorlap_block_refresh(void);
int vorlap_unblock_refresh(void);
void* vorlap_elf_open(const char* path_suffix);
int vorlap_got_hook_symbol(void* handle, const char* symbol, void* replacement,
                           void** previous_out);
void vorlap_elf_close(void* handle);

/* Rewrites `symbol` in the dynamic symbol table of the loaded library whose path ends with
 * `/lib_name` (or `lib_name` when absolute); previous_out receives the old st_value. */
int vorlap_export_symtable_hook(const char* lib_name, const char* symbol, void* replacement,
                                void** previous_out);

/* The same operations under their module names. */
int vl_core_register(const char* path_regex, const char* symbol, void* replacement,
                     void** previous_out);
int vl_core_ignore(const char* path_regex, const char* symbol);
int vl_core_grouped_register(int group, const char* path_regex, const char* symbol,
                             void* replacement, void** previous_out);
int vl_core_grouped_ignore(int group, const char* path_regex, const char* symbol);
int vl_core_unregister(const char* path_regex, const char* symbol, void* replacement);
int vl_core_grouped_unregister(int group, const char* path_regex, const char* symbol, void* replacement);
void vl_core_enable_debug(int flag);
void vl_core_enable_sigsegv_protection(int flag);
int vl_core_refresh(int async);
void vl_core_clear(void);
int vl_core_block_refresh(void);
int vl_core_unblock_refresh(void);
void* vl_core_elf_open(const char* path_suffix);
int vl_core_got_hook_symbol(void* handle, const char* symbol, void* replacement,
                            void** previous_out);
void vl_core_elf_close(void* handle);

/* Version 1.1.12. */
int vl_version(void); /* 65804 */
const char* vl_version_str(void);
const char* vl_version_str_full(void);

#ifdef __cplusplus
}
#endif

#endif
