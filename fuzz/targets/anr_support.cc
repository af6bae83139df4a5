// The ANR capture's allocation-free text and number routines on input bytes, with the
// reader over a descriptor as the ANR worker reads /proc files. Where the C library has an
// equivalent, the result is compared with it.
//
// Input: the first byte selects the routine; the rest is its text, units or numbers.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "support.h"

namespace {

using namespace ApmAnr;

// Traps in every build type, unlike assert, which NDEBUG removes.
void Expect(bool holds) {
  if (!holds) __builtin_trap();
}

// Lines from a descriptor holding the input; each line is handed out whole and NUL-free.
void ReadLines(const uint8_t* data, size_t size) {
  int fd = memfd_create("tarvo-fuzz-lines", MFD_CLOEXEC);
  if (fd < 0) return;
  ScopedFileDescriptor owner(fd);
  // Writing leaves the offset at the end, so it is rewound before the reader starts.
  if (write(fd, data, size) != static_cast<ssize_t>(size) || lseek(fd, 0, SEEK_SET) != 0) return;
  LineReader reader(fd);
  const char* line;
  size_t length;
  size_t consumed = 0;
  while (reader.getNextLine(&line, &length)) {
    Expect(length < LineReader::kBufferSize && Support::strlen(line) == length);
    // consumed is where the current line starts in the input. For "ab\ncd" the lines start at 0
    // and 3; after the second it is 6, past the size of 5, so even an empty extra line would fail
    // this check.
    Expect(consumed + length <= size && memcmp(line, data + consumed, length) == 0);
    unsigned long value;
    sscanf(line, "SigBlk: %lx", &value);  // what the worker does with each status line
    reader.popLine(length);
    consumed += length + 1;
  }
}

// Both readers advance p and shrink len, so digit counts come from the drop in len, and the
// decimal read starts where the hex read stopped.
void Numbers(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* p = text.c_str();
  size_t len = size;
  uint64_t hex = Support::readHex(p, len);
  Expect(len <= size && p == text.c_str() + (size - len));
  size_t digits = size - len;
  // Sixteen hex digits fill 64 bits exactly; longer runs are not compared because strtoull
  // saturates on overflow.
  if (digits > 0 && digits <= 16) Expect(hex == strtoull(std::string(text, 0, digits).c_str(), nullptr, 16));
  uint64_t dec = Support::readUInt(p, len);
  size_t dec_digits = (size - len) - digits;
  // Nineteen decimal digits always fit in 64 bits, while twenty may not.
  if (dec_digits > 0 && dec_digits <= 19)
    Expect(dec == strtoull(std::string(text, digits, dec_digits).c_str(), nullptr, 10));

  unsigned long n = 0;
  // Input shorter than n fills only its first bytes; the rest stay zero.
  memcpy(&n, data, size < sizeof n ? size : sizeof n);
  char expected[32];
  int written = snprintf(expected, sizeof expected, "%lu", n);
  Expect(Support::uintLen(n) == static_cast<unsigned>(written));
  Expect(Support::hexLen(n) == static_cast<unsigned>(snprintf(nullptr, 0, "%lx", n)));
  // Room for the 20 digits of the largest 64-bit value plus a filler byte. The 'x' after the
  // digits must survive, so uitos may write neither a terminator nor an extra digit.
  char digits_out[24];
  memset(digits_out, 'x', sizeof digits_out);
  Support::uitos(digits_out, n, static_cast<unsigned>(written));
  Expect(memcmp(digits_out, expected, static_cast<size_t>(written)) == 0 && digits_out[written] == 'x');
}

void Texts(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // Capacity is 0 to 63, so dst[capacity] is always inside dst and can serve as a guard byte.
  size_t capacity = data[0] % 64;
  std::string a(reinterpret_cast<const char*>(data + 1), size - 1);
  char dst[64];
  memset(dst, 'x', sizeof dst);
  size_t length = Support::strlcpy(dst, a.c_str(), capacity);
  // The result is the full source length even when the copy is cut: with capacity 4, "hello" gives
  // 5, dst holds "hel" and dst[4] is still 'x'. strlen is used rather than a.size() because the
  // input may contain NULs.
  Expect(length == strlen(a.c_str()));
  if (capacity > 0) Expect(strlen(dst) == (length < capacity ? length : capacity - 1));
  if (capacity < sizeof dst) Expect(dst[capacity] == 'x');
  std::string b(a.rbegin(), a.rend());
  int ours = Support::strncmp(a.c_str(), b.c_str(), capacity);
  int theirs = strncmp(a.c_str(), b.c_str(), capacity);
  // The C library promises only the sign of its result, so it is reduced to -1, 0 or 1, the exact
  // values expected from Support::strncmp.
  Expect(ours == (theirs < 0 ? -1 : theirs > 0 ? 1 : 0));
}

void Utf16(const uint8_t* data, size_t size) {
  if (size < 1) return;
  // Capacity is 1 to 128 against a 129-byte buffer, which leaves a guard byte after the largest
  // one.
  size_t capacity = 1 + data[0] % 128;
  // Two bytes make one unit and an odd last byte is dropped: size 6 leaves 5 bytes after the
  // capacity, so 2 units.
  size_t units = (size - 1) / 2;
  std::basic_string<unsigned short> src(units, 0);
  memcpy(&src[0], data + 1, units * 2);
  char dst[129];
  memset(dst, 'x', sizeof dst);
  size_t written = Support::utf16To8(src.data(), units, dst, capacity);
  // With no units the routine must leave dst untouched, without even a terminator.
  if (units == 0) return Expect(written == 0 && dst[0] == 'x');
  Expect(written < capacity && dst[written] == '\0' && (capacity == sizeof dst || dst[capacity] == 'x'));
}

// The leading bytes give the time and the next ones the offset. Even sizes are reduced to moderate
// values; odd sizes keep the raw ones, which reach the overflow case.
void LocalTime(const uint8_t* data, size_t size) {
  long t = 0;
  long offset = 0;
  memcpy(&t, data, size < sizeof t ? size : sizeof t);
  if (size > sizeof t) memcpy(&offset, data + sizeof t, size - sizeof t < sizeof offset ? size - sizeof t : sizeof offset);
  // Offsets are seconds within a day in practice; keep the wide ones too, the routine bounds them.
  if ((size & 1) == 0) t %= 1L << 42, offset %= 86400 * 2;
  tm ours;
  memset(&ours, 0, sizeof ours);
  // The offset goes in through tm_gmtoff of the same structure that receives the result.
  ours.tm_gmtoff = offset;
  tm* result = Support::localtimeWithoutTimezone(&t, &ours);
  long long s;
  // A sum that does not fit must give null. Otherwise the local fields equal the UTC fields of the
  // shifted time: t = 0 with offset 3600 gives 01:00:00 on 1 January 1970.
  if (__builtin_add_overflow(static_cast<long long>(t), static_cast<long long>(offset), &s)) return Expect(result == nullptr);
  time_t shifted = static_cast<time_t>(s);
  tm theirs;
  // gmtime_r fails when the year does not fit in tm_year, which leaves nothing to compare with.
  if (gmtime_r(&shifted, &theirs) == nullptr) return;
  Expect(result == &ours);
  Expect(ours.tm_year == theirs.tm_year && ours.tm_mon == theirs.tm_mon && ours.tm_mday == theirs.tm_mday &&
         ours.tm_hour == theirs.tm_hour && ours.tm_min == theirs.tm_min && ours.tm_sec == theirs.tm_sec &&
         ours.tm_wday == theirs.tm_wday && ours.tm_yday == theirs.tm_yday);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return -1;
  data++, size--;
  // data has already moved on, so data[-1] is the selector: a first byte of 7 runs Texts, whose
  // own first byte then sets the capacity.
  switch (data[-1] % 5) {
    case 0: ReadLines(data, size); break;
    case 1: Numbers(data, size); break;
    case 2: Texts(data, size); break;
    case 3: Utf16(data, size); break;
    default: LocalTime(data, size); break;
  }
  return 0;
}
