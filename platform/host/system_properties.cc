#include <sys/system_properties.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Holds a descriptor for the length of one lookup.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

struct Span {
  const char* begin;
  const char* end;
};

Span trim(const char* begin, const char* end) {
  while (begin < end && is_blank(*begin)) begin++;
  while (end > begin && is_blank(end[-1])) end--;
  return {begin, end};
}

// A `key=value` line whose key equals `name` copies its value out; comments and other
// lines are passed over.
bool match_line(const char* begin, const char* end, const char* name, char* value) {
  Span line = trim(begin, end);
  if (line.begin == line.end || *line.begin == '#') return false;
  const char* eq = static_cast<const char*>(memchr(line.begin, '=', line.end - line.begin));
  if (eq == nullptr) return false;
  Span key = trim(line.begin, eq);
  size_t name_len = strlen(name);
  if (static_cast<size_t>(key.end - key.begin) != name_len || memcmp(key.begin, name, name_len) != 0)
    return false;
  Span val = trim(eq + 1, line.end);
  size_t len = val.end - val.begin;
  if (len > PROP_VALUE_MAX - 1) len = PROP_VALUE_MAX - 1;
  memcpy(value, val.begin, len);
  value[len] = '\0';
  return true;
}

}  // namespace

extern "C" int __system_property_get(const char* name, char* value) {
  if (value == nullptr) return 0;
  value[0] = '\0';
  const char* path = getenv("ANDROID_BUILD_PROP");
  if (name == nullptr || path == nullptr || *path == '\0') return 0;
  ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return 0;

  // Lines longer than the buffer are skipped whole; the last match in the file wins,
  // as when the platform loads several property files in order.
  char buf[4096];
  size_t have = 0;
  bool found = false, skipping = false, eof = false;
  while (!eof) {
    ssize_t n = read(fd.get(), buf + have, sizeof buf - have);
    if (n < 0) return static_cast<int>(found ? strlen(value) : 0);
    if (n == 0) {
      eof = true;
      if (have < sizeof buf) buf[have++] = '\n';
    } else {
      have += n;
    }
    size_t start = 0;
    for (size_t i = 0; i < have; i++) {
      if (buf[i] != '\n') continue;
      if (!skipping && match_line(buf + start, buf + i, name, value)) found = true;
      skipping = false;
      start = i + 1;
    }
    if (start == 0 && have == sizeof buf) {
      skipping = true;
      have = 0;
    } else {
      memmove(buf, buf + start, have - start);
      have -= start;
    }
  }
  return found ? static_cast<int>(strlen(value)) : 0;
}
