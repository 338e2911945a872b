// Code pages and name conversion, against iconv's tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"

namespace {

class CodePages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN)); }
};

std::u16string ToUtf16(u32 kind, const std::string& bytes, u32 destSize = 512) {
  std::vector<u16> out(destSize / 2 + 1, 0xFFFF);
  CpConvertString(CP_KIND_UTF16, out.data(), kind, bytes.c_str(), destSize);
  std::u16string s;
  for (u16 c : out) {
    if (!c) break;
    s += static_cast<char16_t>(c);
  }
  return s;
}

std::string FromUtf16(u32 kind, const std::u16string& text, u32 destSize = 512) {
  std::vector<u16> src(text.begin(), text.end());
  src.push_back(0);
  std::vector<char> out(destSize + 1, 'Z');
  CpConvertString(kind, out.data(), CP_KIND_UTF16, src.data(), destSize);
  EXPECT_EQ(out[destSize], 'Z');   // nothing past the destination
  return std::string(out.data());
}

// iconv's UTF-16 for each byte 0x20..0xFF of a code page (0 where iconv has none).
std::vector<u16> IconvTable(const char* codepage) {
  std::vector<u16> table(256, 0);
  zktest::TempDir dir;
  for (int b = 0x20; b <= 0xFF; ++b) {
    std::string in(1, static_cast<char>(b));
    std::string inFile = dir.File("in"), outFile = dir.File("out");
    zktest::WriteFile(inFile, in);
    zktest::RunResult r = zktest::Run(std::string("iconv -f ") + codepage + " -t UTF-16LE " + inFile + " > " + outFile);
    std::string out;
    if (r.status == 0 && zktest::ReadFile(outFile, out) && out.size() == 2) {
      table[b] = static_cast<u16>(static_cast<u8>(out[0]) | static_cast<u8>(out[1]) << 8);
    }
  }
  return table;
}

TEST_F(CodePages, Dos850MatchesIconv) {
  if (!zktest::RequireTool("iconv")) GTEST_SKIP();
  std::vector<u16> ref = IconvTable("CP850");
  for (int b = 0x20; b <= 0xFF; ++b) {
    ASSERT_NE(ref[b], 0) << "iconv has no mapping for " << b;
    std::u16string u = ToUtf16(CP_KIND_DOS, std::string(1, static_cast<char>(b)));
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(static_cast<u16>(u[0]), ref[b]) << "byte " << b;
  }
  // BIOS is the DOS table.
  EXPECT_EQ(GetCodePageInfo(CP_KIND_BIOS), GetCodePageInfo(CP_KIND_DOS));
  EXPECT_EQ(GetCodePageInfo(CP_KIND_DOS)->GetCodePageNumber(), 850u);
}

TEST_F(CodePages, Win1252MatchesIconvButFiveBytes) {
  if (!zktest::RequireTool("iconv")) GTEST_SKIP();
  std::vector<u16> ref = IconvTable("CP1252");
  const int own[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  for (int b = 0x20; b <= 0xFF; ++b) {
    std::u16string u = ToUtf16(CP_KIND_WIN, std::string(1, static_cast<char>(b)));
    ASSERT_EQ(u.size(), 1u);
    bool isOwn = std::find(std::begin(own), std::end(own), b) != std::end(own);
    if (isOwn) {
      EXPECT_EQ(static_cast<u16>(u[0]), b) << "byte " << b;
    } else {
      ASSERT_NE(ref[b], 0) << "iconv has no mapping for " << b;
      EXPECT_EQ(static_cast<u16>(u[0]), ref[b]) << "byte " << b;
    }
  }
  EXPECT_EQ(GetCodePageInfo(CP_KIND_WIN), GetCodePageInfo(CP_KIND_UNIX));
  EXPECT_EQ(CpGetApiCodePage(), 1252u);
  EXPECT_EQ(CpGetApiKind(), CP_KIND_WIN);
}

TEST_F(CodePages, RoundTripsForEveryMappedCharacter) {
  for (u32 kind : {CP_KIND_DOS, CP_KIND_WIN, CP_KIND_BIOS, CP_KIND_UNIX}) {
    std::vector<int> bytes = {0x09, 0x0A, 0x0D};
    for (int b = 0x20; b <= 0xFF; ++b) bytes.push_back(b);
    for (int b : bytes) {
      std::string one(1, static_cast<char>(b));
      std::u16string u = ToUtf16(kind, one);
      ASSERT_EQ(u.size(), 1u);
      EXPECT_EQ(FromUtf16(kind, u), one) << "kind " << kind << " byte " << b;
    }
  }
  // A whole text through each page and back.
  std::string all;
  for (int b = 0x20; b <= 0xFF; ++b) all += static_cast<char>(b);
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, ToUtf16(CP_KIND_DOS, all)), all);
  EXPECT_EQ(FromUtf16(CP_KIND_WIN, ToUtf16(CP_KIND_WIN, all)), all);
}

TEST_F(CodePages, EdgeCases) {
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, u"\u0174"), "W");          // its alternate form
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, u"\u20AC"), "?");
  EXPECT_EQ(FromUtf16(CP_KIND_WIN, u"\u20AC"), "\x80");
  EXPECT_EQ(ToUtf16(CP_KIND_DOS, "\x01"), u"\u0001");
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, u"\u0001"), "?");
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, u"\u01C5\u0149\uFF21\u00C6\u01E2"), "DnA\x92" "A");   // AE is in 850
  EXPECT_EQ(FromUtf16(CP_KIND_DOS, u"\u4E2D"), "?");
  // DOS to WIN goes through UTF-16: CP850 0x82 is e acute, CP1252 0xE9.
  char out[16];
  CpConvertString(CP_KIND_WIN, out, CP_KIND_DOS, "\x82t\x82", sizeof out);
  EXPECT_STREQ(out, "\xE9t\xE9");
  // WIN and UNIX share one table: copied as it is.
  CpConvertString(CP_KIND_UNIX, out, CP_KIND_WIN, "\x81\x9D\x80z", sizeof out);
  EXPECT_STREQ(out, "\x81\x9D\x80z");
  // MAC has no table: empty either way.
  std::memset(out, 'Q', sizeof out);
  CpConvertString(CP_KIND_MAC, out, CP_KIND_WIN, "abc", sizeof out);
  EXPECT_STREQ(out, "");
  CpConvertString(CP_KIND_WIN, out, CP_KIND_MAC, "abc", sizeof out);
  EXPECT_STREQ(out, "");
  u16 w[8];
  std::memset(w, 0x55, sizeof w);
  CpConvertString(CP_KIND_UTF16, w, CP_KIND_MAC, "abc", sizeof w);
  EXPECT_EQ(w[0], 0);
  // In place: the text is read before the destination is cleared.
  char inPlace[16] = "\x82t\x82";
  CpConvertString(CP_KIND_WIN, inPlace, CP_KIND_DOS, inPlace, sizeof inPlace);
  EXPECT_STREQ(inPlace, "\xE9t\xE9");
  // Destination sizes.
  EXPECT_EQ(ToUtf16(CP_KIND_WIN, "abcdefgh", 10), u"abcd");
  EXPECT_EQ(FromUtf16(CP_KIND_WIN, u"abcdefgh", 4), "abc");
  CpConvertString(CP_KIND_DOS, out, CP_KIND_WIN, "abcdef", 4);
  EXPECT_STREQ(out, "abc");
  CpConvertString(CP_KIND_WIN, out, CP_KIND_WIN, "abcdef", 4);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(CpConvertString(CP_KIND_WIN, out, CP_KIND_WIN, "x", 0), out);
  // UTF-16 to UTF-16 keeps one character for the terminator.
  u16 src[] = {'a', 'b', 'c', 'd', 0};
  u16 dst[3];
  CpConvertString(CP_KIND_UTF16, dst, CP_KIND_UTF16, src, sizeof dst);
  EXPECT_EQ(dst[0], 'a');
  EXPECT_EQ(dst[1], 'b');
  EXPECT_EQ(dst[2], 0);
}

TEST_F(CodePages, CaseAndCompare) {
  u16 a[] = {0x00DF, 0};
  u16 b[] = {'S', 'S', 0};
  EXPECT_NE(CpStrICmp(CP_KIND_UTF16, a, b), 0);
  u16 omega[] = {0x03C9, 0}, bigOmega[] = {0x03A9, 0};
  EXPECT_EQ(CpStrICmp(CP_KIND_UTF16, omega, bigOmega), 0);
  EXPECT_EQ(CpStrICmp(CP_KIND_WIN, "Hello", "hELLO"), 0);
  EXPECT_LT(CpStrICmp(CP_KIND_WIN, "abc", "abd"), 0);
  EXPECT_GT(CpStrICmp(CP_KIND_WIN, "abd", "ABC"), 0);
  EXPECT_EQ(CpStrICmp(CP_KIND_DOS, "\x82t\x82", "\x90T\x90"), 0);   // e acute against E acute
  EXPECT_EQ(CpStrNICmp(CP_KIND_WIN, "abcX", "ABCY", 3), 0);
  EXPECT_EQ(CpStrICmp(CP_KIND_WIN, "ab", "abc"), -'c');
  EXPECT_EQ(CpStrICmp(CP_KIND_WIN, "abc", "ab"), 'c');
  EXPECT_LT(CpStrICmp(CP_KIND_WIN, nullptr, "a"), 0);
  EXPECT_EQ(CpStrICmp(CP_KIND_WIN, nullptr, nullptr), 0);
  EXPECT_EQ(CpStrICmp(CP_KIND_MAC, "aBc", "AbC"), 0);

  char text[] = "abc\x82\x01z";
  CpStrUpr(CP_KIND_DOS, text);
  EXPECT_STREQ(text, "ABC\x90\x01Z");   // controls stay as they are
  char win[] = "stra\xDF" "e\xFF";
  CpStrUpr(CP_KIND_WIN, win);
  EXPECT_STREQ(win, "STRA\xDF" "E\x9F");   // sharp s stays; y diaeresis becomes 0x9F
  u16 wide[] = {'a', 0x00E9, 0x03C2, 0x10D0, 0};
  CpStrUpr(CP_KIND_UTF16, wide);
  EXPECT_EQ(wide[0], 'A');
  EXPECT_EQ(wide[1], 0x00C9);
  EXPECT_EQ(wide[2], 0x03A3);
  EXPECT_EQ(wide[3], 0x10D0);   // Georgian stays in comparison mode

  EXPECT_EQ(CpMapCharCase(0x00FF, 2), 0x0178);
  EXPECT_EQ(CpMapCharCase(0x10D0, 1), 0x10A0);
  EXPECT_EQ(CpMapCharCase(0x0131, 0), 'I');
  EXPECT_EQ(CpMapCharCase(0x0131, 2), 0x0131);
  EXPECT_EQ(CpMapCharCase(0x01C6, 2), 0x01C4);
  EXPECT_EQ(CpMapCharCase(0x01C7, 2), 0x01C7);
  EXPECT_EQ(CpMapCharCase(0x0192, 2), 0x0191);
  EXPECT_EQ(CpMapCharCase(0x0199, 2), 0x0198);
  EXPECT_EQ(CpMapCharCase(0x0193, 2), 0x0193);   // between the steps
  EXPECT_EQ(CpMapCharCase(0x1F51, 2), 0x1F59);
  EXPECT_EQ(CpMapCharCase(0xFF41, 2), 0xFF21);
  EXPECT_EQ(CpMapCharLower('A'), 'a');
  EXPECT_EQ(CpMapCharLower(0x0178), 0x00FF);
  EXPECT_EQ(CpCharUpper(CP_KIND_WIN, 'q'), 'Q');
  EXPECT_EQ(CpCharUpper(CP_KIND_DOS, 0x82), 0x90);
}

TEST_F(CodePages, DoubleByteTests) {
  EXPECT_FALSE(CpIsLeadByte(0x85, 932));
  EXPECT_TRUE(CpIsLeadByte(0x85, 936));
  EXPECT_TRUE(CpIsTrailByte(0x90, 949));
  EXPECT_FALSE(CpIsTrailByte(0x5B, 949));
  EXPECT_TRUE(CpIsLeadByte(0xED, 932));
  EXPECT_FALSE(CpIsLeadByte(0x81, 1252));
  EXPECT_TRUE(CpIsDbcsCodePage(950));
  EXPECT_FALSE(CpIsDbcsCodePage(850));
  EXPECT_FALSE(GetCodePageInfo(CP_KIND_WIN)->HasDoubleByte());
}

// A small double-byte table built here: two lead bytes, trail bytes from 0x40.
std::vector<u8> DbcsTable() {
  std::vector<u8> t;
  auto put32 = [&](u32 v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<u8>(v >> (8 * i)));
  };
  auto put16 = [&](u16 v) {
    t.push_back(static_cast<u8>(v));
    t.push_back(static_cast<u8>(v >> 8));
  };
  put32(0);   // size, filled in below
  put32(932);
  put32(2);
  put16('?');
  u8 ranges[12] = {0x81, 0x82};
  t.insert(t.end(), ranges, ranges + 12);
  put32(2);
  put16('A');
  put16('A');
  put16('B');
  put16('B');
  u32 span = 256 - 0x40;
  put32(2 * span);
  put32(0x40);
  put32(2);
  for (u32 i = 0; i < 2 * span; ++i) put16(static_cast<u16>(0x4E00 + i));
  u32 size = static_cast<u32>(t.size());
  std::memcpy(t.data(), &size, 4);
  return t;
}

TEST(CodePageInfo, DoubleByteTable) {
  std::vector<u8> t = DbcsTable();
  CODEPAGE_INFO info;
  ASSERT_TRUE(info.Init(t.data(), static_cast<u32>(t.size()), nullptr, true));
  EXPECT_TRUE(info.HasDoubleByte());
  EXPECT_TRUE(info.IsLeadByte(0x81));
  EXPECT_FALSE(info.IsLeadByte(0x83));
  const u8 pair[] = {0x82, 0x41, 0};
  EXPECT_EQ(info.ToUnicode(pair), 0x4E00 + (256 - 0x40) + 1);
  EXPECT_EQ(info.NextChar(pair), pair + 2);
  EXPECT_EQ(info.UnicodeToCode(0x4E01), 0x8141);
  u8 out[4];
  u32 n = 0;
  EXPECT_TRUE(info.AppendFromUnicode(0x4E01, out, &n, sizeof out));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 0x41);
  EXPECT_FALSE(info.AppendFromUnicode(0x4E01, out, &n, sizeof out));   // no room for two more and a zero
  const u8 lone[] = {0x81, 0x20, 0};
  EXPECT_EQ(info.ToUnicode(lone), '?');
  // Broken tables are refused.
  std::vector<u8> bad = t;
  bad[0] ^= 1;
  CODEPAGE_INFO other;
  EXPECT_FALSE(other.Init(bad.data(), static_cast<u32>(bad.size()), nullptr, false));
  bad = t;
  bad[38 + 8] = 3;   // lead-byte count that disagrees with the cells
  EXPECT_FALSE(other.Init(bad.data(), static_cast<u32>(bad.size()), nullptr, false));
  EXPECT_FALSE(other.Init(t.data(), 30, nullptr, false));
}

TEST(CodePageLoad, BrokenTableFailsTheLoad) {
  std::vector<u8> r(GetResourceFileData(), GetResourceFileData() + GetResourceFileLength());
  // Find the DOS table by its code-page number and break its size field.
  u8 sig[8] = {0xAE, 0x03, 0, 0, 0x52, 0x03, 0, 0};   // 942, 850
  auto it = std::search(r.begin(), r.end(), sig, sig + 8);
  ASSERT_NE(it, r.end());
  *it = 0xAD;
  EXPECT_FALSE(LoadCodePages(r.data(), static_cast<u32>(r.size()), CP_KIND_WIN));
  EXPECT_EQ(GetCodePageInfo(CP_KIND_DOS), nullptr);
  char out[8];
  CpConvertString(CP_KIND_DOS, out, CP_KIND_WIN, "abc", sizeof out);
  EXPECT_STREQ(out, "");
  // The callers' kind must have a table.
  EXPECT_FALSE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_UTF16));
  EXPECT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN));
  EXPECT_NE(GetCodePageInfo(CP_KIND_DOS), nullptr);
}

TEST(CodePageLoad, AlternateFormsTable) {
  std::vector<u8> alt(1564);
  ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false));
  ASSERT_EQ(GetResourceSection("LATIN", "ALT_FORMS", alt.data(), 1564), 1564);
  u16 prev = 0;
  for (u32 i = 0; i < 391; ++i) {
    u16 c = static_cast<u16>(alt[4 * i] | alt[4 * i + 1] << 8);
    u16 r = static_cast<u16>(alt[4 * i + 2] | alt[4 * i + 3] << 8);
    EXPECT_GT(c, prev);
    prev = c;
    EXPECT_LT(r, 0x80) << std::hex << c;
    if (c >= 0xFF01) {
      EXPECT_EQ(r, c - 0xFF01 + 0x21);
    }
  }
}

// UTF-8, the callers' kind on Linux: built in, with no table of its own.
TEST(CodePageUtf8, ConvertsEveryNameWhole) {
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_UTF8));
  EXPECT_EQ(CpGetApiKind(), CP_KIND_UTF8);
  EXPECT_EQ(CpGetApiCodePage(), CP_UTF8_CODE_PAGE);
  EXPECT_TRUE(CpHasKind(CP_KIND_UTF8));
  EXPECT_FALSE(CpHasKind(CP_KIND_MAC));
  // To UTF-16 and back, a character beyond U+FFFF as a pair.
  const std::string text = "Caf\xc3\xa9 \xce\xa9 \xd0\x96 \xe6\x97\xa5 \xed\x95\x9c \xf0\x9f\x98\x80";
  const std::u16string wide = u"Caf\u00e9 \u03a9 \u0416 \u65e5 \ud55c \U0001F600";
  EXPECT_EQ(ToUtf16(CP_KIND_UTF8, text), wide);
  EXPECT_EQ(FromUtf16(CP_KIND_UTF8, wide), text);
  // A lone surrogate of an NTFS name crosses as its 3-byte form and back.
  EXPECT_EQ(FromUtf16(CP_KIND_UTF8, u"a\xd800"), "a\xed\xa0\x80");
  EXPECT_EQ(ToUtf16(CP_KIND_UTF8, "a\xed\xa0\x80"), std::u16string(u"a\xd800"));
  // A byte that is not UTF-8 has no character: '?' (callers refuse such names first).
  EXPECT_EQ(ToUtf16(CP_KIND_UTF8, "r\xe9sum\xe9"), u"r?sum?");
  EXPECT_FALSE(CpIsUtf8("r\xe9sum\xe9"));
  EXPECT_FALSE(CpIsUtf8("\xc0\xaf"));        // overlong
  EXPECT_FALSE(CpIsUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_TRUE(CpIsUtf8(text.c_str()));
  // Cut only between characters: 6 bytes hold "a\u00e9" and the zero, not half of U+65E5.
  EXPECT_EQ(FromUtf16(CP_KIND_UTF8, u"a\u00e9\u65e5", 6), "a\xc3\xa9");
  char small[6];
  CpConvertString(CP_KIND_UTF8, small, CP_KIND_UTF8, "a\xc3\xa9\xe6\x97\xa5", sizeof small);
  EXPECT_STREQ(small, "a\xc3\xa9");
  // A pair that does not fit whole is left out: 6 bytes hold two places and the zero.
  EXPECT_EQ(ToUtf16(CP_KIND_UTF8, "ab\xf0\x9f\x98\x80", 6), u"ab");
  // Code page 850 both ways (short names, labels); an alternate form for U+0174.
  char dos[16];
  CpConvertString(CP_KIND_DOS, dos, CP_KIND_UTF8, "\xc3\xa9\xc5\xb4\xe6\x97\xa5\xf0\x9f\x98\x80", sizeof dos);
  EXPECT_STREQ(dos, "\x82W??");
  char back[16];
  CpConvertString(CP_KIND_UTF8, back, CP_KIND_DOS, "\x82\x99", sizeof back);
  EXPECT_STREQ(back, "\xc3\xa9\xc3\x96");
  // Case.
  EXPECT_EQ(CpStrICmp(CP_KIND_UTF8, "caf\xc3\xa9 \xd0\xb6", "CAF\xc3\x89 \xd0\x96"), 0);
  EXPECT_NE(CpStrICmp(CP_KIND_UTF8, "caf\xc3\xa9", "cafe"), 0);
  char upper[] = "\xc3\xb1" "and\xc3\xba \xf0\x9f\x98\x80";
  CpStrUpr(CP_KIND_UTF8, upper);
  EXPECT_STREQ(upper, "\xc3\x91" "AND\xc3\x9a \xf0\x9f\x98\x80");
  ASSERT_TRUE(LoadCodePages(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN));
}

}  // namespace

// A text of a given length is asked whole, eight bytes at a step and the rest one by
// one: a high byte is found at every place, a zero byte ends nothing, and a byte past
// the length is not looked at.
TEST(CodePageBytes, HighBytesAtEveryPlaceOfALength) {
  for (size_t length = 0; length <= 19; ++length) {
    std::string text(length + 1, 'a');
    if (length > 2) text[1] = '\0';
    text[length] = '\x80';   // just past the length
    EXPECT_FALSE(CpHasHighBytes(text.data(), length)) << length;
    for (size_t at = 0; at < length; ++at) {
      std::string high = text;
      high[at] = '\xC3';
      EXPECT_TRUE(CpHasHighBytes(high.data(), length)) << length << " at " << at;
    }
  }
}
