/*
 * Sends Android log calls to standard error as one text line each, so code written for liblog runs
 * on the host. The variadic entry points format into a fixed stack buffer, and each path ends in
 * write_line, which adds the priority letter, tag and pid. No state is shared, so no lock or
 * set-up call is needed.
 */
#include <android/log.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxLine = 4096;

char priority_letter(int prio) {
  static const char kLetters[] = "VDIWEF";
  // The range check guards the index: ANDROID_LOG_WARN is 5 and VERBOSE is 2, so index 3 gives
  // 'W'.
  return prio >= ANDROID_LOG_VERBOSE && prio <= ANDROID_LOG_FATAL ? kLetters[prio - ANDROID_LOG_VERBOSE]
                                                                  : '?';
}

// One write per message, so lines from concurrent threads and processes never interleave.
int write_line(int prio, const char* tag, const char* text) {
  char line[kMaxLine];
  int n = snprintf(line, sizeof line, "%c/%s(%d): %s", priority_letter(prio), tag ? tag : "",
                   static_cast<int>(getpid()), text ? text : "");
  size_t len = n < 0 ? 0 : static_cast<size_t>(n);
  // snprintf returns the untruncated length, so a result of 5000 is cut to 4094, which leaves room
  // for the newline at index 4094.
  if (len > sizeof line - 2) len = sizeof line - 2;
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  ssize_t written;
  do {
    written = write(STDERR_FILENO, line, len);
  } while (written < 0 && errno == EINTR);
  // Follows the negative-errno convention; on success the count includes prefix and newline.
  return written < 0 ? -errno : static_cast<int>(written);
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  return write_line(prio, tag, text);
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[kMaxLine] = "";
  if (fmt != nullptr) vsnprintf(text, sizeof text, fmt, ap);
  return write_line(prio, tag, text);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int result = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return result;
}

// Never returns. cond is used only when fmt is null.
extern "C" void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
  if (fmt != nullptr) {
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(ANDROID_LOG_FATAL, tag, fmt, ap);
    va_end(ap);
  } else {
    char text[kMaxLine];
    snprintf(text, sizeof text, "Assertion failed: %s", cond ? cond : "");
    write_line(ANDROID_LOG_FATAL, tag, text);
  }
  abort();
}
