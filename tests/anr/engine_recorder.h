// Records the ANR library's requests to the hook engine. The test program exports its own
// vorlap_grouped_register and vorlap_refresh, which the loader binds the library's calls to
// (the executable comes first in the global lookup scope); each call is noted and, when
// forwarding is on, passed on to the engine library.
#pragma once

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
};

std::vector<EngineCall> engine_calls();
size_t engine_call_count();
// Passes later calls on to the engine found at `engine_path` (loaded by then).
void forward_engine_calls(const std::string& engine_path);

}  // namespace anr_test
