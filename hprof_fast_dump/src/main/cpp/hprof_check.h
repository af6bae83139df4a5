// The heap dump's one failure message: a CHECK line on the platform log naming the source
// position, the operation, the tested expression and the current errno text.
#pragma once

namespace tarvo::leak_monitor {

// Writes "CHECK failed at <file> (line: <line>) - <<operation>>: <expression>: <errno text>"
// at error priority under `tag`. Never ends the process.
void ReportCheckFailure(const char* tag, const char* file, int line, const char* operation,
                        const char* expression);

using SymbolLookup = void* (*)(void* handle, const char* symbol);

template <typename T>
void ResolveInto(SymbolLookup lookup, void* handle, const char* symbol, T* field) {
  *field = reinterpret_cast<T>(lookup(handle, symbol));
}

}  // namespace tarvo::leak_monitor

// True when `expr` holds; otherwise writes the CHECK line for it and gives false, so that the
// caller returns its own failure value: `if (!HPROF_CHECK(kTag, "Suspend", init_done_)) return false;`
#define HPROF_CHECK(tag, operation, expr)                                                  \
  (static_cast<bool>(expr) ||                                                              \
   (::tarvo::leak_monitor::ReportCheckFailure(tag, __FILE__, __LINE__, operation, #expr), \
    false))

// Stores the address `lookup` gives for `symbol` in `field`; a null one is reported by a CHECK
// line of "Initialize" under the field's name, and the expression gives false.
#define HPROF_RESOLVE(lookup, handle, symbol, field) \
  (::tarvo::leak_monitor::ResolveInto(lookup, handle, symbol, &field), HPROF_CHECK(kTag, "Initialize", field))
