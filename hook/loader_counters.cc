/*
 * Holds two readings of the loader's counts: settle stores the one unchanged compares with, while
 * nothing_unloaded_since_last compares with the reading from its own previous call.
 */
#include "loader_counters.h"

namespace vorlap::counters {
namespace {

constexpr size_t kCountersEnd = offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);
Reading g_settled = {};
Reading g_last = {};

}  // namespace

bool records_carry_counters(size_t size) { return size >= kCountersEnd; }
// The size test must come first, because a shorter record may end before dlpi_adds.
bool has_counters(const dl_phdr_info* info, size_t size) { return records_carry_counters(size) && info->dlpi_adds != 0; }

Reading read(const dl_phdr_info* info, uint64_t generation) {
  return {true, info->dlpi_adds, info->dlpi_subs, generation};
}

bool unchanged(const Reading& now) {
  return g_settled.valid && now.adds == g_settled.adds && now.subs == g_settled.subs &&
         now.generation == g_settled.generation;
}

void settle(const Reading& reading, bool left_something) {
  g_settled = reading;
  // The counts stay stored, but unchanged returns false until a later settle leaves valid set.
  if (left_something) g_settled.valid = false;
}

void unsettle() {
  g_settled.valid = false;
  g_last.valid = false;
}

bool nothing_unloaded_since_last(const Reading& now) {
  bool unchanged = g_last.valid && now.subs == g_last.subs;
  g_last = now;
  return unchanged;
}

}  // namespace vorlap::counters
