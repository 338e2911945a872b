// The check that every status code and message id goes by one name, run on small
// made-up trees: it passes a clean one and fails each way a second name comes in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/TestSupport.h"

namespace {

const char kCodes[] = "0\tZK_OK\n4\tZK_BAD_PARAMETER\tBad argument/parameter\n314\tZK_DIR_NOT_EMPTY\tNot empty.\n";
const char kMessages[] = "467\tMSG_CHECKING_BAD_SECTORS\tChecking for bad sectors\n";

zktest::RunResult Check(const std::string& source) {
  zktest::TempDir dir;
  mkdir(dir.File("resources").c_str(), 0755);
  mkdir(dir.File("engine").c_str(), 0755);
  EXPECT_TRUE(zktest::WriteFile(dir.File("resources/status_codes.txt"), kCodes));
  EXPECT_TRUE(zktest::WriteFile(dir.File("resources/messages.txt"), kMessages));
  EXPECT_TRUE(zktest::WriteFile(dir.File("engine/Some.cpp"), source));
  return zktest::Run("python3 " +
                     zktest::Quote(std::string(ZK_SOURCE_DIR) + "/tests/resources/check_status_names.py") + " " +
                     zktest::Quote(dir.path()));
}

TEST(StatusNamesCheck, PassesCodeThatUsesTheNames) {
  auto r = Check("ZKSTATUS F(int a) {\n  if (a) return ZK_BAD_PARAMETER;\n  GetString(MSG_CHECKING_BAD_SECTORS);\n"
                 "  return 4 + a == 5 ? ZK_OK : ZK_DIR_NOT_EMPTY;\n}\n"
                 "int G() { return 4; }  // not a status\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("names besides the registry: 0"), std::string::npos) << r.output;
}

TEST(StatusNamesCheck, FailsEverySecondName) {
  struct Case { const char* what; const char* source; const char* said; };
  const Case cases[] = {
      {"alias", "constexpr ZKSTATUS FS_ERR_BAD = ZK_BAD_PARAMETER;\n", "status 4 has 2 names"},
      {"alias of an alias", "constexpr u32 A = ZK_DIR_NOT_EMPTY;\nconstexpr u32 B = A;\n", "status 314 has 3 names"},
      {"local copy by type", "constexpr ZKSTATUS kBad = 4;\n", "status 4 has 2 names"},
      {"local copy by its text", "constexpr u32 kGone = 314;  // \"Not empty.\"\n", "status 314 has 2 names"},
      {"local copy by its name", "constexpr u32 kDirNotEmpty = 314;\n", "status 314 has 2 names"},
      {"message constant", "constexpr u32 kTextBadSectors = 467;\n", "message id 467 has 2 names"},
      {"bare status returned", "ZKSTATUS F() { return 314; }\n", "status 314 written as a number"},
      {"bare status assigned", "void F() {\n  ZKSTATUS rc = ZK_OK;\n  rc = 4;\n}\n", "status 4 written as a number"},
      {"bare status compared", "bool F(ZKSTATUS rc) { return rc != ZK_OK && rc != 314; }\n",
       "status 314 written as a number"},
      {"bare message id", "void F() { SetTextById(467); }\n", "message 467 written as a number"},
  };
  for (const Case& c : cases) {
    auto r = Check(c.source);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.what << ": " << r.output;
  }
}

}  // namespace
