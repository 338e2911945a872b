// The table builder refuses a broken source instead of building a wrong table.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

zktest::RunResult Build(const zktest::TempDir& dir, const std::string& source) {
  EXPECT_TRUE(zktest::WriteFile(dir.File("texts.txt"), source));
  return zktest::Run("python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkerrortexts.py") +
                     " texts=" + zktest::Quote(dir.File("texts.txt")) +
                     " cpp=" + zktest::Quote(dir.File("out.cpp")));
}

TEST(ErrorTextBuilder, RefusesBrokenSources) {
  struct Case { const char* what; const char* source; };
  const Case cases[] = {
      {"code past the table", "4001\tToo far\n"},
      {"code given twice", "3\tOne\n3\tTwo\n"},
      {"codes out of order", "5\tFive\n4\tFour\n"},
      {"no tab", "3 Not enough memory\n"},
      {"unknown escape", "3\tBad \\q escape\n"},
      {"text ending in a backslash", "3\tTrailing \\\n"},
      {"empty text", "3\t\n"},
      {"code not a number", "x3\tText\n"},
  };
  for (const Case& c : cases) {
    zktest::TempDir dir;
    auto r = Build(dir, c.source);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find("mkerrortexts"), std::string::npos) << c.what << ": " << r.output;
  }
}

TEST(ErrorTextBuilder, SharesEqualTextsAndEscapes) {
  zktest::TempDir dir;
  auto r = Build(dir, "# comment\n3\tSame \\\"q\\\" \\\\ ?\\n\n7\tSame \\\"q\\\" \\\\ ?\\n\n4000\tLast\n");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string cpp;
  ASSERT_TRUE(zktest::ReadFile(dir.File("out.cpp"), cpp));
  // One entry for the shared text, escaped for C, and both codes at index 1.
  EXPECT_NE(cpp.find("\"Same \\\"q\\\" \\\\ \\077\\012\",  // 1"), std::string::npos) << cpp;
  EXPECT_NE(cpp.find("\"Last\",  // 2"), std::string::npos);
  EXPECT_NE(cpp.find("0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // 0"), std::string::npos);
  EXPECT_NE(cpp.find("    2,  // 4000"), std::string::npos);
  EXPECT_NE(cpp.find("ENGINE_MESSAGE_TEXTS[755]"), std::string::npos);
}

}  // namespace
