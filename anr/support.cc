/*
 * Reads descriptors and turns their bytes into lines, numbers, text and dates, using hand-written
 * loops over fixed buffers. LineReader is driven by alternating calls: getNextLine fills the
 * buffer until a line is complete, and popLine moves the bytes behind it to the front. The number
 * parsers advance the caller's pointer and length together, so successive calls can walk along one
 * line. Whole-buffer and whole-file reads share one loop that gathers partial reads.
 */
#include "support.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ApmAnr {

void ScopedFileDescriptor::close_(int fd) { close(fd); }

// The terminator becomes a zero byte and stays in the buffer, so another call before popLine finds
// the same line again.
bool LineReader::takeHeldLine(const char** line, size_t* len) {
  for (uint32_t i = 0; i < count_; i++) {
    if (buffer_[i] == '\n' || buffer_[i] == '\0') {
      buffer_[i] = '\0';
      *len = i;
      *line = buffer_;
      return true;
    }
  }
  return false;
}

bool LineReader::getNextLine(const char** line, size_t* len) {
  if (count_ == 0 && end_seen_) return false;
  for (;;) {
    if (count_ != 0) {
      if (takeHeldLine(line, len)) return true;
      // A full buffer without a terminator is kept, so later calls end here too. Reading on would
      // ask for 0 bytes, and the resulting 0 would pass for end of file.
      if (count_ == kBufferSize) return false;
    }
    if (end_seen_) {
      // A last line without terminator: the added zero byte is counted, so that
      // popLine drops the line and the terminator together.
      buffer_[count_] = '\0';
      *len = count_;
      count_++;
      *line = buffer_;
      return true;
    }
    ssize_t got = read(fd_, buffer_ + count_, kBufferSize - count_);
    if (got < 0) return false;
    if (got == 0) {
      end_seen_ = true;
    } else {
      count_ += static_cast<uint32_t>(got);
    }
    if (count_ == 0 && end_seen_) return false;
  }
}

// `len` must be the length getNextLine gave; a larger one could wrap count_. The upward copy suits
// the overlap because the target lies below the source. Line pointers handed out earlier no longer
// hold their text afterwards.
void LineReader::popLine(size_t len) {
  count_ -= static_cast<uint32_t>(len + 1);
  const char* rest = buffer_ + len + 1;
  for (uint32_t i = 0; i < count_; i++) buffer_[i] = rest[i];
}

namespace Support {

// Set during dynamic initialisation, so a static initialiser in another source file may still read
// 0.
long pageSize = getpagesize();

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') n++;
  return n;
}

// Returns the full length of `src`, so a result of `size` or more means the copy was cut: "abcdef"
// with size 4 stores "abc" and returns 3 + 3 = 6.
size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t copied = 0;
  if (size != 0) {
    while (copied < size - 1 && src[copied] != '\0') {
      dst[copied] = src[copied];
      copied++;
    }
    dst[copied] = '\0';
  }
  return copied + strlen(src + copied);
}

int strncmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
    if (x == '\0') return 0;
  }
  return 0;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int decDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Stops at the first non-digit and leaves `p` on it: hex "7f-" gives 7 * 16 + 15 = 127 with `p` at
// '-'. Without any digit the result is 0 and `p` has not moved, which tells it from a real zero.
// Values beyond 64 bits wrap.
template <int (*Digit)(char), uint64_t Base>
uint64_t readNumber(const char*& p, size_t& len) {
  uint64_t value = 0;
  while (len > 0) {
    int digit = Digit(*p);
    if (digit < 0) break;
    value = value * Base + static_cast<uint64_t>(digit);
    p++;
    len--;
  }
  return value;
}

}  // namespace

uint64_t readHex(const char*& p, size_t& len) { return readNumber<hexDigit, 16>(p, len); }

uint64_t readUInt(const char*& p, size_t& len) { return readNumber<decDigit, 10>(p, len); }

unsigned uintLen(unsigned long n) {
  unsigned digits = 1;
  while (n >= 10) {
    n /= 10;
    digits++;
  }
  return digits;
}

unsigned hexLen(unsigned long n) {
  unsigned digits = 1;
  while (n >= 16) {
    n >>= 4;
    digits++;
  }
  return digits;
}

// Fills exactly `len` characters from the right and adds no terminator: 42 with len 4 gives
// "0042", with len 1 just "2". uintLen gives the width that fits.
void uitos(char* buf, unsigned long n, unsigned int len) {
  while (len > 0) {
    buf[--len] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

namespace {

// 0 marks surrogates and values above 0x10FFFF, which utf16To8 leaves out.
size_t utf8Length(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp <= 0xFFFF) return (cp >= 0xD800 && cp <= 0xDFFF) ? 0 : 3;
  if (cp <= 0x10FFFF) return 4;
  return 0;
}

// `length` must be 1 to 4. For 0x20AC and length 3 the loop stores 0xAC, then 0x82, and the
// remaining 2 joins the mark 0xE0 as 0xE2.
void putUtf8(uint32_t cp, size_t length, char* out) {
  static constexpr unsigned char kLeadMarks[] = {0x00, 0x00, 0xC0, 0xE0, 0xF0};
  for (size_t i = length - 1; i > 0; i--) {
    out[i] = static_cast<char>(0x80 | (cp & 0x3F));
    cp >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | cp);
}

}  // namespace

size_t utf16To8(const unsigned short* src, size_t srcLen, char* dst, size_t dstSize) {
  if (src == nullptr || srcLen == 0 || dst == nullptr) return 0;
  size_t written = 0;
  size_t room = dstSize;
  for (size_t i = 0; i < srcLen;) {
    uint32_t cp = src[i];
    if ((cp & 0xFC00) == 0xD800) {
      if (i + 1 == srcLen) break;
      // The second half is taken as it comes, without a range check.
      uint32_t second = src[i + 1];
      // D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
      cp = (((cp - 0xD800) << 10) | (second - 0xDC00)) + 0x10000;
      i += 2;
    } else {
      i++;
    }
    size_t length = utf8Length(cp);
    if (length == 0) continue;
    // Equality stops too, keeping one byte for the terminator; a character is written whole or not
    // at all.
    if (room <= length) break;
    putUtf8(cp, length, dst + written);
    written += length;
    room -= length;
  }
  dst[written] = '\0';
  return written;
}

namespace {

constexpr long long kSecondsPerDay = 86400;
constexpr long long kDaysPer400Years = 146097;
constexpr long long kDaysPer100Years = 36524;
constexpr long long kDaysPer4Years = 1461;
// 2000-03-01 00:00:00 UTC: a 400-year cycle starts there, with years beginning in March.
constexpr long long kLeapEpoch = 951868800;

// Floor division with a non-negative remainder.
void floorDivide(long long value, long long divisor, long long* quotient, long long* remainder) {
  *quotient = value / divisor;
  *remainder = value % divisor;
  if (*remainder < 0) {
    *remainder += divisor;
    (*quotient)--;
  }
}

}  // namespace

tm* localtimeWithoutTimezone(const long* t, tm* out) {
  long long s;
  if (__builtin_add_overflow(static_cast<long long>(*t), static_cast<long long>(out->tm_gmtoff), &s))
    return nullptr;
  // The limits are the int range times a 366-day year in seconds; the exact year check follows
  // below.
  if (s < -67908586910515200LL || s > 67908586878892800LL) return nullptr;

  long long days, remsecs;
  floorDivide(s - kLeapEpoch, kSecondsPerDay, &days, &remsecs);
  long long wday = (3 + days) % 7;
  if (wday < 0) wday += 7;

  long long qc, remdays;
  floorDivide(days, kDaysPer400Years, &qc, &remdays);
  long long c = remdays / kDaysPer100Years;
  // The last day of a 400-year cycle, 146096, divides to 4 and belongs to the fourth century,
  // since the leap day ends the cycle.
  if (c == 4) c = 3;
  remdays -= c * kDaysPer100Years;
  long long q = remdays / kDaysPer4Years;
  if (q == 25) q = 24;
  remdays -= q * kDaysPer4Years;
  long long r = remdays / 365;
  if (r == 4) r = 3;
  remdays -= r * 365;

  long long leap = (r == 0 && (q != 0 || c == 0)) ? 1 : 0;
  long long yday = remdays + 59 + leap;
  // Day 306 counted from 1 March is 1 January, which comes out as yday 0.
  if (remdays >= 306) yday -= 365 + leap;
  long long years = r + 4 * q + 100 * c + 400 * qc;

  static constexpr int kMarchMonths[] = {31, 30, 31, 30, 31, 31, 30, 31, 30, 31, 31, 29};
  long long m = 0;
  while (m < 12 && kMarchMonths[m] <= remdays) {
    remdays -= kMarchMonths[m];
    m++;
  }
  // January and February close a March-based year, so they count towards the next calendar year.
  if (m >= 10) {
    m -= 12;
    years++;
  }
  if (years + 100 > INT32_MAX || years + 100 < INT32_MIN) return nullptr;

  out->tm_year = static_cast<int>(years + 100);
  out->tm_mon = static_cast<int>(m + 2);
  out->tm_mday = static_cast<int>(remdays + 1);
  out->tm_wday = static_cast<int>(wday);
  out->tm_yday = static_cast<int>(yday);
  out->tm_hour = static_cast<int>(remsecs / 3600);
  out->tm_min = static_cast<int>(remsecs / 60 % 60);
  out->tm_sec = static_cast<int>(remsecs % 60);
  return out;
}

namespace {

// Reads until `len` bytes or end of file, repeating interrupted reads; -1 on any other error.
ssize_t readFully(int fd, char* buf, size_t len) {
  size_t total = 0;
  while (total < len) {
    ssize_t got = read(fd, buf + total, len - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(total);
}

}  // namespace

// A count below `len` means end of file came first.
ssize_t robustRead(const ScopedFileDescriptor& fd, void* buf, size_t len) {
  if (len == 0) return 0;
  return readFully(fd.get(), static_cast<char*>(buf), len);
}

// `size` must be at least 1; a longer file is cut to size - 1 bytes. Zero bytes become spaces so
// that the result reads as one string.
ssize_t readFileAsString(const char* path, char* buf, size_t size) {
  ScopedFileDescriptor fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  ssize_t got = readFully(fd.get(), buf, size - 1);
  if (got < 0) return -1;
  for (ssize_t i = 0; i < got; i++) {
    if (buf[i] == '\0') buf[i] = ' ';
  }
  buf[got] = '\0';
  return got;
}

}  // namespace Support
}  // namespace ApmAnr
