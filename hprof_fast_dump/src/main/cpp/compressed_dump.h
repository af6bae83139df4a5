// The dump child's side of a compressed heap dump. The runtime's writer runs in a process
// forked off the dump child and writes its hprof stream into a pipe; the dump child reads the
// pipe, trims what it reads (HprofTrimmer) when asked to, and compresses it into the file
// (GzipFile). Memory is bounded: one read buffer and the compressor's state.
//
// A stream the trimmer cannot parse (a runtime that writes differently) is dumped again,
// untrimmed, from a new writer: the dump child still holds the heap as it was at the fork.
// An untrimmed stream is followed as well, without changes, to see that it ends between two
// records. The file is removed when no whole dump could be written (the writer died, its
// stream ended inside a record, nothing was written, the file could not be written).
#pragma once

namespace tarvo::leak_monitor {

// Writes the runtime's whole hprof stream into `fd` and returns; `name` names the dump in
// the runtime's messages. Called in the writer process.
using HprofStreamWriter = void (*)(void* context, const char* name, int fd);

enum class CompressedDumpResult { kWritten, kWrittenUntrimmed, kFailed };

// Runs in the dump child: single-threaded, no allocation (the buffers are mappings), every
// step logged under "HprofCompressedDump". `trim` asks for primitive-array contents as zeros.
// Sets SIGCHLD to its default action in the calling process (the dump child's own).
CompressedDumpResult WriteCompressedDump(const char* path, bool trim, HprofStreamWriter writer, void* context);

}  // namespace tarvo::leak_monitor
