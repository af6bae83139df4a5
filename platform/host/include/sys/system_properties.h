// Host stand-in for bionic's <sys/system_properties.h>. Values come from the build.prop-style
// file named by ANDROID_BUILD_PROP. Never part of an Android build.
#pragma once

#define PROP_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of `name` into `value` (PROP_VALUE_MAX bytes) and returns its length;
// a missing file or key gives an empty value and 0.
int __system_property_get(const char* name, char* value);

#ifdef __cplusplus
}
#endif
