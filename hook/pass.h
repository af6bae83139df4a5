// Refresh passes: one walk of the loaded libraries that admits those requests apply to and
// brings each one's layers up to the registry. Passes never overlap (vl_pass_lock) and hold
// the reading side of vl_block_gate.
#pragma once

#include <stdint.h>

namespace vorlap::pass {

// One pass under vl_pass_lock and the reading side of vl_block_gate, with more rounds while
// loads made inside it ask for them. 0, VL_RESULT_CHAIN_LOOP when the last round left a
// layer out (its previous variable would have closed a loop), or the error of a lock that
// could not be taken (without waiting for vl_pass_lock when `wait` is false: EBUSY).
int run(bool wait = true);

// Whether this thread runs a pass now; a load from inside it asks for one more round.
bool running_here();
void go_round_again();

// For a clear (under vl_pass_lock): forget the rejected paths and the settled counters, so
// that the next pass visits every library. The library records and their layers stay.
void forget_decisions();

// This library's load address: its own imports never get the engine's requests.
uintptr_t own_load_bias();

}  // namespace vorlap::pass
