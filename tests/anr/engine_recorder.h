// Records the ANR library's requests to the hook engine. The test program exports its own
// vorlap_grouped_register and vorlap_refresh, which the loader binds the library's calls to
// (the executable comes first in the global lookup scope); each call is noted and, when
// forwarding is on, passed on to the engine library.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace anr_test {

struct EngineCall {
  std::string what;  // "register" or "refresh"
  int group = 0;
  std::string pattern;
  std::string symbol;
  void* replacement = nullptr;
  void** previous = nullptr;
  int async = 0;
  pid_t tid = 0;  // the thread that made the call
};

std::vector<EngineCall> engine_calls();
size_t engine_call_count();
// Waits until `count` calls are recorded (false after `timeout_ms`): a pass runs on a thread
// of its own, after the request that started it has returned.
bool wait_for_engine_calls(size_t count, int timeout_ms);
// Passes later calls on to the engine found at `engine_path` (loaded by then).
void forward_engine_calls(const std::string& engine_path);

}  // namespace anr_test
