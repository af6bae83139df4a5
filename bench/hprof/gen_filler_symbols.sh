#!/bin/sh
# Writes a C file of top-level assembly with <count> hidden functions under runtime-like
# mangled names and <padding> bytes of read-only data, so that a stand-in runtime gets the
# symbol count and file size of a real libart.so.
#   gen_filler_symbols.sh <output.c> <count> <padding bytes>
set -eu
awk -v count="$2" -v padding="$3" 'BEGIN {
  print "__asm__(\".text\");"
  for (i = 0; i < count; i++) {
    name = sprintf("_ZN3art6filler7F%06dEPNS_6ThreadEPKcib", i)
    printf "__asm__(\".p2align 4\\n.hidden %s\\n.type %s, %%function\\n%s:\\nret\\n.size %s, .-%s\");\n", name, name, name, name, name
  }
  printf "__asm__(\".section .rodata\\n.p2align 4\\n.fill %d, 1, 0x5a\\n.text\");\n", padding
}' >"$1"
