// Wildcard matching: the result codes, and the memoised matcher against a plain
// backtracking one on random cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "engine/fsbase/Wildcard.h"

namespace {

// Mode 1 compares letters exactly and mode 0 ignores their case; want is the result code.
struct Case {
  const char* pattern;
  const char* name;
  u32 mode;
  u32 want;
};

// A failure behind a star reads as the name having ended: for "*X" on "ABC" the star tries each
// position and runs out of name. WILD_DIFFERS comes from a mismatch with no star before it, as in
// "a*" on "ABC" in mode 1.
const Case kCases[] = {
    {"*.*", "README", 1, WILD_NAME_ENDED},
    {"*.*", "FILE.TXT", 1, WILD_MATCH},
    {"*.*", "FILE.", 1, WILD_MATCH},
    {"*.*", ".profile", 1, WILD_MATCH},
    {"A*", "A", 1, WILD_MATCH},
    {"?", "", 1, WILD_NAME_ENDED},
    {"AB", "ABC", 1, WILD_PATTERN_ENDED},
    {"a*", "ABC", 1, WILD_DIFFERS},
    {"a*", "ABC", 0, WILD_MATCH},
    {"", "", 1, WILD_MATCH},
    {"", "X", 1, WILD_PATTERN_ENDED},
    {"*", "", 1, WILD_MATCH},
    {"**", "", 1, WILD_NAME_ENDED},   // only a lone star takes an ended name
    {"A**", "A", 1, WILD_NAME_ENDED},
    {"*", "anything at all", 1, WILD_MATCH},
    {"**", "x", 1, WILD_MATCH},
    {"*?", "", 1, WILD_NAME_ENDED},
    {"*?", "x", 1, WILD_MATCH},
    {"*??", "x", 1, WILD_NAME_ENDED},
    {"ABC", "ABC", 1, WILD_MATCH},
    {"ABC", "abc", 1, WILD_DIFFERS},
    {"ABC", "abc", 0, WILD_MATCH},
    {"abc", "ABC", 0, WILD_MATCH},
    {"A?C", "AXC", 1, WILD_MATCH},
    {"A?C", "AC", 1, WILD_NAME_ENDED},
    {"A?C", "ABD", 1, WILD_DIFFERS},
    {"ABCD", "AB", 1, WILD_NAME_ENDED},
    {"*.TXT", "NOTES.TXT", 1, WILD_MATCH},
    {"*.TXT", "NOTES.TXT.BAK", 1, WILD_NAME_ENDED},
    {"*.txt", "NOTES.TXT", 0, WILD_MATCH},
    {"*.txt", "NOTES.TXT", 1, WILD_NAME_ENDED},
    {"*X", "ABC", 1, WILD_NAME_ENDED},
    {"*B", "ABC", 1, WILD_NAME_ENDED},   // B found, then the pattern ends before C
    {"*B*", "ABC", 1, WILD_MATCH},
    {"A*C", "ABBBC", 1, WILD_MATCH},
    {"A*C", "ABBBD", 1, WILD_NAME_ENDED},
    {"*\\", "ABC", 1, WILD_BAD_PATTERN},
    // The escape looks for "*", but the rest is matched from the "\" itself.
    {"*\\*", "A\\*", 1, WILD_NAME_ENDED},
    {"*\\*", "A*", 1, WILD_NAME_ENDED},
    {"*\\\\", "A\\", 1, WILD_NAME_ENDED},
    {"*\\\\", "A\\\\", 1, WILD_MATCH},
    {"X\\", "X\\", 1, WILD_MATCH},       // no star: "\" is an ordinary character
    {"DIR\\*.C", "DIR\\MAIN.C", 1, WILD_MATCH},
    {"\xE9*", "\xE9t\xE9", 1, WILD_MATCH},
    {"\xE9*", "\xC9T\xC9", 0, WILD_DIFFERS},   // upper-casing is ASCII only
};

TEST(WildcardMatch, TableOfCases) {
  for (const Case& c : kCases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name, c.mode), c.want)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" mode " << c.mode;
}

// With UTF-8 callers "?" takes one character and case goes beyond ASCII.
TEST(WildcardMatch, Utf8Characters) {
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_UTF8));
  const Case cases[] = {
      {"caf?.txt", "caf\xc3\xa9.txt", 0, WILD_MATCH},
      {"??.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", 0, WILD_MATCH},
      {"?.txt", "\xf0\x9f\x98\x80.txt", 0, WILD_MATCH},
      {"???.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", 0, WILD_DIFFERS},
      {"CAF\xc3\x89*", "caf\xc3\xa9 cr\xc3\xa8me", 0, WILD_MATCH},
      {"CAF\xc3\x89*", "caf\xc3\xa9", 1, WILD_DIFFERS},
      {"*\xd0\x96", "\xd0\xb6\xd0\xb6", 0, WILD_MATCH},
      {"r?sum?", "r\xe9sum\xe9", 0, WILD_MATCH},          // bytes that are not UTF-8: one each
      {"r\xe9*", "r\xc3\xa9", 0, WILD_DIFFERS},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name, c.mode), c.want)
        << "pattern \"" << c.pattern << "\" name \"" << c.name << "\" mode " << c.mode;
  // The loaded code page outlives the test, so it is put back for those that follow. The checks
  // above use EXPECT, which carries on after a failure and so still gets here.
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN));
}

TEST(WildcardMatch, MissingArgumentsAreABadPattern) {
  EXPECT_EQ(WildcardMatch(nullptr, "A", 1), WILD_BAD_PATTERN);
  EXPECT_EQ(WildcardMatch("A", nullptr, 1), WILD_BAD_PATTERN);
}

// The matcher as first written: plain backtracking, exponential on many stars.
u32 Plain(const char* p, const char* n, bool exact);
// Returns bare numbers that the random test compares with WildcardMatch's codes: 1 match, 2 name
// ended, 3 bad pattern, 4 pattern ended, 5 differs.
u32 PlainStar(const char* p, const char* n, bool exact) {
  while (*p == '*' || *p == '?') {
    if (*p == '?') {
      if (!*n) return 2;
      ++n;
    }
    ++p;
  }
  if (!*p) return 1;
  char look = *p;
  if (look == '\\') {
    if (!p[1]) return 3;
    // Just the character looked for changes; p still points at the backslash. For "*\*" on "A\*"
    // the star finds "*" at the end of the name, but then compares "\" with it and fails.
    look = p[1];
  }
  auto eq = [exact](char a, char b) {
    if (!exact) {
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    }
    return a == b;
  };
  for (; *n; ++n) {
    if (!eq(*n, look)) continue;
    u32 r = Plain(p, n, exact);
    // Codes 1 to 3 end the search: after a 2, a later start would leave even less name for the
    // same pattern. Codes 4 and 5 let the star take more: "*B" on "ABC" gets 4 at B, finds no
    // other B and ends with 2.
    if (r <= 3) return r;
  }
  return 2;
}
u32 Plain(const char* p, const char* n, bool exact) {
  for (; *p; ++p, ++n) {
    // The rest of the pattern must be exactly one star to match an ended name, so "A**" on "A"
    // gives 2.
    if (!*n) return std::strcmp(p, "*") == 0 ? 1 : 2;
    if (*p == '*') return PlainStar(p, n, exact);
    char a = *p, b = *n;
    if (!exact) {
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
    }
    if (a != '?' && a != b) return 5;
  }
  return *n ? 4 : 1;
}

TEST(WildcardMatch, SameCodesAsPlainBacktracking) {
  std::mt19937 rng(31337);
  // Small alphabets, rich in wildcards and shared letters, make matches and near misses common.
  // The - 1 in the draws below leaves out the closing NUL.
  const char patChars[] = "ab*?.\\A";
  const char nameChars[] = "abAB.\\*";
  u32 seen[6] = {};
  for (u32 i = 0; i < 200000; ++i) {
    std::string p, n;
    // At most 12 pattern and 14 name characters, which keeps the exponential matcher quick enough
    // for 200000 rounds.
    u32 lp = rng() % 13, ln = rng() % 15;
    for (u32 k = 0; k < lp; ++k) p += patChars[rng() % (sizeof patChars - 1)];
    for (u32 k = 0; k < ln; ++k) n += nameChars[rng() % (sizeof nameChars - 1)];
    u32 mode = rng() % 2;
    u32 want = Plain(p.c_str(), n.c_str(), mode == 1);
    ASSERT_EQ(WildcardMatch(p.c_str(), n.c_str(), mode), want)
        << "pattern \"" << p << "\" name \"" << n << "\" mode " << mode;
    ++seen[want];
  }
  // Agreement would mean little if the random cases never produced some code, so each of the five
  // must have come up.
  for (u32 code = 1; code <= 5; ++code) EXPECT_GT(seen[code], 0u) << code;
}

TEST(WildcardMatch, ManyStarsFinishAtOnce) {
  // Backtracking would try on the order of C(60, 30) splits here.
  std::string pattern, name(200, 'a');
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "*b";
  std::string longName(4000, 'a');
  std::string longPattern;
  for (int i = 0; i < 300; ++i) longPattern += "a*";
  longPattern += "b";
  u32 r1 = WildcardMatch(pattern.c_str(), name.c_str(), 1);
  u32 r2 = WildcardMatch(longPattern.c_str(), longName.c_str(), 0);
  EXPECT_EQ(r1, WILD_NAME_ENDED);
  EXPECT_EQ(r2, WILD_NAME_ENDED);
  // With a "b" at the very end the same patterns match, so the quick answers above do not come
  // from giving up early.
  name.back() = 'b';
  EXPECT_EQ(WildcardMatch(pattern.c_str(), name.c_str(), 1), WILD_MATCH);
  longName.back() = 'b';
  EXPECT_EQ(WildcardMatch(longPattern.c_str(), longName.c_str(), 1), WILD_MATCH);
}

}  // namespace
