#!/usr/bin/env bash
# Regenerates the checked-in seed corpora under fuzz/corpus/ from the test fixtures' sources
# and two small real Android libraries (Debian's host builds). Run by hand when a parser
# learns a new format; scripts/fuzz only reads the result.
#   fuzz/seeds/make-seeds.sh [build/fuzz]   (the fuzz build holds the library semi_dlfcn loads)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzz_build=${1:-$root/build/fuzz}
corpus=$root/fuzz/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hook_src=$root/tests/hook/fixtures
android=/usr/lib/x86_64-linux-gnu/android
small_pages=(-Wl,-z,max-page-size=4096 -Wl,-z,noseparate-code)

rm -rf "$corpus" && mkdir -p "$corpus"/{hook_image,packed_relocs,maps_lines,semi_dlfcn,hprof_elf,hprof_debugdata,anr_support}

# lib <name> <source> <gcc|lld> [flags...]: a fixture library, stripped of debug sections.
lib() {
  local name=$1 source=$2 linker=$3; shift 3
  local cc=(gcc "${small_pages[@]}")
  [ "$linker" = lld ] && cc=(clang -fuse-ld=lld "${small_pages[@]}")
  "${cc[@]}" -shared -fPIC -O2 -o "$work/$name" "$source" "$@"
  strip --strip-debug "$work/$name"
}
lib gnu.so "$hook_src/caller.c" gcc -Wl,--hash-style=gnu
lib sysv.so "$hook_src/caller.c" gcc -Wl,--hash-style=sysv -Wl,-z,now
lib both_lld.so "$hook_src/caller.c" lld -Wl,--hash-style=both
lib packed.so "$hook_src/caller.c" lld -nostdlib -DVLFX_NO_GOT -Wl,--pack-dyn-relocs=android -Wl,--hash-style=gnu
lib packed_sysv.so "$hook_src/caller.c" lld -nostdlib -DVLFX_NO_GOT -Wl,--pack-dyn-relocs=android -Wl,--hash-style=sysv
lib exporter.so "$hook_src/exporter.c" gcc -Wl,--hash-style=gnu
lib symbols.so "$hook_src/symbols.c" gcc
for f in gnu sysv both_lld packed packed_sysv exporter; do cp "$work/$f.so" "$corpus/hook_image/$f"; done
cp "$android/libsigchain.so.0" "$corpus/hook_image/android_libsigchain"
cp "$android/libdexfile_support.so.0" "$corpus/hook_image/android_libdexfile_support"

# Packed streams after their signature; byte 0 picks RELA (1) or REL (0).
for f in packed packed_sysv; do
  llvm-objcopy --dump-section .rela.dyn="$work/$f.aps2" "$work/$f.so"
  { printf '\001'; tail -c +5 "$work/$f.aps2"; } >"$corpus/packed_relocs/${f}_rela"
  { printf '\000'; tail -c +5 "$work/$f.aps2"; } >"$corpus/packed_relocs/${f}_rel"
done
# Two groups: offsets by delta with one info, then one relocation per entry with addends.
printf '\001\003\200\001\002\003\010\007\002\011\010\007\001\010\007\001' >"$corpus/packed_relocs/two_groups"

# Map lines as the kernel writes them; byte 0 picks the hook cache (0) or the heap dump's parser (1).
maps="$work/maps"
cat >"$maps" <<'MAPS'
5583a1e00000-5583a1e02000 r--p 00000000 fd:01 1311234                    /system/bin/app_process64
5583a1e02000-5583a1e06000 r-xp 00002000 fd:01 1311234                    /system/bin/app_process64
7f3c2a000000-7f3c2a021000 rw-p 00000000 00:00 0
7f3c2b400000-7f3c2b5a0000 r--p 00000000 fd:01 2621456                    /apex/com.android.art/lib64/libart.so
7f3c2b5a0000-7f3c2bb00000 r-xp 001a0000 fd:01 2621456                    /apex/com.android.art/lib64/libart.so
7f3c2bb00000-7f3c2bb20000 r--p 00700000 fd:01 2621456                    /apex/com.android.art/lib64/libart.so
7f3c2bb20000-7f3c2bb24000 rw-p 00720000 fd:01 2621456                    /apex/com.android.art/lib64/libart.so
7f3c2c000000-7f3c2c001000 r-xp 00000000 00:00 0                          [vdso]
7f3c2d000000-7f3c2d400000 rw-s 00000000 00:05 4096                       /dev/ashmem/dalvik-main space (region space) (deleted)
7ffd1c7e0000-7ffd1c801000 rw-p 00000000 00:00 0                          [stack]
MAPS
{ printf '\000'; cat "$maps"; } >"$corpus/maps_lines/hook_cache"
{ printf '\001'; cat "$maps"; } >"$corpus/maps_lines/heap_dump_lines"
# The walk of older platforms, one line at a time; the target puts a start address in front.
printf '\003\003-7f3c2b5a0000 r--p 00000000 fd:01 2621456                    /apex/com.android.art/lib64/libart.so\n' \
  >"$corpus/maps_lines/legacy_library_line"
printf '\003\004-7f3c2b5a0000 r-xp 00000000 00:00 0                          [vdso]\n' >"$corpus/maps_lines/legacy_vdso_line"
# The load-bias reader over a library's first bytes (header and program headers).
{ printf '\002\000'; head -c 1024 "$work/gnu.so"; } >"$corpus/maps_lines/load_bias_header"
{ printf '\002\001'; head -c 1024 "$work/both_lld.so"; } >"$corpus/maps_lines/load_bias_header_lld"

# The library semi_dlfcn keeps loaded, and variants of its file.
loaded=$fuzz_build/libtarvo_fuzz_loaded.so
[ -f "$loaded" ] || { echo "build the fuzz targets first (scripts/fuzz --build-only)" >&2; exit 1; }
cp "$loaded" "$corpus/semi_dlfcn/loaded"
strip --strip-all "$loaded" -o "$corpus/semi_dlfcn/loaded_stripped"

# MiniDebugInfo: the symbols the dynamic table lacks, XZ-compressed into .gnu_debugdata.
gcc -shared -fPIC -O2 "${small_pages[@]}" -o "$work/debug_input.so" "$hook_src/symbols.c"
nm "$work/debug_input.so" --format=posix --defined-only | awk '$2 ~ /^[Tt]$/ {print $1}' | sort -u >"$work/keep"
objcopy --only-keep-debug "$work/debug_input.so" "$work/debug"
objcopy -S --remove-section .gdb_index --remove-section .comment --keep-symbols="$work/keep" "$work/debug" "$work/mini"
xz --keep --threads=1 -c "$work/mini" >"$work/mini.xz"
strip --strip-all -R .comment "$work/debug_input.so" -o "$work/stripped.so"
objcopy --add-section .gnu_debugdata="$work/mini.xz" "$work/stripped.so" "$work/minidebuginfo.so"
cp "$work/minidebuginfo.so" "$corpus/hprof_elf/minidebuginfo"
# The resolver reads a file only when it is the loaded image (build ID, else program headers):
# variants of the loaded library's own file pass, and mutations of them mostly do too.
cp "$loaded" "$corpus/hprof_elf/loaded"
strip --strip-all "$loaded" -o "$corpus/hprof_elf/loaded_stripped"
nm "$loaded" --format=posix --defined-only | awk '$2 ~ /^[TtDd]$/ {print $1}' | sort -u >"$work/loaded_keep"
objcopy --only-keep-debug "$loaded" "$work/loaded_debug"
objcopy -S --remove-section .comment --keep-symbols="$work/loaded_keep" "$work/loaded_debug" "$work/loaded_mini"
xz --keep --threads=1 -c "$work/loaded_mini" >"$work/loaded_mini.xz"
objcopy --add-section .gnu_debugdata="$work/loaded_mini.xz" "$corpus/hprof_elf/loaded_stripped" \
  "$corpus/hprof_elf/loaded_minidebuginfo"
cp "$work/symbols.so" "$corpus/hprof_elf/full_symtab"
cp "$work/sysv.so" "$corpus/hprof_elf/sysv_hash"
cp "$android/libsigchain.so.0" "$corpus/hprof_elf/android_libsigchain"
cp "$work/mini" "$corpus/hprof_debugdata/minidebuginfo_inner"
cp "$work/symbols.so" "$corpus/hprof_debugdata/full_symtab"

# Support routines: byte 0 picks lines (0), numbers (1), texts (2), UTF-16 (3), time (4).
printf '\000Name:\tSignal Catcher\nState:\tS (sleeping)\nSigBlk:\t0000000000001204\nSigIgn:\t0000000000000000' >"$corpus/anr_support/status_lines"
printf '\001ff1aG12345678901234567890' >"$corpus/anr_support/numbers"
printf '\002\010Signal Catcher' >"$corpus/anr_support/texts"
printf '\003\010a\000b\000\254\040\075\330\000\336\000\334' >"$corpus/anr_support/utf16"
printf '\004\200\372\271\070\000\000\000\000\020\016\000\000\000\000\000\000' >"$corpus/anr_support/time"
du -sh "$corpus"
