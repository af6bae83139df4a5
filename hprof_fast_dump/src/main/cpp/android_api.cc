#include "android_api.h"

#include <stdlib.h>
#include <sys/system_properties.h>

namespace tarvo::leak_monitor {

int ReadApiLevel() {
  char value[92] = {};  // PROP_VALUE_MAX, the platform's largest property value
  if (__system_property_get("ro.build.version.sdk", value) < 1) return -1;
  int level = atoi(value);
  return level > 0 ? level : -1;
}

}  // namespace tarvo::leak_monitor
