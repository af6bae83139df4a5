// Engine logging: the platform log under the engine's two exported switches.
#pragma once

#include <android/log.h>

extern "C" {
extern int enable_log;
extern int vl_log_priority;
}

namespace vorlap {

constexpr const char kTag[] = "vorlap";
constexpr const char kExportTag[] = "vorlap_ext";

inline bool log_wanted(int priority) {
  return enable_log != 0 &&
         static_cast<unsigned>(vl_log_priority) <= static_cast<unsigned>(priority);
}

}  // namespace vorlap

// Arguments are evaluated only when the message is written.
#define VL_LOG_TAG(priority, tag, ...)                                        \
  do {                                                                        \
    if (::vorlap::log_wanted(priority)) __android_log_print(priority, tag, __VA_ARGS__); \
  } while (0)
#define VL_LOGD(...) VL_LOG_TAG(ANDROID_LOG_DEBUG, ::vorlap::kTag, __VA_ARGS__)
#define VL_LOGI(...) VL_LOG_TAG(ANDROID_LOG_INFO, ::vorlap::kTag, __VA_ARGS__)
#define VL_LOGW(...) VL_LOG_TAG(ANDROID_LOG_WARN, ::vorlap::kTag, __VA_ARGS__)
#define VL_LOGE(...) VL_LOG_TAG(ANDROID_LOG_ERROR, ::vorlap::kTag, __VA_ARGS__)
