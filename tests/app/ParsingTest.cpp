// The front end's text routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/OutputLog.h"
#include "app/Parsing.h"

namespace {

// read is the number of characters used, with a size suffix counted in. 0 means the text was
// refused, and the value is then 0 too.
struct NumberCase {
  const char* text;
  u32 read;
  u64 value;
};

TEST(ParseNumber64, Cases) {
  // Reading stops at the first character that does not belong: "08" is octal, so only its 0
  // counts. A suffix multiplies by a power of 1024 and counts only at the end or before a blank,
  // so "4K " gives 4096 but "4kb" just 4. 17179869184G is 2^34 times 2^30, exactly 2^64 and one
  // too many. A minus sign allows a magnitude up to 2^63.
  const NumberCase cases[] = {
      {"0x1F", 4, 31},
      {"0x9", 3, 9},
      {"010", 3, 8},
      {"08", 1, 0},
      {"0", 1, 0},
      {"0x", 1, 0},  // "0x" without a hex digit: the leading 0 only (octal)
      {"4k", 2, 4096},
      {"4kb", 1, 4},
      {"4K ", 2, 4096},
      {"2m", 2, 2097152},
      {"3G", 2, 3221225472ull},
      {"0k", 1, 0},  // a zero takes no size suffix
      {"123abc", 3, 123},
      {"-1", 2, 0xFFFFFFFFFFFFFFFFull},
      {"-0x10", 5, static_cast<u64>(-16)},
      {"-", 0, 0},
      {"-x", 0, 0},
      {"", 0, 0},
      {"abc", 0, 0},
      {"18446744073709551615", 20, 0xFFFFFFFFFFFFFFFFull},
      {"18446744073709551616", 0, 0},      // one past the top
      {"99999999999999999999", 0, 0},      // wraps to a larger value: still an overflow
      {"0xFFFFFFFFFFFFFFFFF", 0, 0},
      {"17179869184G", 0, 0},              // the product overflows
      {"-9223372036854775808", 20, 0x8000000000000000ull},
      {"-9223372036854775809", 0, 0},
  };
  for (const auto& c : cases) {
    // No case expects 12345, so the refused rows prove that the parser stores 0 itself.
    u64 v = 12345;
    EXPECT_EQ(ParseNumber64(c.text, &v), c.read) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
  // Without a place for the value the length is still returned.
  EXPECT_EQ(ParseNumber64("77", nullptr), 2u);
  EXPECT_EQ(ParseNumber64(nullptr, nullptr), 0u);
}

TEST(ParseNumber, FitsIn32Bits) {
  u32 v = 7;
  EXPECT_EQ(ParseNumber("0x1F", &v), 4u);
  EXPECT_EQ(v, 31u);
  EXPECT_EQ(ParseNumber("4294967295", &v), 10u);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  // 2^32 is the first value too large, and a refusal resets the value left by the line before.
  EXPECT_EQ(ParseNumber("4294967296", &v), 0u);
  EXPECT_EQ(v, 0u);
  // A negative number is accepted when it fits a signed 32-bit integer, and it is stored in two's
  // complement: -1 becomes 0xFFFFFFFF.
  EXPECT_EQ(ParseNumber("-1", &v), 2u);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(ParseNumber("-2147483648", &v), 11u);
  EXPECT_EQ(v, 0x80000000u);
  EXPECT_EQ(ParseNumber("-2147483649", &v), 0u);  // upper half ones, lower half positive
  // The suffix is applied before the range check: 4g is 2^32 and is refused, while 3g, 3221225472,
  // still fits the unsigned type.
  EXPECT_EQ(ParseNumber("4g", &v), 0u);
  EXPECT_EQ(ParseNumber("3g", &v), 2u);
  EXPECT_EQ(v, 3221225472u);
}

TEST(ParseYesNo, Words) {
  for (const char* w : {"yes", "y", "on", "true", "t", "enable", "1", "YES", "On", "TRUE"}) {
    // 9 is neither answer, so the check on v shows that the function wrote it.
    u8 v = 9;
    EXPECT_EQ(ParseYesNo(w, &v), 0) << w;
    EXPECT_EQ(v, 1) << w;
  }
  for (const char* w : {"no", "n", "off", "false", "f", "disable", "0", "NO", "Off"}) {
    u8 v = 9;
    EXPECT_EQ(ParseYesNo(w, &v), 0) << w;
    EXPECT_EQ(v, 0) << w;
  }
  // Only whole words count: "ye" and "yess" both fail. Unlike the number parsers, a refusal here
  // leaves the caller's value as it was.
  for (const char* w : {"", "maybe", "ye", "yess", "2", "o", "-yes"}) {
    u8 v = 9;
    EXPECT_EQ(ParseYesNo(w, &v), -1) << w;
    EXPECT_EQ(v, 9) << w;
  }
  u8 v = 9;
  EXPECT_EQ(ParseYesNo(nullptr, &v), -1);
}

TEST(MatchCommandName, Rules) {
  // The first argument is the command's own name, the second what was typed. A hyphen in the name
  // may be typed as an underscore or left out, and case does not matter.
  EXPECT_TRUE(MatchCommandName("over-write", "over-write"));
  EXPECT_TRUE(MatchCommandName("over-write", "over_write"));
  EXPECT_TRUE(MatchCommandName("over-write", "OVER_WRITE"));
  EXPECT_TRUE(MatchCommandName("over-write", "overwrite"));
  EXPECT_TRUE(MatchCommandName("over-write", "OverWrite"));
  EXPECT_TRUE(MatchCommandName("x-dir", "xdir"));
  EXPECT_TRUE(MatchCommandName("allow-ctrl-c", "allowctrlc"));
  // The tolerance goes one way: a typed hyphen with no counterpart in the name is not skipped, so
  // neither this nor "ec-ho" matches.
  EXPECT_FALSE(MatchCommandName("over-write", "over--write"));
  EXPECT_FALSE(MatchCommandName("echo", "ec-ho"));
  EXPECT_FALSE(MatchCommandName("echo", "ech"));
  EXPECT_FALSE(MatchCommandName("echo", "echoo"));
  // An empty string matches nothing, not even another empty one.
  EXPECT_FALSE(MatchCommandName("", "x"));
  EXPECT_FALSE(MatchCommandName("x", ""));
  EXPECT_FALSE(MatchCommandName("", ""));
  EXPECT_FALSE(MatchCommandName(nullptr, "x"));
}

TEST(WildcardMatchName, Patterns) {
  // An empty pattern accepts any name. A "?" takes one character while there is one, so in "ac"
  // against "a?c" it takes the c and the pattern's own c finds nothing. For "abcabd" against
  // "*abd" the first try fails at the c, and the star must take in more characters before trying
  // again.
  struct W {
    const char* name;
    const char* pattern;
    bool match;
  } cases[] = {
      {"README.TXT", "readme.txt", true},
      {"readme.txt", "README.TX", false},  // one letter short of the name
      {"anything", "", true},
      {"anything", "*", true},
      {"a.txt", "*.txt", true},
      {"a.txt", "*.doc", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a", "a?", true},                   // the name ends first: only "*" and "?" may remain
      {"a", "a*?", true},
      {"ab", "a*?", true},
      {"abcabd", "*abd", true},            // restart after a false start
      {"abcabc", "*abd", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*x*", false},
      {"file1.tar.gz", "*.gz", true},
      {"x", "?", true},
      {"", "?", true},
      {"", "a", false},
      {"abc", "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatchName(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;
  }
}

TEST(PathElements, LastAndNamePart) {
  // Backslash, slash and colon all end an element, so a name right after a drive is found without
  // a slash, and a trailing separator leaves an empty name.
  EXPECT_STREQ(LastPathElement("1:\\dir\\file.txt"), "file.txt");
  EXPECT_STREQ(LastPathElement("a/b\\c/d"), "d");
  EXPECT_STREQ(LastPathElement("C:name"), "name");
  EXPECT_STREQ(LastPathElement("plain"), "plain");
  EXPECT_STREQ(LastPathElement("dir\\"), "");
  // The 99 shows that a path without a drive stores 0 and does not leave the variable alone.
  u32 prefix = 99;
  EXPECT_STREQ(NamePartAndPrefix(":DATA:\\docs\\a.txt", &prefix), "a.txt");
  // The prefix counts both colons of a label: ":DATA:" is 6 characters, "2:" is 2.
  EXPECT_EQ(prefix, 6u);
  EXPECT_STREQ(NamePartAndPrefix("x/y\\z", &prefix), "z");
  EXPECT_EQ(prefix, 0u);
  EXPECT_STREQ(NamePartAndPrefix("2:name", &prefix), "name");
  EXPECT_EQ(prefix, 2u);
}

TEST(FormatNumber, Sizes) {
  char buf[64];
  // The size includes the terminator. 1234567890 has 10 digits, or 13 characters with commas: size
  // 14 just holds the grouped form, size 11 only the bare digits, and size 10 neither, so nine #
  // signs fill it.
  FormatNumber(1234567890ull, buf, 40);
  EXPECT_STREQ(buf, "1,234,567,890");
  FormatNumber(1234567890ull, buf, 11);
  EXPECT_STREQ(buf, "1234567890");
  FormatNumber(1234567890ull, buf, 10);
  EXPECT_STREQ(buf, "#########");
  FormatNumber(1234567890ull, buf, 14);
  EXPECT_STREQ(buf, "1,234,567,890");
  FormatNumber(0, buf, 40);
  EXPECT_STREQ(buf, "0");
  FormatNumber(999, buf, 40);
  EXPECT_STREQ(buf, "999");
  FormatNumber(1000, buf, 40);
  EXPECT_STREQ(buf, "1,000");
  FormatNumber(1234567, buf, 40);
  EXPECT_STREQ(buf, "1,234,567");
  FormatNumber(18446744073709551615ull, buf, 40);
  EXPECT_STREQ(buf, "18,446,744,073,709,551,615");
  // The filler makes the single terminator visible: size 1 has room for nothing else, and size 0
  // must not touch the buffer at all.
  std::memset(buf, 'z', sizeof buf);
  FormatNumber(5, buf, 1);
  EXPECT_STREQ(buf, "");
  std::memset(buf, 'z', sizeof buf);
  FormatNumber(5, buf, 0);
  EXPECT_EQ(buf[0], 'z');
}

struct LineCase {
  const char* line;
  bool command;
  const char* name;
  const char* arg;   // nullptr: no argument
  const char* text;  // the line from the command on, after the parser cut it
};

TEST(ParseCommandLine, Lines) {
  // A line starting with "#", ";" or "//" after any blanks is a comment, but a single slash
  // belongs to the name. Blanks and at most one "=" separate name and argument, so "echo ==x"
  // passes on "=x". A carriage return at the end is dropped like a blank.
  const LineCase cases[] = {
      {"", false, "", nullptr, ""},
      {"   \t ", false, "", nullptr, ""},
      {"# echo x", false, "", nullptr, ""},
      {"  ; echo x", false, "", nullptr, ""},
      {"// echo x", false, "", nullptr, ""},
      {"/echo x", true, "/echo", "x", "/echo x"},
      {"echo", true, "echo", nullptr, "echo"},
      {"  echo   ", true, "echo", nullptr, "echo"},
      {"echo = two words  ", true, "echo", "two words", "echo = two words"},
      {"echo=x", true, "echo", "x", "echo=x"},
      {"echo =", true, "echo", nullptr, "echo ="},
      {"echo=  ", true, "echo", nullptr, "echo="},
      {"silent\tno\r", true, "silent", "no", "silent\tno"},
      {"echo ==x", true, "echo", "=x", "echo ==x"},
  };
  for (const auto& c : cases) {
    // The parser cuts the line in place, so it needs a writable copy.
    char line[256];
    std::strcpy(line, c.line);
    char name[100] = "junk";
    char arg[256] = "junk";
    bool has = true;
    char* start = nullptr;
    bool got = ParseCommandLine(line, name, sizeof name, arg, sizeof arg, &has, &start);
    ASSERT_EQ(got, c.command) << c.line;
    // Without a command the outputs are not compared, so the remaining columns of those rows do
    // not matter.
    if (!got) continue;
    EXPECT_STREQ(name, c.name) << c.line;
    EXPECT_EQ(has, c.arg != nullptr) << c.line;
    if (c.arg) {
      EXPECT_STREQ(arg, c.arg) << c.line;
    }
    ASSERT_NE(start, nullptr);
    EXPECT_STREQ(start, c.text) << c.line;
  }
  // A name longer than the buffer is cut; an argument too, and that is said (the
  // drivers refuse it); trailing blanks do not count.
  char line[64] = "abcdefghij 0123456789";
  // Five bytes hold four letters and the terminator, and four bytes hold three digits.
  char name[5];
  char arg[4];
  bool has = false;
  bool tooLong = false;
  EXPECT_TRUE(ParseCommandLine(line, name, sizeof name, arg, sizeof arg, &has, nullptr, &tooLong));
  EXPECT_STREQ(name, "abcd");
  EXPECT_STREQ(arg, "012");
  EXPECT_TRUE(tooLong);
  for (const char* fits : {"echo 012", "echo 012  \t", "echo", "echo = 01"}) {
    char text[32];
    std::strcpy(text, fits);
    // Preset to true, so the parser has to clear the flag itself, even for a line without an
    // argument.
    tooLong = true;
    EXPECT_TRUE(
        ParseCommandLine(text, name, sizeof name, arg, sizeof arg, &has, nullptr, &tooLong));
    EXPECT_FALSE(tooLong) << fits;
  }
  // No name buffer: nothing to parse into.
  char other[16] = "echo x";
  EXPECT_FALSE(ParseCommandLine(other, nullptr, 0, nullptr, 0, nullptr, nullptr));
}

class SplitArguments : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so firstError does not carry over from one test to
  // the next.
  OUTPUT_LOG log{"zkaccess"};
  char first[520];
  char rest[520];
};

TEST_F(SplitArguments, Cases) {
  // A run of blanks and commas is one separator, and later commas stay in the rest. A closing
  // quote does not end the first word: "a b"c gives a bc. In the rest only a quoted part at its
  // very start loses its quotes, so "x"y"z" becomes xy"z". An empty first word or an open quote
  // gives 955.
  struct S {
    const char* text;
    u32 rc;
    const char* first;
    const char* rest;
  } cases[] = {
      {"a b", 0, "a", "b"},
      {"a,b", 0, "a", "b"},
      {"a , , \t b c, d", 0, "a", "b c, d"},
      {"\"my file.txt\" dest", 0, "my file.txt", "dest"},
      {"'it is' 'the rest' more", 0, "it is", "the rest more"},
      {"\"a b\"c d", 0, "a bc", "d"},
      {"src \"x\"y\"z\"", 0, "src", "xy\"z\""},
      {"only", 0, "only", ""},
      {",a", 955, "", ""},
      {"\"\" b", 955, "", ""},
      {"\"open", 955, "open", ""},
      {"a 'open", 955, "a", "open"},
  };
  for (const auto& c : cases) {
    u32 rc = log.SplitArguments(c.text, first, rest, sizeof first);
    EXPECT_EQ(rc, c.rc) << c.text;
    // After a refusal only the code is compared, not the buffers.
    if (rc == 0) {
      EXPECT_STREQ(first, c.first) << c.text;
      EXPECT_STREQ(rest, c.rest) << c.text;
    }
  }
  EXPECT_EQ(log.SplitArguments(nullptr, first, rest, sizeof first), 955u);
  EXPECT_EQ(log.SplitArguments("a", first, rest, 0), 955u);
  // Every refusal in this test has the same code, so it is also the first one recorded.
  EXPECT_EQ(log.firstError, 955u);
}

TEST_F(SplitArguments, Lengths) {
  // With size 10 a first word may hold 7 characters, the rest 8.
  EXPECT_EQ(log.SplitArguments("1234567 12345678", first, rest, 10), 0u);
  EXPECT_STREQ(first, "1234567");
  EXPECT_STREQ(rest, "12345678");
  // One character more in either part is refused with 955, not cut to fit.
  EXPECT_EQ(log.SplitArguments("12345678 x", first, rest, 10), 955u);
  EXPECT_EQ(log.SplitArguments("x 123456789", first, rest, 10), 955u);
}

TEST(StripEnclosingQuotes, Pairs) {
  char buf[64];
  // Quotes go only when one pair encloses the whole text. 'a' 'b' also begins and ends with a
  // quote, but those belong to two pairs, so it stays. A lone quote has no partner, and a quote of
  // the other kind inside a pair is plain text.
  StripEnclosingQuotes("'my log.txt'", buf, sizeof buf);
  EXPECT_STREQ(buf, "my log.txt");
  StripEnclosingQuotes("\"it's\"", buf, sizeof buf);
  EXPECT_STREQ(buf, "it's");
  StripEnclosingQuotes("'a' 'b'", buf, sizeof buf);
  EXPECT_STREQ(buf, "'a' 'b'");
  StripEnclosingQuotes("'", buf, sizeof buf);
  EXPECT_STREQ(buf, "'");
  StripEnclosingQuotes("plain", buf, sizeof buf);
  EXPECT_STREQ(buf, "plain");
}

TEST(UnquotedArgument, OnePairGoesAPlainPathStays) {
  char buf[64];
  // Null comes back as null, which keeps a missing argument distinct from an empty one.
  EXPECT_EQ(UnquotedArgument(nullptr, buf, sizeof buf), nullptr);
  EXPECT_STREQ(UnquotedArgument("'1:\\New Dir'", buf, sizeof buf), "1:\\New Dir");
  EXPECT_STREQ(UnquotedArgument("\"1:\\it's\"", buf, sizeof buf), "1:\\it's");
  // A script line's path with blanks and no quotes is the path itself.
  EXPECT_STREQ(UnquotedArgument("1:\\New Dir", buf, sizeof buf), "1:\\New Dir");
  EXPECT_STREQ(UnquotedArgument("", buf, sizeof buf), "");
}

}  // namespace
