/*
 * Turns captured log output into short strings that can be compared, and loads fixture libraries
 * for the heap-dump tests. CheckReports picks out the CHECK lines and rewrites the well-formed
 * ones. Preload records a test failure but still returns the null handle, so the calling test
 * carries on.
 */
#include "hprof_test_util.h"

#include <ctype.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvo::testing {

std::vector<std::string> CheckReports(const std::string& captured, int pid) {
  std::vector<std::string> reports;
  const std::string marker = "CHECK failed at ";
  for (const std::string& line : split_lines(captured)) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    // "E/<tag>(<pid>): CHECK failed at <file> (line: <n>) - <<operation>>: <rest>"
    size_t open = line.find('(');
    std::string tag = line.substr(2, open - 2);
    std::string expected_prefix =
        "E/" + tag + "(" + std::to_string(pid ? pid : getpid()) + "): " + marker;
    size_t file_end = line.find(" (line: ", at);
    size_t number_end = file_end == std::string::npos ? std::string::npos : line.find(") - <", file_end);
    // The text " (line: " has 8 characters, so at least one character must stand before ") - <",
    // and the loop accepts digits only. With file_end at npos the additions wrap, but shaped is
    // already false and stops the loop.
    bool shaped = line.rfind(expected_prefix, 0) == 0 && number_end != std::string::npos &&
                  number_end > file_end + 8;
    for (size_t i = file_end + 8; shaped && i < number_end; i++) shaped = isdigit(line[i]);
    size_t op_end = shaped ? line.find(">: ", number_end) : std::string::npos;
    if (!shaped || op_end == std::string::npos) {
      reports.push_back(line);
      continue;
    }
    std::string file = line.substr(at + marker.size(), file_end - at - marker.size());
    std::string operation = line.substr(number_end + 5, op_end - number_end - 5);
    reports.push_back(tag + " " + file + " " + operation + ": " + line.substr(op_end + 3));
  }
  return reports;
}

void* Preload(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  EXPECT_NE(handle, nullptr) << path << ": " << dlerror();
  return handle;
}

}  // namespace tarvo::testing
