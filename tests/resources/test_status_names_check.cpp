// The check that every status code and message id goes by one name, run on small
// made-up trees: it passes a clean one and fails each way a second name comes in,
// and each place a status stands written as a number, in the registry or not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "support/TestSupport.h"

namespace {

// The registry of these trees holds 0, 4 and 314 and nothing else, so a status such as 702 in a
// source below is one it lacks.
const char kCodes[] = "0\tZK_OK\n4\tZK_BAD_PARAMETER\tBad argument/parameter\n314\tZK_DIR_NOT_EMPTY\tNot empty.\n";
const char kMessages[] = "467\tMSG_CHECKING_BAD_SECTORS\tChecking for bad sectors\n";

// Builds a tree with the two lists and with source as engine/Some.cpp, runs the check on it and
// returns the status and output. Each call has a tree of its own, so no source sees names from
// another.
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

// what labels the case in a failure message, source is the whole of engine/Some.cpp, and said is a
// piece of text the output must contain.
struct FailCase { const char* what; const char* source; const char* said; };

// Each source fails the check, which says what it found.
template <std::size_t N>
void ExpectEachFails(const FailCase (&cases)[N]) {
  // The exit status alone would not do: a source could fail for some other reason, so the finding
  // itself is looked for too.
  for (const FailCase& c : cases) {
    auto r = Check(c.source);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << c.what << ": " << r.output;
  }
}

TEST(StatusNamesCheck, PassesCodeThatUsesTheNames) {
  // 4 is a registered status, yet here it is a term in a sum and the answer of an int function.
  // The condition before ?: is not what the function returns, so the 4 right after return has to
  // be left alone.
  auto r = Check("ZKSTATUS F(int a) {\n  if (a) return ZK_BAD_PARAMETER;\n  GetString(MSG_CHECKING_BAD_SECTORS);\n"
                 "  return 4 + a == 5 ? ZK_OK : ZK_DIR_NOT_EMPTY;\n}\n"
                 "int G() { return 4; }  // not a status\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("names besides the registry: 0"), std::string::npos) << r.output;
}

// Numbers that are no status stay numbers, wherever they stand beside one.
TEST(StatusNamesCheck, LeavesOtherNumbersAlone) {
  // A variable's name does not make it a status: rc is one in Open but a plain u32 in Other, where
  // 16 and 32 pass. The lambdas inside Open answer with numbers of their own, and Seek returns a
  // status but takes a sector and a count, so 2048 and 16 pass. Count is given a status and
  // returns a u32. A returned 0 passes as well, and so does the base constant 10000, though
  // kBlockMissing with 8000 fails in the next test.
  auto r = Check(
      "ZKSTATUS Seek(u32 sector, u32 count);\n"
      "ZKSTATUS Open(u32 size, ZKSTATUS fallback) {\n"
      "  auto firstCluster = [](u64 sector) -> u32 { return sector < 32 ? 2 : 3; };\n"
      "  auto bytes = [] { return 512; };\n"
      "  u32 sectors = 63;\n"
      "  sectors = size > 4096 ? 2048 : 8;\n"
      "  if (sectors == 63 || firstCluster(size) == 2) return fallback;\n"
      "  ZKSTATUS rc = Seek(2048, 16);\n"
      "  if (rc != ZK_OK) return rc;\n"
      "  return bytes() == 512 ? ZK_OK : fallback;\n"
      "}\n"
      "u32 Count(ZKSTATUS st) { return st == ZK_OK ? 7 : 9; }\n"
      "void Other() {\n  u32 rc = 16;\n  rc = 32;\n  if (rc == 32) Count(ZK_OK);\n}\n"
      "ZKSTATUS Done() { return 0; }\n"
      "constexpr ZKSTATUS ZK_WINERR_BASE = 10000;\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("belongs: 0"), std::string::npos) << r.output;
}

TEST(StatusNamesCheck, FailsEverySecondName) {
  // The name in the registry counts as one, so a single alias makes 2, and A together with B makes
  // 3. A u32 constant is taken for a copy when the comment beside it quotes the registry's text,
  // or when its name matches, as kDirNotEmpty does ZK_DIR_NOT_EMPTY. 8000 has no registered name
  // to clash with, so it is reported with the constant's own name.
  const FailCase cases[] = {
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
      {"status constant outside the registry", "constexpr ZKSTATUS kBlockMissing = 8000;\n",
       "status 8000 is not in the registry: kBlockMissing"},
  };
  ExpectEachFails(cases);
}

// Each place a status stands, with a code the registry holds (4, 314) and with
// one it lacks (the message then says so too).
TEST(StatusNamesCheck, FindsBareStatusesWhereverTheyStand) {
  // A status is not always declared as one. In the kept result rc is a u32, but it takes the
  // answer of Start, which returns ZKSTATUS, so 73 is found. ReportError and the ERROR_OBJECT
  // constructor take the code as a u32 and are still covered, the first with its class declared
  // after the call, the second through the constructor FINDING inherits. In the nested ternary the
  // bare 25 stands between two names, a line below the assignment, so each branch has to be looked
  // at.
  const FailCase cases[] = {
      {"returned", "ZKSTATUS F() { return 702; }\n", "status 702 written as a number, and not in the registry"},
      {"returned by a status lambda", "void F() {\n  auto read = [](u32 n) -> ZKSTATUS { return n ? ZK_OK : 46; };\n}\n",
       "status 46 written as a number, and not in the registry"},
      {"assigned", "void F(bool a) {\n  ZKSTATUS rc = ZK_OK;\n  if (a) rc = 185;\n}\n",
       "status 185 written as a number, and not in the registry"},
      {"given at its declaration", "void F() { ZKSTATUS rc = 314; }\n", "status 314 written as a number"},
      {"assigned through a pointer", "void F(ZKSTATUS* out) { *out = 4; }\n", "status 4 written as a number"},
      {"compared with a variable", "bool F(ZKSTATUS rc) { return rc == 90; }\n",
       "status 90 written as a number, and not in the registry"},
      {"compared with a kept result", "ZKSTATUS Start();\nbool F() {\n  u32 rc = Start();\n  return rc == 73;\n}\n",
       "status 73 written as a number, and not in the registry"},
      {"compared with a call", "ZKSTATUS Start();\nbool F() { return Start() != 314; }\n",
       "status 314 written as a number"},
      {"compared with a call, unregistered", "ZKSTATUS Start();\nbool F() { return Start() == 74; }\n",
       "status 74 written as a number, and not in the registry"},
      {"ternary returned", "ZKSTATUS F(bool ok) { return ok ? ZK_OK : 4; }\n", "status 4 written as a number"},
      {"ternary returned, unregistered", "ZKSTATUS F(bool ok) { return ok ? ZK_OK : 301; }\n",
       "status 301 written as a number, and not in the registry"},
      {"nested ternary assigned", "void F(int e) {\n  ZKSTATUS rc;\n  rc = e == 1 ? ZK_BAD_PARAMETER\n"
                                  "       : e == 2 ? 25\n       : ZK_DIR_NOT_EMPTY;\n}\n",
       "status 25 written as a number, and not in the registry"},
      {"ternary at a declaration", "void F(bool write) { const ZKSTATUS broken = write ? 314 : ZK_OK; }\n",
       "status 314 written as a number"},
      {"argument of a status parameter", "ZKSTATUS MapError(u32 error, ZKSTATUS fallback);\n"
                                         "ZKSTATUS F(u32 e) { return MapError(e, 4); }\n",
       "status 4 written as a number"},
      {"argument of a status parameter, unregistered", "ZKSTATUS MapError(u32 error, ZKSTATUS fallback);\n"
                                                       "void F(u32 e) { (void)MapError(e, 2); }\n",
       "status 2 written as a number, and not in the registry"},
      {"ternary argument", "ZKSTATUS MapError(u32 error, ZKSTATUS fallback);\n"
                           "void F(u32 e) { (void)MapError(e, e ? ZK_OK : 2); }\n",
       "status 2 written as a number, and not in the registry"},
      {"code of a report call", "void F(ERROR_LIST* list) { list->ReportError(1631, 128, nullptr); }\n"
                                "class ERROR_LIST {\n public:\n  ZKSTATUS ReportError(u32 code, u32 severity, u32* handle);\n};\n",
       "status 1631 written as a number, and not in the registry"},
      {"code of an error record", "class ERROR_OBJECT {\n public:\n  ERROR_OBJECT(u32 code, u32 severity);\n};\n"
                                  "class FINDING : public ERROR_OBJECT {\n public:\n  using ERROR_OBJECT::ERROR_OBJECT;\n};\n"
                                  "void F() { auto* e = new FINDING(314, 96); }\n",
       "status 314 written as a number"},
  };
  ExpectEachFails(cases);
}

}  // namespace
