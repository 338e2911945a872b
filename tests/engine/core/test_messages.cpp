// The embedded message resource and the %1..%4 formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/Messages.h"

namespace {

// Turns \n, \r and \t into their control characters. Any other character after a backslash stands
// for itself, so a doubled backslash gives one; a single backslash at the very end is kept.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The message source kept in resources/.
std::map<u32, std::string> SourceMessages() {
  std::map<u32, std::string> m;
  std::ifstream in(std::string(ZK_SOURCE_DIR) + "/resources/messages.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // id, name, text
    size_t tab = line.find('\t');
    // A line without a first tab carries npos on to the check below, so lines with fewer than two
    // tabs are skipped.
    size_t text = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    if (text == std::string::npos) continue;
    // The text runs to the end of the line, further tabs included. If an id occurs twice the later
    // line wins, and stoul throws when the field does not start with a number.
    m[static_cast<u32>(std::stoul(line.substr(0, tab)))] = Unescape(line.substr(text + 1));
  }
  return m;
}

// A copy, so that the header tests can change bytes without touching the embedded data.
std::vector<u8> Resource() {
  return std::vector<u8>(GetResourceFileData(), GetResourceFileData() + GetResourceFileLength());
}

// The loaded resources are global, and tests here clear or replace them. Loading again in TearDown
// keeps that from reaching whatever test runs next.
class Messages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false)); }
  void TearDown() override { LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false); }
};

TEST_F(Messages, EveryMessageOfTheSourceReturnsItsText) {
  std::map<u32, std::string> src = SourceMessages();
  // Without this a source file that cannot be opened would give an empty map, and the loop would
  // pass without checking anything.
  ASSERT_GT(src.size(), 100u);
  for (const auto& [id, text] : src) EXPECT_EQ(GetString(id), text) << "message " << id;
  // Texts that the switch parser and the partition names rely on.
  EXPECT_STREQ(GetString(656), "Switch %1 is unknown.");
  EXPECT_STREQ(GetString(436), "Unallocated");
  EXPECT_STREQ(GetString(437), "(Hex)");
  // A result of 0 means the message starts with this text; the rest of it is not compared here.
  EXPECT_EQ(std::string(GetString(16)).find("%1 has found an extended partition on disk %2\n"), 0u);
}

TEST_F(Messages, AbsentIdsAreNotFound) {
  EXPECT_STREQ(GetString(109), "String Not Found");
  EXPECT_STREQ(GetString(0), "String Not Found");
  EXPECT_STREQ(GetString(682), "String Not Found");   // FDSP's help, which the resource lacks
  EXPECT_STREQ(GetString(0xFFFFFFFF), "String Not Found");
  // Clearing drops the messages and the sections alike: a lookup then gives the fallback text, and
  // a section request answers 0.
  g_languageResources.Clear();
  EXPECT_STREQ(GetString(656), "String Not Found");
  EXPECT_EQ(GetResourceSection("LANGSPECIFIC", "MBR", nullptr, 0), 0);
}

TEST_F(Messages, HeaderChecks) {
  std::vector<u8> r = Resource();
  // The signature is compared without regard to case.
  std::vector<u8> lower = r;
  for (int i = 0; i < 24; ++i) lower[i] = static_cast<u8>(std::tolower(lower[i]));
  EXPECT_TRUE(LoadLanguageResources(lower.data(), static_cast<u32>(lower.size()), true));
  EXPECT_STREQ(GetString(656), "Switch %1 is unknown.");

  std::vector<u8> v2 = r;
  // Only version 1 is accepted; the parse further down reads 1 from the unchanged data.
  v2[26] = 2;
  EXPECT_FALSE(LoadLanguageResources(v2.data(), static_cast<u32>(v2.size()), true));
  // The length has to match exactly: one byte less fails, and so does one byte more below.
  EXPECT_FALSE(LoadLanguageResources(r.data(), static_cast<u32>(r.size()) - 1, true));
  std::vector<u8> longer = r;
  longer.push_back(0);
  EXPECT_FALSE(LoadLanguageResources(longer.data(), static_cast<u32>(longer.size()), true));
  std::vector<u8> badSig = r;
  badSig[25] = 0;
  EXPECT_FALSE(LoadLanguageResources(badSig.data(), static_cast<u32>(badSig.size()), true));
  EXPECT_FALSE(LoadLanguageResources(r.data(), 30, true));
  EXPECT_FALSE(LoadLanguageResources(nullptr, 100, true));
  // A message count that runs past the end fails instead of reading beyond it.
  std::vector<u8> hugeN = r;
  // Raises the message count far beyond the data. The index takes eight bytes a message, so the
  // size check must come before any entry is read.
  hugeN[34] = hugeN[35] = hugeN[36] = 0xFF;
  EXPECT_FALSE(LoadLanguageResources(hugeN.data(), static_cast<u32>(hugeN.size()), true));
  u32 h = 0, ver = 0, n = 0, t = 0, m = 0, bytes = 0;
  const u8* idx = nullptr;
  RESOURCE_SECTION_ENTRY* table = nullptr;
  EXPECT_FALSE(ParseResourceHeader(hugeN.data(), static_cast<u32>(hugeN.size()), &h, &ver, &n, &t, &idx, &m,
                                   &table, &bytes));
  // A failed parse leaves a count of 0 and a null table, so there is nothing for the caller to
  // free.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(table, nullptr);
  // A failed load leaves the earlier one in place.
  EXPECT_STREQ(GetString(656), "Switch %1 is unknown.");

  ASSERT_TRUE(ParseResourceHeader(r.data(), static_cast<u32>(r.size()), &h, &ver, &n, &t, &idx, &m, &table, &bytes));
  EXPECT_EQ(ver, 1u);
  EXPECT_EQ(m, 5u);
  EXPECT_STREQ(table[0].name, "ALT_FORMS LATIN");
  EXPECT_EQ(table[0].size, 1564);
  EXPECT_STREQ(table[3].name, "CODEPAGE_INFO CP_WIN");
  // A negative size marks a section without data of its own. The total below adds four sizes for
  // five sections, 1564 + 942 + 942 + 512 = 3960, yet CP_WIN can still be read as 942 bytes, equal
  // to CP_UNIX.
  EXPECT_EQ(table[3].size, -2);
  EXPECT_EQ(bytes, 1564u + 942u + 942u + 512u);
  // Ids ascend with no aliases.
  for (u32 i = 1; i < n; ++i) {
    u32 a, b;
    // The id is the first four bytes of an eight-byte entry. It is copied out because the index
    // need not be aligned for a u32. Strict ascent also rules out duplicate ids.
    std::memcpy(&a, idx + 8 * (i - 1), 4);
    std::memcpy(&b, idx + 8 * i, 4);
    EXPECT_LT(a, b);
  }
  // The parser allocates the table and the caller has to free it, with delete[].
  delete[] table;
}

TEST_F(Messages, Sections) {
  std::vector<u8> win(942), unix_(942);
  // The arguments go name first, then kind, the reverse of the order in the table entry
  // "CODEPAGE_INFO CP_WIN".
  EXPECT_EQ(GetResourceSection("CP_WIN", "CODEPAGE_INFO", win.data(), 942), 942);
  EXPECT_EQ(GetResourceSection("CP_UNIX", "CODEPAGE_INFO", unix_.data(), 942), 942);
  EXPECT_EQ(win, unix_);
  std::vector<u8> small(941, 0xEE);
  // A buffer that is too small gets the needed size as a negative number and is left untouched. A
  // null buffer of size 0 therefore serves to ask for the size.
  EXPECT_EQ(GetResourceSection("CP_WIN", "CODEPAGE_INFO", small.data(), 941), -942);
  EXPECT_EQ(small[0], 0xEE);
  EXPECT_EQ(GetResourceSection("CP_WIN", "CODEPAGE_INFO", nullptr, 0), -942);
  // Section names are compared with regard to case, unlike the signature; 0 means not found.
  EXPECT_EQ(GetResourceSection("cp_win", "codepage_info", win.data(), 942), 0);
  EXPECT_EQ(GetResourceSection("LATIN", "ALT_FORMS", nullptr, 0), -1564);
  // With copies the code pages are left out; the boot record stays.
  ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), true));
  EXPECT_EQ(GetResourceSection("CP_WIN", "CODEPAGE_INFO", win.data(), 942), 0);
  std::vector<u8> mbr(512);
  EXPECT_EQ(GetResourceSection("LANGSPECIFIC", "MBR", mbr.data(), 512), 512);
  // 0x55 0xAA is the signature that ends a PC boot sector.
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
}

class Formatting : public Messages {
 protected:
  // Each test gets a fresh fixture and so its own formatter, whose buffers no earlier test has
  // used.
  STRING_FORMATTER f;
};

TEST_F(Formatting, Substitution) {
  EXPECT_STREQ(FormatString(&f, "%1 and %2 then %3, %4", "a", "b", "c", "d"), "a and b then c, d");
  EXPECT_STREQ(FormatString(&f, "%2%1", "x", "y"), "yx");
  // A marker without a value stays in the text as written.
  EXPECT_STREQ(FormatString(&f, "only %1 and %2", "one"), "only one and %2");
  EXPECT_STREQ(FormatString(&f, "100%% sure", nullptr), "100% sure");
  // A percent sign that starts no known marker becomes "%?". At the end of the text it stands
  // alone; in the next case it swallows the x.
  EXPECT_STREQ(FormatString(&f, "ends in %", nullptr), "ends in %?");
  EXPECT_STREQ(FormatString(&f, "%x marks", nullptr), "%? marks");
  EXPECT_EQ(FormatString(&f, nullptr, "a"), nullptr);
  EXPECT_STREQ(FormatMessageById(&f, 536, "CBS", "NBS"), "Can't use both CBS and NBS");
  EXPECT_STREQ(FormatMessageById(&f, 597, "LVL", "7"), "Switch LVL requires a <Number> value which is 7 or less.");
  // Eleven bytes are ten digits, the most a u32 needs, and the terminator.
  char num[11];
  EXPECT_STREQ(ULongToText(num, 4294967295u), "4294967295");
}

TEST_F(Formatting, ThreeBuffersRotate) {
  const char* a = FormatString(&f, "a%1", "1");
  const char* b = FormatString(&f, "b%1", "2");
  const char* c = FormatString(&f, "c%1", "3");
  EXPECT_STREQ(a, "a1");
  EXPECT_STREQ(b, "b2");
  EXPECT_STREQ(c, "c3");
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // The fourth call writes over the first buffer, so a result holds for only two more calls on the
  // same formatter and must be copied to last longer.
  const char* d = FormatString(&f, "d%1", "4");
  EXPECT_EQ(d, a);
  EXPECT_STREQ(a, "d4");
  // A formatted text can be a value of the next one.
  EXPECT_STREQ(FormatString(&f, "[%1]", FormatString(&f, "<%1>", "x")), "[<x>]");
}

TEST_F(Formatting, TooLongIsReturnedUnformatted) {
  std::string msg(4000, 'm');
  msg += "%1";
  std::string value(200, 'v');
  // By the sum used below this needs 4002 + (200 - 2) + 1 = 4201, which is over the limit. The
  // caller gets its own message pointer back, marker included.
  const char* out = FormatString(&f, msg.c_str(), value.c_str());
  EXPECT_EQ(out, msg.c_str());
  // Just inside the limit it is formatted: 4002 + (94 - 2) + 1 = 4095.
  std::string fits(94, 'v');
  out = FormatString(&f, msg.c_str(), fits.c_str());
  EXPECT_NE(out, msg.c_str());
  EXPECT_EQ(std::strlen(out), 4000u + 94u);
}

TEST_F(Formatting, RepeatedMarkerNeverOverflows) {
  // Message 16 names %1 three times: a value that passes the length check once
  // still has to fit three times over.
  std::string value(1900, 'P');
  // One copy of 1900 characters is within the limit, but three come to 5700 and run past the
  // buffer.
  const char* msg = GetString(16);
  const char* out = FormatString(&f, msg, value.c_str(), "0");
  ASSERT_NE(out, msg);
  size_t len = std::strlen(out);
  EXPECT_EQ(len, STRING_FORMATTER_BUFFER - 1);
  // What is there is the start of the full text.
  std::string full = msg;
  // Ends because the value contains no marker itself, so each pass leaves one fewer.
  for (size_t p; (p = full.find("%1")) != std::string::npos;) full.replace(p, 2, value);
  for (size_t p; (p = full.find("%2")) != std::string::npos;) full.replace(p, 2, 1, '0');
  EXPECT_EQ(std::string(out), full.substr(0, len));
  // The other buffers are untouched by the cut text.
  const char* next = FormatString(&f, "%1", "ok");
  EXPECT_STREQ(next, "ok");
}

TEST_F(Formatting, RunMode) {
  // The run mode is global, so the old value is put back after the test.
  u32 old = GetEngineRunMode();
  SetEngineRunMode(1);
  EXPECT_EQ(GetEngineRunMode(), 1u);
  SetEngineRunMode(old);
  char sep = GetDecimalSeparator();
  // The separator can differ with the system's settings, so both common forms pass.
  EXPECT_TRUE(sep == '.' || sep == ',');
}

}  // namespace
