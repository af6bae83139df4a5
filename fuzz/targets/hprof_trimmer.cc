// The trimmed dump's filter over any stream: the runtime's hprof stream is the one input of
// the dump child that the app does not control. Byte 0 picks the size of the pieces the pipe
// hands over; the rest is the stream. The same stream fed whole, in pieces, and only followed
// (nothing changed) must come out the same way: same bytes, same verdict, same reason at the
// same offset; the filter may only ever set bytes to zero.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hprof_trimmer.h"

using tarvo::leak_monitor::HprofTrimmer;

namespace {

struct Outcome {
  std::vector<uint8_t> bytes;
  bool fed = true, finished = false;
};

Outcome Run(HprofTrimmer& trimmer, const uint8_t* data, size_t size, size_t piece) {
  Outcome out;
  out.bytes.assign(data, data + size);
  for (size_t at = 0; at < size && out.fed; at += piece)
    out.fed = trimmer.Feed(out.bytes.data() + at, size - at < piece ? size - at : piece);
  out.finished = trimmer.Finish();
  return out;
}

bool Same(const HprofTrimmer& a, const HprofTrimmer& b) {
  return a.status() == b.status() && strcmp(a.error(), b.error()) == 0 && a.error_offset() == b.error_offset() &&
         a.stats().primitive_arrays == b.stats().primitive_arrays &&
         a.stats().string_value_bytes == b.stats().string_value_bytes &&
         a.stats().unknown_records == b.stats().unknown_records &&
         a.stats().unknown_sub_records == b.stats().unknown_sub_records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = static_cast<size_t>(data[0]) * 29 + 1;
  const uint8_t* stream = data + 1;
  size_t length = size - 1;
  HprofTrimmer whole, pieces, follower(/*zero=*/false);
  Outcome a = Run(whole, stream, length, length + 1);
  Outcome b = Run(pieces, stream, length, piece);
  Outcome c = Run(follower, stream, length, piece);
  if (a.fed != b.fed || a.finished != b.finished || !Same(whole, pieces) || a.bytes != b.bytes) abort();
  if (c.fed != b.fed || c.finished != b.finished || !Same(follower, pieces)) abort();
  if (length > 0 && memcmp(c.bytes.data(), stream, length) != 0) abort();  // following changes nothing
  for (size_t i = 0; i < length; ++i)
    if (a.bytes[i] != stream[i] && a.bytes[i] != 0) abort();
  if (a.finished != (whole.status() == HprofTrimmer::Status::kOk)) abort();
  return 0;
}
