#include "hprof_check.h"

#include <android/log.h>
#include <errno.h>
#include <string.h>

namespace tarvo::leak_monitor {
namespace {

// strerror_r comes in two shapes (GNU returns the text, XSI fills the buffer); both are
// reduced to the text here.
[[maybe_unused]] const char* ErrorText(char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* ErrorText(int xsi_result, const char* buffer) {
  return xsi_result == 0 ? buffer : "Unknown error";
}

}  // namespace

void ReportCheckFailure(const char* tag, const char* file, int line, const char* operation,
                        const char* expression) {
  int saved_errno = errno;
  char buffer[256] = {};
  const char* text = ErrorText(strerror_r(saved_errno, buffer, sizeof buffer), buffer);
  __android_log_print(ANDROID_LOG_ERROR, tag, "CHECK failed at %s (line: %d) - <%s>: %s: %s", file,
                      line, operation, expression, text);
  errno = saved_errno;
}

}  // namespace tarvo::leak_monitor
