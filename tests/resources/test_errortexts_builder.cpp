// The table builder refuses a broken source instead of building a wrong table.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"

namespace {

// Writes source to texts.txt in dir and runs the builder over it through the shell. The caller
// owns dir because out.cpp has to outlive this call for a test to read it back.
zktest::RunResult Build(const zktest::TempDir& dir, const std::string& source) {
  EXPECT_TRUE(zktest::WriteFile(dir.File("texts.txt"), source));
  return zktest::Run("python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkerrortexts.py") +
                     " texts=" + zktest::Quote(dir.File("texts.txt")) +
                     " cpp=" + zktest::Quote(dir.File("out.cpp")));
}

TEST(ErrorTextBuilder, RefusesBrokenSources) {
  struct Case { const char* what; const char* source; };
  // Each literal is one whole source file, so \\q puts a single backslash before the q. The table
  // ends at code 4000, which makes 4001 the first code whose text has no place. A second tab with
  // nothing after it is an empty text and is refused, while a line that stops after the name is a
  // code without a text.
  const Case cases[] = {
      {"code past the table", "4001\tZK_FAR\tToo far\n"},
      {"code past every code", "10000\tZK_FAR\n"},
      {"code given twice", "3\tZK_ONE\tOne\n3\tZK_TWO\tTwo\n"},
      {"codes out of order", "5\tZK_FIVE\tFive\n4\tZK_FOUR\tFour\n"},
      {"no tab", "3 Not enough memory\n"},
      {"no name", "3\t\tNot enough memory\n"},
      {"name not in capitals", "3\tZK_no_memory\tNot enough memory\n"},
      {"name given twice", "3\tZK_SAME\tOne\n4\tZK_SAME\tTwo\n"},
      {"unknown escape", "3\tZK_BAD\tBad \\q escape\n"},
      {"text ending in a backslash", "3\tZK_BAD\tTrailing \\\n"},
      {"empty text", "3\tZK_EMPTY\t\n"},
      {"code not a number", "x3\tZK_X\tText\n"},
      {"note above another code", "# 3: what 3 means\n4\tZK_FOUR\n"},
      {"note away from its code", "# 3: what 3 means\n\n3\tZK_THREE\n"},
      {"note after the last code", "3\tZK_THREE\n# 4: what 4 means\n"},
  };
  for (const Case& c : cases) {
    zktest::TempDir dir;
    auto r = Build(dir, c.source);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    // A shell that finds no python3 gives a nonzero status as well, so the output, which holds
    // stderr too, must also contain the script's name.
    EXPECT_NE(r.output.find("mkerrortexts"), std::string::npos) << c.what << ": " << r.output;
  }
}

TEST(ErrorTextBuilder, SharesEqualTextsAndEscapes) {
  zktest::TempDir dir;
  // Codes 3 and 7 carry the same text and 5 has a name alone. In the file the shared text ends in
  // a backslash and an n, the escape for a line break; the real line break after it ends the
  // entry.
  auto r = Build(dir, "# comment\n3\tZK_A\tSame \\\"q\\\" \\\\ ?\\n\n5\tZK_NO_TEXT\n7\tZK_B\tSame \\\"q\\\" \\\\ ?\\n\n4000\tZK_LAST\tLast\n");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string cpp;
  ASSERT_TRUE(zktest::ReadFile(dir.File("out.cpp"), cpp));
  // One entry for the shared text, escaped for C, and both codes at index 1.
  EXPECT_NE(cpp.find("\"Same \\\"q\\\" \\\\ \\077\\012\",  // 1"), std::string::npos) << cpp;
  // The third text given is the second distinct one, so its index is 2.
  EXPECT_NE(cpp.find("\"Last\",  // 2"), std::string::npos);
  // A row covers 16 codes: places 3 and 7 hold the shared index 1, and place 5 stays 0 because
  // that code has no text.
  EXPECT_NE(cpp.find("0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,  // 0"), std::string::npos);
  // 4000 is 250 times 16, so the last code opens a row and is alone in it.
  EXPECT_NE(cpp.find("    2,  // 4000"), std::string::npos);
  EXPECT_NE(cpp.find("ENGINE_MESSAGE_TEXTS[755]"), std::string::npos);
}

// The header of names is written from the same source, and the build's check
// refuses a header that no longer agrees with it.
TEST(ErrorTextBuilder, HeaderOfNamesAgreesWithTheSource) {
  zktest::TempDir dir;
  ASSERT_TRUE(zktest::WriteFile(dir.File("texts.txt"), "0\tZK_OK\n4\tZK_BAD\tBad\n1806\tZK_FULL\n"));
  const std::string tool = "python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkerrortexts.py") +
                           " texts=" + zktest::Quote(dir.File("texts.txt"));
  auto r = zktest::Run(tool + " header=" + zktest::Quote(dir.File("Codes.h")));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string h;
  ASSERT_TRUE(zktest::ReadFile(dir.File("Codes.h"), h));
  // Codes without a text, 0 and 1806 here, get a name in the header all the same.
  EXPECT_NE(h.find("constexpr ZKSTATUS ZK_OK = 0;\nconstexpr ZKSTATUS ZK_BAD = 4;\nconstexpr ZKSTATUS ZK_FULL = 1806;\n"),
            std::string::npos) << h;
  EXPECT_EQ(zktest::Run(tool + " check=" + zktest::Quote(dir.File("Codes.h"))).status, 0);
  // Code 4 keeps its number and text and changes its name, so a check that compared numbers alone
  // would miss it.
  ASSERT_TRUE(zktest::WriteFile(dir.File("texts.txt"), "0\tZK_OK\n4\tZK_BAD_ARGUMENT\tBad\n1806\tZK_FULL\n"));
  r = zktest::Run(tool + " check=" + zktest::Quote(dir.File("Codes.h")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("does not name the codes"), std::string::npos) << r.output;
}

// A note on a code's meanings stands above its name in the header.
TEST(ErrorTextBuilder, NoteStandsAboveItsName) {
  zktest::TempDir dir;
  ASSERT_TRUE(zktest::WriteFile(dir.File("texts.txt"), "0\tZK_OK\n# 955: a bad argument, a split\n955\tZK_STATUS_955\n"));
  auto r = zktest::Run("python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkerrortexts.py") +
                       " texts=" + zktest::Quote(dir.File("texts.txt")) + " header=" + zktest::Quote(dir.File("Codes.h")));
  ASSERT_EQ(r.status, 0) << r.output;
  std::string h;
  ASSERT_TRUE(zktest::ReadFile(dir.File("Codes.h"), h));
  // The match spans the lines on both sides, so the note must stand directly above its own name,
  // with the leading 955: gone.
  EXPECT_NE(h.find("constexpr ZKSTATUS ZK_OK = 0;\n// a bad argument, a split\nconstexpr ZKSTATUS ZK_STATUS_955 = 955;\n"),
            std::string::npos) << h;
}

// The headers in the tree are the ones the sources give.
TEST(ErrorTextBuilder, TreeHeaderAgreesWithTheTable) {
  auto r = zktest::Run("python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkerrortexts.py") +
                       " texts=" + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/status_codes.txt") +
                       " check=" + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/engine/core/StatusCodes.h"));
  EXPECT_EQ(r.status, 0) << r.output;
  r = zktest::Run("python3 " + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/mkresource.py") +
                  " messages=" + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/resources/messages.txt") +
                  " check=" + zktest::Quote(std::string(ZK_SOURCE_DIR) + "/engine/core/MessageIds.h"));
  EXPECT_EQ(r.status, 0) << r.output;
}

}  // namespace
