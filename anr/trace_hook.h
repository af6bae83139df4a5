// Capture of the runtime's stack-trace report: interceptors placed in the import slots of
// the runtime's libraries note the thread that reaches the trace destination and copy the
// first report that thread then writes into the ANR trace file (one write or writev, or several
// from one buffer up to the report's end line). A trace file that cannot be created is logged
// and reported to Java (onAnrTraceFailed) instead of onAnrTraceDumped.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>

#include <string>

#include "support.h"

extern "C" {

APM_ANR_EXPORT extern int (*original_open)(const char* path, int flags, unsigned int mode);
APM_ANR_EXPORT extern int (*original_connect)(int fd, const sockaddr* address, unsigned int length);
APM_ANR_EXPORT extern ssize_t (*original_write)(int fd, const void* buf, unsigned long count);
APM_ANR_EXPORT extern ssize_t (*original_writev)(int fd, const iovec* pieces, int count);

// Requests the interceptors for the running API level; does nothing for a self-sent SIGQUIT.
// Each side is registered with the hook engine once per process; while a side's slot is not
// redirected yet, a pass is run on a thread started for it (with the caller's signal mask;
// it ends with the pass), not waited for.
APM_ANR_EXPORT void hookAnrTraceWrite(bool selfSent);
// Lets the next hookAnrTraceWrite register again; the redirected slots stay.
APM_ANR_EXPORT void unHookAnrTraceWrite();
// "ro.build.version.sdk" as a number; 0 when the property cannot be read.
APM_ANR_EXPORT int getApiLevel();

APM_ANR_EXPORT int my_open(const char* path, int flags, unsigned int mode);
APM_ANR_EXPORT int my_connect(int fd, const sockaddr* address, unsigned int length);
APM_ANR_EXPORT ssize_t my_write(int fd, const void* buf, unsigned long count);
APM_ANR_EXPORT ssize_t my_writev(int fd, const iovec* pieces, int count);

}  // extern "C"

namespace ApmAnr {

inline constexpr int kHookGroup = 18;
inline constexpr char kTraceFilePath[] = "/data/anr/traces.txt";
inline constexpr char kTraceSocketPath[] = "/dev/socket/tombstoned_java_trace";

// Replaces the file at `path` with `content`.
APM_ANR_EXPORT void writeAnr(const std::string& content, const std::string& path);

}  // namespace ApmAnr
