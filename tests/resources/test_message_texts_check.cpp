// The check that every message id product code passes has a text: run on the source
// tree, where it must pass, and on small made-up trees, where each way of passing an
// id without a text must fail and name the id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/TestSupport.h"

namespace {

// 322, 365 and 467 have texts; 500 has a name and an empty text. The failing cases below count on
// 357, 358, 359, 362, 364, 476 and 477 being absent, so giving one of these a text here would
// break its case.
const char kMessages[] =
    "# a comment\n"
    "322\tMSG_CHECKING_DIRECTORY_CONNECTIVITY\tChecking directory connectivity\n"
    "365\tMSG_NTFS_CONVERSION_WARNING\tNTFS Conversion Warning\n"
    "467\tMSG_CHECKING_BAD_SECTORS\tChecking for bad sectors\n"
    "500\tMSG_EMPTY\t\n";

// more goes onto the command line unquoted and as it stands, so it has to start with a space, as "
// --list" does.
zktest::RunResult CheckTree(const std::string& root, const char* more = "") {
  return zktest::Run("python3 " +
                     zktest::Quote(std::string(ZK_SOURCE_DIR) + "/tests/resources/check_message_texts.py") + " " +
                     zktest::Quote(root) + more);
}

// --list: every id found, one line each.
zktest::RunResult Check(const std::string& source, const char* more = " --list") {
  // The tree lasts until this function returns, which is long enough: the script has finished by
  // then, and the result holds its status and output.
  zktest::TempDir dir;
  // A mkdir that fails shows up below, since WriteFile makes no directories and returns false.
  mkdir(dir.File("resources").c_str(), 0755);
  mkdir(dir.File("fs").c_str(), 0755);
  EXPECT_TRUE(zktest::WriteFile(dir.File("resources/messages.txt"), kMessages));
  EXPECT_TRUE(zktest::WriteFile(dir.File("fs/Some.cpp"), source));
  return CheckTree(dir.path(), more);
}

TEST(MessageTextsCheck, ThisTreePasses) {
  zktest::RunResult r = CheckTree(ZK_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("without a text: 0"), std::string::npos) << r.output;
}

TEST(MessageTextsCheck, PassesIdsThatHaveTexts) {
  zktest::RunResult r = Check(
      "struct Step { u32 text, low; };\n"
      "const Step kSteps[] = {{467, 1}, {MSG_CHECKING_DIRECTORY_CONNECTIVITY, 2}};\n"
      "constexpr u32 kTitle = 365;\n"
      "void Phase(Progress* p, u32 text) { p->SetTextById(text); }\n"
      "u32 CodeToMessage(u32 code) { return code == 1 ? 322 : MSG_CHECKING_BAD_SECTORS; }\n"
      "void Take(char* out, u32 message);\n"
      "void F(Progress* p, bool b) {\n"
      "  GetString(kTitle);\n"
      "  Phase(p, b ? 322 : (467));\n"
      "  FormatMessageById(nullptr, 365, \"x\");\n"
      "  Take(out, 0);  // 0: no message\n"
      "  g_switchSet->GetString(12, buffer);  // a switch, not a message\n"
      "}\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("without a text: 0"), std::string::npos) << r.output;
  // kTitle is listed by its value, 365, while MSG_ names are listed as written.
  for (const char* found :
       {"fs/Some.cpp:2: row of a Step table 467", "row of a Step table MSG_CHECKING_DIRECTORY_CONNECTIVITY",
        "argument of GetString 365", "fs/Some.cpp:9: argument of Phase 322", "argument of Phase 467",
        "argument of FormatMessageById 365", "answer of CodeToMessage 322",
        "answer of CodeToMessage MSG_CHECKING_BAD_SECTORS"}) {
    EXPECT_NE(r.output.find(found), std::string::npos) << found << "\n" << r.output;
  }
  // A GetString called on the switch set takes a switch number, and an id of 0 means no message,
  // so neither may be listed.
  EXPECT_EQ(r.output.find("GetString 12"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("argument of Take"), std::string::npos) << r.output;
}

TEST(MessageTextsCheck, FailsEveryWayAnIdWithoutTextIsPassed) {
  struct Case {
    const char* what;
    const char* source;
    const char* said;
  };
  // Where a source passes two ids, the other one has a text: 467 beside 476 and 477, 365 beside
  // 357. The check therefore has to judge each id by itself and not stop at a good one.
  const Case cases[] = {
      {"engine call", "void F() { GetString(359); }\n", "message id 359 (argument of GetString)"},
      {"formatter", "void F() { FormatMessageById(nullptr, 358, \"a\"); }\n",
       "message id 358 (argument of FormatMessageById)"},
      {"either side of ?:", "void F(Progress* p, bool b) { p->SetTextById(b ? 467 : 476); }\n",
       "message id 476 (argument of SetTextById)"},
      {"a function of its own",
       "ZKSTATUS Warn(u32 message) { return Show(GetString(message)); }\nvoid F() { Warn(362); }\n",
       "message id 362 (argument of Warn)"},
      {"a constant given to it",
       "constexpr u32 kMsgVersions = 364;\nZKSTATUS Warn(u32 message);\nvoid F() { Warn(kMsgVersions); }\n",
       "message id 364 (argument of Warn)"},
      {"a message map",
       "u32 CheckCodeToMessage(u32 code) {\n  switch (code) {\n    case 1690: return 357;\n"
       "    default: return 365;\n  }\n}\n",
       "message id 357 (answer of CheckCodeToMessage)"},
      {"a table row", "struct Step { u32 text, low; };\nconst Step kSteps[] = {{467, 1}, {477, 2}};\n",
       "message id 477 (row of a Step table)"},
      {"a name the table lacks", "void F() { GetString(MSG_CONVERSION_OTHER); }\n",
       "MSG_CONVERSION_OTHER is not a name of resources/messages.txt"},
      {"an empty text", "void F() { GetString(MSG_EMPTY); }\n", "MSG_EMPTY (500) has no text"},
  };
  for (const Case& c : cases) {
    // Without --list, so the complaint has to come from an ordinary run.
    zktest::RunResult r = Check(c.source, "");
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.what << ": " << r.output;
  }
}

}  // namespace
