// The heap dump's one failure message: a CHECK line on the platform log naming the source
// position, the operation, the tested expression and the current errno text.
#pragma once

namespace tarvo::leak_monitor {

// Writes "CHECK failed at <file> (line: <line>) - <<operation>>: <expression>: <errno text>"
// at error priority under `tag`. Never ends the process.
void ReportCheckFailure(const char* tag, const char* file, int line, const char* operation,
                        const char* expression);

}  // namespace tarvo::leak_monitor

// True when `expr` holds; otherwise writes the CHECK line for it and gives false, so that the
// caller returns its own failure value: `if (!HPROF_CHECK(kTag, "Suspend", init_done_)) return false;`
#define HPROF_CHECK(tag, operation, expr)                                                  \
  (static_cast<bool>(expr) ||                                                              \
   (::tarvo::leak_monitor::ReportCheckFailure(tag, __FILE__, __LINE__, operation, #expr), \
    false))
