// Helpers shared by the heap-dump tests.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace tarvo::testing {

// The CHECK lines in `captured`, reduced to "<tag> <source> <operation>: <expression>: <errno
// text>" once their exact shape (priority, tag, pid, "CHECK failed at", line number) is
// verified; a line of another shape is kept whole so that a comparison shows it.
std::vector<std::string> CheckReports(const std::string& captured, int pid = 0);

// Loads a fixture library for the rest of the process, as the platform would have it loaded.
void* Preload(const std::string& path);

}  // namespace tarvo::testing
