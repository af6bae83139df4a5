#!/bin/sh
# make_libs.sh <c-compiler> <source> <out-dir> <count>: links <count> copies of one fixture
# library, each under a name and soname of its own, for benchmarks over many libraries
# (four links at a time).
set -e
cc=$1 src=$2 out=$3 count=$4
mkdir -p "$out"
"$cc" -c -fPIC -O2 -o "$out/caller.o" "$src"
seq 1 "$count" | xargs -P 4 -I '{}' \
  "$cc" -shared -o "$out/libvlbench_{}.so" "$out/caller.o" -Wl,-soname,"libvlbench_{}.so" -Wl,-z,now
touch "$out/stamp"
