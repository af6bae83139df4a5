// The platform's API level as the heap dump reads it.
#pragma once

namespace tarvo::leak_monitor {

// "ro.build.version.sdk" as a positive decimal number, or -1 when the property is missing,
// empty, zero, negative or not a number.
int ReadApiLevel();

}  // namespace tarvo::leak_monitor
