// Runs a sequence of steps against the engine in this process, each step on the executor
// thread it names, and checks the invariants after each step against the model.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model.h"

namespace hook_model {

struct Script {
  int level = 30;  // platform level: 30 uses the loader's counters, below walks every library
                   // (19: the memory-map walk of older platforms)
  // A second copy of the engine in the process, with automatic refresh on and a pass of its
  // own before each refresh: both hook the loader's entry points in every library.
  bool second_engine = false;
  std::vector<Step> steps;
};

std::string format(const Script& script);
bool parse(const std::string& text, Script* script);

// Runs the script; `progress(i)` is called before step i. Returns the first fault found
// (empty when every check held). The engine must not have been used in this process.
std::string run_script(const Script& script, const std::function<void(size_t)>& progress);

}  // namespace hook_model
