#!/usr/bin/env bash
# Regenerates fuzz/corpus/hprof_trimmer: streams built like the runtime's by the tests' own
# builder (tests/hprof/hprof_stream.cc), each behind a byte that picks the piece size, and,
# given a plain dump of the runtime host (tests/art), its first 24 KiB.
#
#   fuzz/seeds/make-hprof-trimmer-seeds.sh [plain.hprof]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$root/fuzz/corpus/hprof_trimmer
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat > "$work/gen.cc" <<'CC'
#include <stdio.h>
#include "hprof_stream.h"
using tarvo::testing::HprofStream;
static void save(const char* dir, const char* name, unsigned char piece, const std::vector<uint8_t>& bytes) {
  std::string path = std::string(dir) + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  fputc(piece, f);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}
int main(int, char** argv) {
  save(argv[1], "typical-id4", 0, tarvo::testing::TypicalStream(4).bytes);
  save(argv[1], "typical-id8", 3, tarvo::testing::TypicalStream(8).bytes);
  HprofStream s;
  s.String(1, "java/lang/String").LoadClass(1, 0x50, 1).Record(0x77, {1, 2, 3})
      .BeginSegment().StringWithValue(0x70, 0x50, 0x78, "kept").Raw({0x42, 9, 9}).EndSegment().HeapDumpEnd();
  save(argv[1], "unknown-records", 1, s.bytes);
  return 0;
}
CC
g++ -std=c++17 -O1 -I"$root/tests/hprof" "$work/gen.cc" "$root/tests/hprof/hprof_stream.cc" -o "$work/gen"
mkdir -p "$out"
"$work/gen" "$out"
if [ $# -gt 0 ]; then
  { printf '\x07'; head -c 24576 "$1"; } > "$out/runtime-dump-start"
fi
ls -l "$out"
