// NTFS names and paths.
#include <gtest/gtest.h>

#include <string>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"
#include "engine/disk/Memory.h"
#include "fs/ntfs/NtfsNames.h"

namespace {

// Checks how NTFS names are ordered and validated, how paths are taken apart, and how 8-bit text
// becomes UTF-16. Expected results sit in tables or in short call chains where one call's output
// feeds the next. Guard characters planted in the buffers show what a call must leave untouched.
// Comparison results are reduced to their sign first, because their size depends on the characters
// that differ.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(NtfsNames, CompareNames) {
  struct Case {
    std::u16string a, b;
    // The sign for "ab" against "ab\0" is still -1 although the extra character is 0, so length
    // has to decide there. "x_" sorts after "xa" because '_' (0x5F) is above 'A' (0x41); folding
    // to lower case would reverse it.
    int sign;
  } cases[] = {
      {u"abc", u"ABD", -1}, {u"ab", u"abc", -1},  {u"ABC", u"abc", 0},  {u"abc", u"ab", 1},
      {u"", u"", 0},        {u"", u"a", -1},      {u"b", u"A", 1},      {u"\u00e9t\u00e9", u"\u00c9T\u00c9", 0},
      {u"\u03c3", u"\u03a3", 0}, {u"ab", std::u16string(u"ab\0", 3), -1}, {u"x_", u"xa", 1},
  };
  for (const Case& c : cases) {
    const int r = CompareNames(static_cast<u32>(c.a.size()), c.a.data(),
                               static_cast<u32>(c.b.size()), c.b.data());
    EXPECT_EQ(Sign(r), c.sign) << std::string(c.a.begin(), c.a.end()) << " / "
                               << std::string(c.b.begin(), c.b.end());
    const int back = CompareNames(static_cast<u32>(c.b.size()), c.b.data(),
                                  static_cast<u32>(c.a.size()), c.a.data());
    EXPECT_EQ(Sign(back), -c.sign);
  }
  // The first difference as upper1 - upper2; a longer name its next character.
  EXPECT_EQ(CompareNames(3, u"abc", 3, u"ABD"), 'C' - 'D');
  // The extra character comes back as it stands, 'c' and not 'C': folding applies only where two
  // characters are compared.
  EXPECT_EQ(CompareNames(3, u"abc", 2, u"ab"), 'c');
  EXPECT_EQ(CompareNames(2, u"ab", 3, u"abc"), -'c');
}

TEST(NtfsNames, ValidNamesAndPaths) {
  const std::u16string n255(255, u'n'), n256(256, u'n');
  struct Case {
    std::u16string text;
    // A separator rules out a name but not a path. The limit of 255 characters holds for a
    // component, not the whole path, so "dir\" plus 255 characters passes. One leading backslash
    // is accepted; an empty component elsewhere is refused.
    u32 name, path;
  } cases[] = {
      {u"file.txt", 1, 1},     {u"a*b?", 1, 1},         {u"a:b", 0, 0},
      {u"a|b", 0, 0},          {u"a<b", 0, 0},          {u"a>b", 0, 0},
      {u"a\"b", 0, 0},         {u"a\u001fb", 0, 0},     {u"a\u0001", 0, 0},
      {u"", 0, 0},             {n255, 1, 1},            {n256, 0, 0},
      {u"dir\\file", 0, 1},    {u"\\dir\\file", 0, 1},  {u"\\", 0, 0},
      {u"dir\\", 0, 0},        {u"dir\\\\file", 0, 0},  {u"\\\\file", 0, 0},
      {u"dir\\" + n255, 0, 1}, {u"dir\\" + n256, 0, 0}, {u"dir\\a:b", 0, 0},
      {u"sp ace\\\u00e9", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidNtfsName(c.text.c_str()), c.name) << c.text.size();
    EXPECT_EQ(IsValidNtfsPath(c.text.c_str()), c.path) << std::string(c.text.begin(), c.text.end());
  }
  EXPECT_EQ(IsValidNtfsName(nullptr), 0u);
  EXPECT_EQ(IsValidNtfsPath(nullptr), 0u);
}

TEST(NtfsNames, NextPathComponent) {
  char16_t buffer[8];
  const char16_t* rest = nullptr;
  const char16_t* path = u"abc\\de\\f";
  ASSERT_EQ(NextPathComponent(path, u'\\', &rest, buffer, 8), 0u);
  EXPECT_EQ(std::u16string(buffer), u"abc");
  // Three characters plus the separator: rest already stands on "de", so it can go straight into
  // the next call.
  EXPECT_EQ(rest, path + 4);
  ASSERT_EQ(NextPathComponent(rest, u'\\', &rest, buffer, 8), 0u);
  EXPECT_EQ(std::u16string(buffer), u"de");
  EXPECT_EQ(NextPathComponent(rest, u'\\', &rest, buffer, 8), 746u);   // the last one
  EXPECT_EQ(std::u16string(buffer), u"f");
  EXPECT_EQ(*rest, 0);
  EXPECT_EQ(NextPathComponent(u"", u'\\', &rest, buffer, 8), 747u);
  // A leading separator makes an empty first component, which gives the same 747 as an empty text.
  EXPECT_EQ(NextPathComponent(u"\\x", u'\\', &rest, buffer, 8), 747u);
  // Seven characters fit eight with the terminator; eight do not.
  EXPECT_EQ(NextPathComponent(u"1234567\\x", u'\\', &rest, buffer, 8), 0u);
  // The guard shows that a component too long for the buffer is refused before anything is copied,
  // not cut short.
  buffer[0] = u'Z';
  EXPECT_EQ(NextPathComponent(u"12345678\\x", u'\\', &rest, buffer, 8), 3000u);
  EXPECT_EQ(buffer[0], u'Z');
}

TEST(NtfsNames, SplitAtCharacters) {
  std::u16string p = u"a\\b\\c";
  char16_t* name = nullptr;
  ASSERT_EQ(SplitAtLastChar(p.data(), u'\\', &name), 0u);
  // The split ends the text in place, but p.size() is still 5, so the comparison has to go through
  // c_str() to stop at the new end.
  EXPECT_EQ(std::u16string(p.c_str()), u"a\\b");
  EXPECT_EQ(std::u16string(name), u"c");
  std::u16string q = u"a\\b\\c";
  char16_t* rest = nullptr;
  char16_t* head = nullptr;
  ASSERT_EQ(SplitAtChar(q.data(), u'\\', &rest, &head), 0u);
  EXPECT_EQ(std::u16string(head), u"a");
  EXPECT_EQ(std::u16string(rest), u"b\\c");
  std::u16string none = u"abc";
  EXPECT_EQ(SplitAtLastChar(none.data(), u'\\', &name), 746u);
  EXPECT_EQ(SplitAtChar(none.data(), u'\\', &rest, &head), 746u);
  EXPECT_EQ(none, u"abc");
}

TEST(NtfsNames, WideningTexts) {
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN));
  char16_t* wide = nullptr;
  ASSERT_EQ(AnsiToUtf16("Caf\xe9 1", &wide), 0u);   // Windows-1252
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(std::u16string(wide), u"Caf\u00e9 1");
  // The widened text is the caller's to free; zkFreeMemory takes the pointer's address so that it
  // can clear it as well.
  EXPECT_EQ(zkFreeMemory(&wide), 0u);
  EXPECT_EQ(wide, nullptr);
  EXPECT_EQ(AnsiToUtf16(nullptr, &wide), 4u);
  EXPECT_EQ(AnsiToUtf16("x", nullptr), 4u);

  char16_t buffer[NTFS_ASCII_WIDEN_MAX + 1];
  // AsciiToUtf16 adds no terminator, so this character survives and the text below must be built
  // from an explicit length.
  buffer[3] = u'#';
  u32 count = 0;
  AsciiToUtf16("abc", &count, buffer);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(buffer, 3), u"abc");
  EXPECT_EQ(buffer[3], u'#');
  const std::string longText(300, 'q');
  // This is the buffer's last element, one past the most that may be written; the 300 characters
  // are cut at the limit.
  buffer[NTFS_ASCII_WIDEN_MAX] = u'#';
  AsciiToUtf16(longText.c_str(), &count, buffer);
  EXPECT_EQ(count, NTFS_ASCII_WIDEN_MAX);
  EXPECT_EQ(buffer[NTFS_ASCII_WIDEN_MAX - 1], u'q');
  EXPECT_EQ(buffer[NTFS_ASCII_WIDEN_MAX], u'#');
}

}  // namespace
