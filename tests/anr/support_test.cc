// The signal-safe routines of the ANR library, by case tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "test_support.h"

namespace {

using namespace ApmAnr;
using tarvo::testing::TempDir;
using tarvo::testing::write_file;

// A descriptor that yields `data` and then end of file.
class PipeSource {
 public:
  // The whole input is written before anyone reads, so it has to fit in the pipe's own buffer or
  // this write would block. Closing the write end afterwards is what gives the reader an end of
  // file instead of a wait.
  explicit PipeSource(const std::string& data) {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fds_[1]);
  }
  ~PipeSource() { close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Every line the reader hands out, popped one by one, then whether it stopped cleanly.
std::vector<std::string> readAllLines(int fd, size_t limit = 16) {
  LineReader reader(fd);
  std::vector<std::string> lines;
  const char* line;
  size_t len;
  // getNextLine only shows the line at the front and popLine consumes it, so both are needed to
  // advance. The limit keeps a reader that hands out the same line again and again from looping
  // forever.
  while (lines.size() < limit && reader.getNextLine(&line, &len)) {
    // Holds only if the reader puts a zero byte where the line ends, so callers can use the line
    // as a C string.
    EXPECT_EQ(strlen(line), len);
    lines.emplace_back(line, len);
    reader.popLine(len);
  }
  return lines;
}

TEST(AnrLineReader, SplitsAtNewlineAndZeroByteAndHandsOutALastUnterminatedLine) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // Inputs with a zero byte need the explicit length: built from the bare literal, "one\0two\n"
  // would end after "one". A final newline closes its line without adding an empty one, so
  // "x\n\ny\n" gives three lines, not four.
  const Case cases[] = {
      {std::string("a\nbc", 4), {"a", "bc"}},
      {std::string("one\0two\n", 8), {"one", "two"}},
      {"x\n\ny\n", {"x", "", "y"}},
      {"", {}},
      {"SigQ:\t0/1\nSigBlk:\t0000000000001000\n", {"SigQ:\t0/1", "SigBlk:\t0000000000001000"}},
  };
  for (const Case& c : cases) {
    PipeSource source(c.input);
    EXPECT_EQ(readAllLines(source.fd()), c.lines) << "input: " << c.input;
  }
}

TEST(AnrLineReader, ReadsLinesThatArriveAcrossSeveralReads) {
  std::string long_line(400, 'p');
  // 400 + 1 + 400 + 1 + 3 = 805 bytes, more than the reader can hold at once, since a 600-byte
  // line already overflows it in the next test. It has to keep the unread tail and refill behind
  // it.
  std::string input = long_line + "\n" + long_line + "\nend";
  PipeSource source(input);
  EXPECT_EQ(readAllLines(source.fd()), (std::vector<std::string>{long_line, long_line, "end"}));
}

TEST(AnrLineReader, ALineLongerThanTheBufferStopsTheReaderForGood) {
  PipeSource source(std::string(600, 'z') + "\nshort\n");
  LineReader reader(source.fd());
  const char* line;
  size_t len;
  // The second call matters: "short" is still waiting in the source, yet the reader neither skips
  // ahead to it nor hands out a piece of the long line.
  EXPECT_FALSE(reader.getNextLine(&line, &len));
  EXPECT_FALSE(reader.getNextLine(&line, &len));
}

TEST(AnrLineReader, AFailingReadEndsTheLines) {
  LineReader reader(-1);
  const char* line;
  size_t len;
  EXPECT_FALSE(reader.getNextLine(&line, &len));
}

TEST(AnrSupport, StrlcpyCopiesWhatFitsAndReturnsTheSourceLength) {
  struct Case {
    size_t size;
    std::string expect;  // buffer content up to its terminator; "#" when nothing was written
  };
  // The size counts the terminator: 4 leaves room for "abc", 11 holds all ten digits, 1 holds the
  // terminator alone. Both sources are ten characters long, so the result is 10 even when the copy
  // is cut short; a result of at least the size means truncation.
  const Case cases[] = {{4, "abc"}, {11, "0123456789"}, {1, ""}, {0, "#"}};
  for (const Case& c : cases) {
    char buf[16];
    memset(buf, '#', sizeof buf);
    buf[15] = '\0';
    const char* src = c.size == 11 ? "0123456789" : "abcdefghij";
    EXPECT_EQ(Support::strlcpy(buf, src, c.size), 10u);
    if (c.size == 0) {
      EXPECT_EQ(buf[0], '#');
    } else {
      EXPECT_EQ(std::string(buf), c.expect) << "size " << c.size;
    }
  }
}

TEST(AnrSupport, StrncmpComparesBytesAsUnsigned) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int expect;
  };
  // Results are exactly -1, 0 or 1. As an unsigned byte \xE9 is 233 and sorts after 'A' (65); as a
  // signed char it would be -23 and sort before. "Signal Catcher!" matches because only 14 bytes
  // are compared, while in "Signal Catche" the 14th byte is the terminator, which is less than
  // 'r'.
  const Case cases[] = {
      {"abc", "abd", 2, 0},      {"abc", "abd", 3, -1},   {"abd", "abc", 3, 1},  {"\xE9", "A", 1, 1},
      {"A", "\xE9", 1, -1},      {"ab", "ab", 10, 0},     {"ab", "abc", 10, -1}, {"x", "y", 0, 0},
      {"Signal Catcher!", "Signal Catcher", 14, 0},       {"Signal Catche", "Signal Catcher", 14, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Support::strncmp(c.a, c.b, c.n), c.expect) << c.a << " vs " << c.b << " n=" << c.n;
  EXPECT_EQ(Support::strlen("Signal Catcher"), 14u);
  EXPECT_EQ(Support::strlen(""), 0u);
}

TEST(AnrSupport, ReadHexAndReadUIntConsumeDigitsOnly) {
  struct Case {
    bool hex;
    std::string text;
    size_t len;
    uint64_t value;
    size_t consumed;
  };
  // "1aG" gives 1 * 16 + 10 = 26 and stops at 'G'. In the 17-digit hex row the leading 1 is worth
  // 16^16 = 2^64 and drops out, leaving 1; the last decimal row is 2^64 + 1 and wraps to 1 as
  // well. Overflow is not reported, and no digits at all reads as 0 with nothing consumed.
  const Case cases[] = {
      {true, "1aG", 3, 26, 2},
      {true, "FFff", 4, 0xFFFF, 4},
      {true, "ff", 1, 15, 1},  // stops when len runs out
      {true, "g1", 2, 0, 0},
      {true, "", 0, 0, 0},
      {true, "10000000000000001", 17, 1, 17},  // wraps modulo 2^64
      {false, "1234x", 5, 1234, 4},
      {false, "12a", 3, 12, 2},
      {false, "a12", 3, 0, 0},
      {false, "18446744073709551617", 20, 1, 20},
  };
  for (const Case& c : cases) {
    // Both arguments are advanced by the call, so a caller can go on parsing right behind the
    // number; the pointer and the remaining length must move by the same amount.
    const char* p = c.text.c_str();
    size_t len = c.len;
    uint64_t value = c.hex ? Support::readHex(p, len) : Support::readUInt(p, len);
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(p, c.text.c_str() + c.consumed) << c.text;
    EXPECT_EQ(len, c.len - c.consumed) << c.text;
  }
}

TEST(AnrSupport, DigitCountsAndFixedWidthDecimal) {
  struct Len {
    unsigned long n;
    unsigned dec;
    unsigned hex;
  };
  // Zero still takes one digit. The last row is 2^64 - 1, the largest value, and needs an unsigned
  // long of 64 bits.
  const Len lens[] = {{0, 1, 1}, {9, 1, 1}, {10, 2, 1}, {15, 2, 1}, {16, 2, 2}, {255, 3, 2}, {256, 3, 3},
                      {18446744073709551615ul, 20, 16}};
  for (const Len& c : lens) {
    EXPECT_EQ(Support::uintLen(c.n), c.dec) << c.n;
    EXPECT_EQ(Support::hexLen(c.n), c.hex) << c.n;
  }
  struct Digits {
    unsigned long n;
    unsigned len;
    std::string expect;
  };
  // The width decides which digits appear: 7 in three places is padded to "007", while 12345 in
  // three places keeps only its low digits, "345". To print a number in full, the width has to be
  // at least its uintLen.
  const Digits digits[] = {{7, 3, "007"}, {12345, 3, "345"}, {0, 1, "0"}, {42, 0, ""}, {90210, 5, "90210"}};
  for (const Digits& c : digits) {
    char buf[8];
    memset(buf, '#', sizeof buf);
    Support::uitos(buf, c.n, c.len);
    EXPECT_EQ(std::string(buf, c.len), c.expect);
    EXPECT_EQ(buf[c.len], '#') << "no terminator is written";
  }
}

TEST(AnrSupport, Utf16To8) {
  struct Case {
    std::vector<unsigned short> src;
    size_t dst_size;
    std::string expect;
  };
  // A character that does not fit is left out whole, never split: with 4 bytes, "ab" and the
  // terminator leave one, too few for the euro sign. For the pair, 0x10000 + (0x3D << 10) + 0x200
  // = 0x1F600. The row with 0x7F to 0x800 sits on both sides of the steps from one to two and from
  // two to three bytes.
  const Case cases[] = {
      {{'a', 'b', 0x20AC}, 16, "ab\xE2\x82\xAC"},
      {{'a', 'b', 0x20AC}, 4, "ab"},                  // the euro sign needs 3 more bytes plus terminator
      {{'a', 'b', 0x20AC}, 6, "ab\xE2\x82\xAC"},
      {{0xD83D, 0xDE00}, 16, "\xF0\x9F\x98\x80"},     // U+1F600 from a pair
      {{'x', 0xD83D}, 16, "x"},                       // a lone first half at the end stops
      {{'x', 0xDC00, 'y'}, 16, "xy"},                 // a lone second half is dropped
      {{0x7F, 0x80, 0x7FF, 0x800}, 16, "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
      {{0xDBFF, 0xDFFF}, 16, "\xF4\x8F\xBF\xBF"},     // U+10FFFF
  };
  for (const Case& c : cases) {
    char dst[16];
    memset(dst, '#', sizeof dst);
    size_t n = Support::utf16To8(c.src.data(), c.src.size(), dst, c.dst_size);
    EXPECT_EQ(std::string(dst, n), c.expect);
    EXPECT_EQ(dst[n], '\0');
  }
  char dst[4] = {'#', '#', '#', '#'};
  unsigned short unit = 'a';
  // Unlike the cases above, not even a terminator is stored here, so after a result of 0 the
  // buffer may not hold a valid string.
  EXPECT_EQ(Support::utf16To8(nullptr, 3, dst, sizeof dst), 0u);
  EXPECT_EQ(Support::utf16To8(&unit, 0, dst, sizeof dst), 0u);
  EXPECT_EQ(Support::utf16To8(&unit, 1, nullptr, 4), 0u);
  EXPECT_EQ(dst[0], '#') << "nothing is written for an empty or null input";
}

TEST(AnrSupport, LocaltimeWithoutTimezone) {
  struct Case {
    long t;
    long offset;
    int year, mon, mday, hour, min, sec, wday, yday;
  };
  // Years count from 1900, months and weekdays from 0, with Sunday as weekday 0. Times before 1970
  // must round down: -1 is second 86399 of the day before, not a negative time of day. In the last
  // row 1735689599 - 18000 falls at 18:59:59 on 31 December 2024, day 365 because that year is a
  // leap year.
  const Case cases[] = {
      {951868800, 0, 100, 2, 1, 0, 0, 0, 3, 60},        // 2000-03-01, a Wednesday
      {0, 0, 70, 0, 1, 0, 0, 0, 4, 0},                  // 1970-01-01, a Thursday
      {-1, 0, 69, 11, 31, 23, 59, 59, 3, 364},          // 1969-12-31 23:59:59
      {0, 3600, 70, 0, 1, 1, 0, 0, 4, 0},               // an hour east of UTC
      {-1, 3600, 70, 0, 1, 0, 59, 59, 4, 0},
      {951782400, 0, 100, 1, 29, 0, 0, 0, 2, 59},       // 2000-02-29
      {1709164800, 0, 124, 1, 29, 0, 0, 0, 4, 59},      // 2024-02-29
      {4107542400, 0, 200, 2, 1, 0, 0, 0, 1, 59},       // 2100-03-01, not a leap year
      {-2208988800, 0, 0, 0, 1, 0, 0, 0, 1, 0},         // 1900-01-01
      {1735689599, -18000, 124, 11, 31, 18, 59, 59, 2, 365},  // five hours west
  };
  for (const Case& c : cases) {
    tm out{};
    // tm_gmtoff is an input: the caller sets it before the call and it is added to the time. The
    // odd value in tm_isdst shows that this field is not written.
    out.tm_gmtoff = c.offset;
    out.tm_isdst = 7;
    ASSERT_EQ(Support::localtimeWithoutTimezone(&c.t, &out), &out) << c.t;
    EXPECT_EQ(out.tm_year, c.year) << c.t;
    EXPECT_EQ(out.tm_mon, c.mon) << c.t;
    EXPECT_EQ(out.tm_mday, c.mday) << c.t;
    EXPECT_EQ(out.tm_hour, c.hour) << c.t;
    EXPECT_EQ(out.tm_min, c.min) << c.t;
    EXPECT_EQ(out.tm_sec, c.sec) << c.t;
    EXPECT_EQ(out.tm_wday, c.wday) << c.t;
    EXPECT_EQ(out.tm_yday, c.yday) << c.t;
    EXPECT_EQ(out.tm_gmtoff, c.offset) << "the caller's fields stay";
    EXPECT_EQ(out.tm_isdst, 7);
  }
  // The first two lie about 2.15 billion years from 1970, more than an int tm_year can hold. The
  // third is the largest long, and adding an offset of 1 to it would overflow. The result is null
  // in these cases, not a wrapped date.
  for (long t : {67908586878892801L, -67908586910515201L, 0x7fffffffffffffffL}) {
    tm out{};
    out.tm_gmtoff = t == 0x7fffffffffffffffL ? 1 : 0;
    EXPECT_EQ(Support::localtimeWithoutTimezone(&t, &out), nullptr) << t;
  }
}

TEST(AnrSupport, ReadFileAsStringTurnsZeroBytesIntoSpaces) {
  TempDir dir;
  struct Case {
    std::string content;
    size_t size;
    ssize_t result;
    std::string expect;
  };
  // The size includes the terminator, so 4 reads at most three bytes and 1 reads none. The result
  // counts the bytes stored before the terminator, and a newline at the end of the file is kept.
  const Case cases[] = {
      {std::string("x\0y", 3), 16, 3, "x y"},
      {"Signal Catcher\n", 1024, 15, "Signal Catcher\n"},
      {"abcdef", 4, 3, "abc"},
      {"abc", 1, 0, ""},
      {"", 8, 0, ""},
  };
  for (const Case& c : cases) {
    std::string path = dir.file("comm");
    write_file(path, c.content);
    char buf[1024];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(Support::readFileAsString(path.c_str(), buf, c.size), c.result);
    EXPECT_EQ(std::string(buf), c.expect);
  }
  // The last byte is zero beforehand so that the buffer can still be read as a string after a call
  // that writes nothing.
  char buf[4] = {'#', '#', '#', '\0'};
  EXPECT_EQ(Support::readFileAsString(dir.file("missing").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(std::string(buf), "###") << "the buffer is untouched when the file cannot be opened";
  EXPECT_EQ(Support::readFileAsString(dir.path().c_str(), buf, sizeof buf), -1) << "a directory cannot be read";
}

TEST(AnrSupport, RobustReadReadsUntilTheCountOrEndOfFile) {
  TempDir dir;
  std::string path = dir.file("data");
  write_file(path, "0123456789");
  struct Case {
    size_t len;
    ssize_t result;
  };
  for (Case c : {Case{4, 4}, Case{10, 10}, Case{64, 10}, Case{0, 0}}) {
    // Opened anew for each case, because the reads move the file offset. Asking for 64 bytes of a
    // ten-byte file gives the short count 10, not an error.
    ScopedFileDescriptor fd(open(path.c_str(), O_RDONLY));
    char buf[64] = {};
    EXPECT_EQ(Support::robustRead(fd, buf, c.len), c.result);
    EXPECT_EQ(std::string(buf), std::string("0123456789").substr(0, c.result));
  }
  ScopedFileDescriptor none(-1);
  char buf[4];
  EXPECT_EQ(Support::robustRead(none, buf, sizeof buf), -1);
  // read() on a bad descriptor fails even for zero bytes, so a result of 0 means that it was not
  // called.
  EXPECT_EQ(Support::robustRead(none, buf, 0), 0) << "nothing is read for a zero length";
}

TEST(AnrSupport, ScopedFileDescriptorClosesWhatItHolds) {
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  { ScopedFileDescriptor held(fd); }
  int result = fcntl(fd, F_GETFD);
  // errno is copied before any expectation runs, since the test library's own calls could change
  // it. Nothing opens a descriptor after the scope ends, so the number cannot have been reused and
  // EBADF proves it was closed.
  int error = errno;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, EBADF);
  EXPECT_GT(Support::pageSize, 0);
  EXPECT_EQ(Support::pageSize, getpagesize());
}

}  // namespace
