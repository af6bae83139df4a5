// Marks the library's exported C interface; everything else stays hidden.
#pragma once

#define VL_EXPORT extern "C" __attribute__((visibility("default")))
// Exported data; define inside extern "C" { } after including the declaring header.
#define VL_EXPORT_DATA __attribute__((visibility("default")))
