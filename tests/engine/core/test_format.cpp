// The engine's printf-style formatter.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/core/ZkFormat.h"

namespace {

// The length prefixes have Windows widths on each platform: "l" is 32 bits, "I64" and "ll" are 64.
// "h" keeps the low 16 bits, so 70000 prints as 70000 - 65536 = 4464 and 0x12345 as 0x2345 = 9029.
// A null text prints "(null)", and a lone percent sign at the end is copied as it is.
TEST(ZkFormat, WindowsWidths) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {ZkFormatString("%lu", 0xFFFFFFFFu), "4294967295"},
      {ZkFormatString("%ld", static_cast<s32>(-1)), "-1"},
      {ZkFormatString("%lx", 0xDEADBEEFu), "deadbeef"},
      {ZkFormatString("%08lX", 0xABCu), "00000ABC"},
      {ZkFormatString("%I64u", 0x8000000000000005ull), "9223372036854775813"},
      {ZkFormatString("%I64d", static_cast<s64>(-5)), "-5"},
      {ZkFormatString("%I64x", 0x123456789ABCull), "123456789abc"},
      {ZkFormatString("%llu", 18446744073709551615ull), "18446744073709551615"},
      {ZkFormatString("%hd", 70000), "4464"},
      {ZkFormatString("%hu", 0x12345u), "9029"},
      {ZkFormatString("%-8s|", "ab"), "ab      |"},
      {ZkFormatString("%8s|", "ab"), "      ab|"},
      {ZkFormatString("%.3s", "abcdef"), "abc"},
      {ZkFormatString("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
      {ZkFormatString("%c%c", 'O', 'K'), "OK"},
      {ZkFormatString("100%%"), "100%"},
      {ZkFormatString("%03d %+d %x %#x %o", -5, 5, 255u, 255u, 8u), "-05 +5 ff 0xff 10"},
      {ZkFormatString("%.4f: ", 5.0), "5.0000: "},
      {ZkFormatString("%10.3f|%.1f", 3.14159, 1234.56), "     3.142|1234.6"},
      {ZkFormatString("%s", static_cast<const char*>(nullptr)), "(null)"},
      {ZkFormatString("%u %d", 0u, 0), "0 0"},
      {ZkFormatString("tail %"), "tail %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Integer conversions against the C library, with the 32-bit reading of "l".
TEST(ZkFormat, MatchesCLibraryForIntegers) {
  // The lists combine to 6 * 4 * 4 * 5 * 7 = 3360 cases, and each one runs once with 32 bits and
  // once with 64.
  const char* flags[] = {"", "-", "0", "+", " ", "#"};
  const char* widths[] = {"", "1", "6", "12"};
  const char* precisions[] = {"", ".0", ".3", ".10"};
  const char convs[] = {'d', 'u', 'x', 'X', 'o'};
  const s32 values[] = {0, 1, -1, 42, -12345, 0x7FFFFFFF, static_cast<s32>(0x80000000)};
  for (const char* f : flags) {
    for (const char* w : widths) {
      for (const char* p : precisions) {
        for (char c : convs) {
          for (s32 v : values) {
            std::string ours = std::string("%") + f + w + p + "l" + c;
            // The C library gets no length prefix here, because its "l" is 64 bits wide on many
            // platforms and would not match the 32-bit value passed.
            std::string theirs = std::string("%") + f + w + p + c;
            char a[64], b[64];
            ZkFormat(a, sizeof a, ours.c_str(), v);
            std::snprintf(b, sizeof b, theirs.c_str(), v);
            // Stops at the first difference, since one wrong rule would otherwise fail in hundreds
            // of combinations.
            ASSERT_STREQ(a, b) << ours << " with " << v;
            std::string ours64 = std::string("%") + f + w + p + "I64" + c;
            std::string theirs64 = std::string("%") + f + w + p + "ll" + c;
            // The cast comes before the multiplication so that it is done in 64 bits. The larger
            // values then need more than 32 bits: -12345 becomes -12345037035.
            s64 v64 = static_cast<s64>(v) * 1000003;
            ZkFormat(a, sizeof a, ours64.c_str(), v64);
            std::snprintf(b, sizeof b, theirs64.c_str(), static_cast<long long>(v64));
            ASSERT_STREQ(a, b) << ours64 << " with " << v64;
          }
        }
      }
    }
  }
}

TEST(ZkFormat, NeverWritesPastTheDestination) {
  char buf[16];
  std::memset(buf, 'Z', sizeof buf);
  // The return value is the length of the full text, 18, as with snprintf. Of that, 8 bytes hold
  // seven characters and the terminator, "abcdef-".
  int n = ZkFormat(buf, 8, "%s-%lu-%s", "abcdef", 123456u, "tail");
  EXPECT_EQ(n, static_cast<int>(std::strlen("abcdef-123456-tail")));
  EXPECT_STREQ(buf, "abcdef-");
  // The fill bytes from index 8 on show whether anything was written past the given size.
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buf[i], 'Z') << i;
  // Size 1 holds only the terminator; size 0 writes nothing at all.
  std::memset(buf, 'Z', sizeof buf);
  ZkFormat(buf, 1, "%d", 12345);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'Z');
  buf[0] = 'Q';
  // Size 0 still returns the full length, so a caller can measure a text before making room for
  // it.
  EXPECT_EQ(ZkFormat(buf, 0, "%d", 12345), 5);
  EXPECT_EQ(buf[0], 'Q');
  // A huge width is cut, not followed.
  std::string wide = ZkFormatString("%999999999d", 1);
  // Followed literally, the width would ask for a text of almost a gigabyte.
  EXPECT_LE(wide.size(), 4096u);
}

// Plain text between conversions, and texts with and without a precision, cut at
// every destination size as the C library cuts them.
TEST(ZkFormat, TextRunsAndStringsAtEveryDestinationSize) {
  struct Case {
    const char* format;
    const char* a;
    const char* b;
  } cases[] = {
      {"\tCopied  %s", "Z:\\out\\tree\\file 00001.dat", ""},
      {"%s%s", "first", "second"},
      {"head %s middle %s tail", "x", "yz"},
      {"%.3s|%-8.2s|", "abcdef", "uvwxyz"},
      {"%8s|%.9s|", "ab", "uvwxyz"},
      {"100%% of %s, then %.0s%%", "all", "hidden"},
      {"no conversions at all, only text", "", ""},
  };
  for (const Case& c : cases) {
    char want[128];
    // Formats with a single conversion, or none, ignore the surplus arguments.
    const int length = std::snprintf(want, sizeof want, c.format, c.a, c.b);
    // Proves that the reference was not cut, and keeps the largest size below at 129, inside the
    // 160-byte buffers.
    ASSERT_LT(length, static_cast<int>(sizeof want));
    // Runs from no room at all, through a cut at each character, to the exact fit at length + 1
    // and one spare byte after that.
    for (int size = 0; size <= length + 2; ++size) {
      char got[160], expected[160];
      std::memset(got, 'Z', sizeof got);
      std::memset(expected, 'Z', sizeof expected);
      EXPECT_EQ(ZkFormat(got, static_cast<size_t>(size), c.format, c.a, c.b), length);
      std::snprintf(expected, static_cast<size_t>(size), c.format, c.a, c.b);
      // Compares the whole buffers with their fill, so a stray byte behind the terminator fails as
      // well as a wrong text.
      ASSERT_EQ(std::memcmp(got, expected, sizeof got), 0) << c.format << " at size " << size;
    }
  }
  // A precision reads no further than it reaches: the text need not end there.
  struct {
    // Three characters without a terminator, with other text right behind them: reading too far
    // would bring a W into the result.
    char raw[3] = {'a', 'b', 'c'};
    char after[5] = "WXYZ";
  } unterminated;
  EXPECT_EQ(ZkFormatString("[%.3s]", unterminated.raw), "[abc]");
  EXPECT_EQ(ZkFormatString("[%.2s]", unterminated.raw), "[ab]");
}

TEST(ZkFormat, PercentNStoresNothing) {
  int stored = 77;
  char buf[32];
  // The conversion prints nothing and the pointer passed for it is not written through, so a
  // format text cannot change memory this way.
  ZkFormat(buf, sizeof buf, "ab%ncd", &stored);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(stored, 77);
}

TEST(ZkFormat, WideTexts) {
  // Both wide forms read 16-bit units up to the zero. 0x00E9 is not ASCII and comes out as a
  // question mark.
  const u16 w[] = {'A', 'b', 0x00E9, 0};
  EXPECT_EQ(ZkFormatString("%S|%ls", w, w), "Ab?|Ab?");
  EXPECT_EQ(ZkFormatString("%hs", "narrow"), "narrow");
}

TEST(ZkFormat, CheckedFormatsFitTheirArguments) {
  struct Case {
    const char* format;
    std::vector<ZK_ARG> args;
    bool fits;
  };
  // Each argument carries its type, so a format can be tested before it is used. The count must
  // match exactly: one argument too few or too many does not fit, and "%*d" takes two, the width
  // and the value. "%n" and unknown conversions are refused.
  const Case cases[] = {
      {"%lu of %s", {ZK_ARG(5u), ZK_ARG("x")}, true},
      {"%I64u", {ZK_ARG(static_cast<u64>(1))}, true},
      {"%I64u", {ZK_ARG(7u)}, true},                       // a 32-bit value widens
      {"%lu", {ZK_ARG(static_cast<u64>(1))}, false},        // a 64-bit value does not narrow
      {"%s", {ZK_ARG(5u)}, false},
      {"%d", {ZK_ARG("text")}, false},
      {"%d %d", {ZK_ARG(1)}, false},
      {"%d", {ZK_ARG(1), ZK_ARG(2)}, false},
      {"%n", {ZK_ARG(static_cast<const void*>(nullptr))}, false},
      {"%*d", {ZK_ARG(3), ZK_ARG(4)}, true},
      {"%f", {ZK_ARG(1.5)}, true},
      {"%p", {ZK_ARG(static_cast<const void*>(nullptr))}, true},
      {"100%%", {}, true},
      {"%q", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZkFormatCheck(c.format, c.args.data(), static_cast<u32>(c.args.size())), c.fits) << c.format;
  }
}

TEST(ZkFormat, MismatchPrintsRawTextAndParameters) {
  ZK_ARG args[] = {ZK_ARG(5u), ZK_ARG("abc"), ZK_ARG(-3)};
  bool fitted = true;
  // Here "%s" meets a number and there is one argument too many. The format is then printed raw,
  // with the arguments appended after spaces, so the values are not lost.
  std::string s = ZkFormatArgsString("Value %s of %lu", args, 3, &fitted);
  EXPECT_FALSE(fitted);
  EXPECT_EQ(s, "Value %s of %lu 5 abc -3");
  ZK_ARG good[] = {ZK_ARG("abc"), ZK_ARG(5u)};
  s = ZkFormatArgsString("Value %s of %lu", good, 2, &fitted);
  // The flag is set on success as well, so the false from the call above does not linger.
  EXPECT_TRUE(fitted);
  EXPECT_EQ(s, "Value abc of 5");
  char small[6];
  // "abcd-12" has 7 characters, which is the value returned; the six bytes hold only "abcd-" and
  // the terminator.
  EXPECT_EQ(ZkFormatChecked(small, sizeof small, "%s-%d", "abcd", 12), 7);
  EXPECT_STREQ(small, "abcd-");
}

}  // namespace
