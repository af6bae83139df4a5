#!/bin/sh
# make_libs.sh <c-compiler> <source> <out-dir> <count>: links <count> copies of one fixture
# library, each under a name and soname of its own, for benchmarks over many libraries.
set -e
cc=$1 src=$2 out=$3 count=$4
mkdir -p "$out"
"$cc" -c -fPIC -O2 -o "$out/caller.o" "$src"
i=1
while [ "$i" -le "$count" ]; do
  "$cc" -shared -o "$out/libvlbench_$i.so" "$out/caller.o" -Wl,-soname,"libvlbench_$i.so" -Wl,-z,now
  i=$((i + 1))
done
touch "$out/stamp"
