// The engine's error-text table against its source file, status_codes.txt.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "engine/core/ErrorText.h"

namespace {

// Backslash escapes of the source file, as the table builder reads them.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += e; break;   // \\ and \"
    }
  }
  return out;
}

std::map<u32, std::string> SourceTexts() {
  std::map<u32, std::string> texts;
  std::ifstream in(std::string(ZK_SOURCE_DIR) + "/resources/status_codes.txt");
  EXPECT_TRUE(in.good());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // code, name and, where the code has one, its text
    size_t tab = line.find('\t');
    EXPECT_NE(tab, std::string::npos) << line;
    if (tab == std::string::npos) continue;
    u32 code = static_cast<u32>(std::stoul(line.substr(0, tab)));
    EXPECT_EQ(texts.count(code), 0u) << "code given twice: " << code;
    size_t text = line.find('\t', tab + 1);
    if (text != std::string::npos) texts[code] = Unescape(line.substr(text + 1));
  }
  return texts;
}

TEST(ErrorTexts, EveryCodeOfTheSourceAndNoOther) {
  auto texts = SourceTexts();
  ASSERT_GT(texts.size(), 100u);
  for (u32 code = 0; code < kErrorTextCodes; ++code) {
    const char* t = GetEngineErrorText(code);
    auto it = texts.find(code);
    if (it == texts.end()) {
      EXPECT_EQ(t, nullptr) << "code " << code << " has a text: " << t;
    } else {
      ASSERT_NE(t, nullptr) << "code " << code;
      EXPECT_EQ(std::string(t), it->second) << "code " << code;
    }
  }
}

TEST(ErrorTexts, PinnedCodes) {
  struct Case { u32 code; const char* text; };
  const Case cases[] = {
      {3, "Not enough memory\n"},
      {504, "File not found\n"},
      {41, "Cannot write, disk is write protected"},
      {50, "Read fault\n"},
      {87, "Unable to initialize the engine"},
      {180, "Unable to get the engine's working directory"},
      {182, "Unable to determine a default working directory"},
      {4, "Bad argument/parameter"},
      {38, "Program is running from that partition.  Either run\nfrom a floppy or another partition."},
      {1206, "Inode %lu is unused but does not have a deletion time set."},
      {4000, "Block not found."},
  };
  for (const Case& c : cases) {
    const char* t = GetEngineErrorText(c.code);
    ASSERT_NE(t, nullptr) << c.code;
    EXPECT_STREQ(t, c.text) << c.code;
  }
}

TEST(ErrorTexts, NoTextCodes) {
  // Success, list and switch codes have no text; codes past the table none either.
  for (u32 code : {0u, 735u, 742u, 1880u, 1884u, 4001u, 4002u, 10002u, 0xFFFFFFFFu}) {
    EXPECT_EQ(GetEngineErrorText(code), nullptr) << code;
  }
}

TEST(ErrorTexts, TableShape) {
  // 4,001 indexes into the text table; index 0 is the empty text, every index in range.
  EXPECT_GE(ENGINE_MESSAGE_TEXT_COUNT, 755u);
  ASSERT_NE(ENGINE_MESSAGE_TEXTS[0], nullptr);
  EXPECT_STREQ(ENGINE_MESSAGE_TEXTS[0], "");
  EXPECT_EQ(ENGINE_MESSAGE_TABLE[0], 0u);
  std::set<u32> used;
  for (u32 code = 0; code < kErrorTextCodes; ++code) {
    u32 index = ENGINE_MESSAGE_TABLE[code];
    ASSERT_LT(index, ENGINE_MESSAGE_TEXT_COUNT) << code;
    if (index) used.insert(index);
  }
  // Equal texts share an entry, so no two entries in use hold the same text.
  std::set<std::string> seen;
  for (u32 index : used) {
    ASSERT_NE(ENGINE_MESSAGE_TEXTS[index], nullptr);
    EXPECT_TRUE(seen.insert(ENGINE_MESSAGE_TEXTS[index]).second) << ENGINE_MESSAGE_TEXTS[index];
  }
}

}  // namespace
