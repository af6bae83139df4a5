#!/bin/sh
# make_libart_stubs.sh <libart.so> <multiarch-triplet> <out.c>: Debian's host libart.so is
# bound eagerly but leaves some symbols to libraries that are not installed; this writes a
# C file defining a placeholder for each, so that libart.so loads as a lookup target (none of
# its code that uses them ever runs here).
set -e
lib=$1 triplet=$2 out=$3
defined=$(mktemp) undefined=$(mktemp)
trap 'rm -f "$defined" "$undefined"' EXIT
symbols() { readelf --dyn-syms -W "$1" | awk -v want="$2" 'NF >= 8 && $1 ~ /:$/ {
  und = ($7 == "UND"); if ((want == "und") == und && !(want == "und" && $5 == "WEAK")) { split($8, n, "@"); print n[1] } }'; }
for needed in $(readelf -d "$lib" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
  for dir in "/lib/$triplet" "/usr/lib/$triplet" "$(dirname "$lib")"; do
    if [ -f "$dir/$needed" ]; then symbols "$dir/$needed" def; break; fi
  done
done | sort -u >"$defined"
symbols "$lib" und | sort -u >"$undefined"
comm -23 "$undefined" "$defined" | awk '{ printf "char vl_stub_%d[64] __asm__(\"%s\");\n", NR, $1 }' >"$out"
