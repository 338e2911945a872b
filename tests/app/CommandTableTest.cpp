// The command table and its lookup, in process.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "app/CommandApp.h"
#include "app/CommandTable.h"

namespace {

TEST(CommandTable, FiftyRowsInOrder) {
  ASSERT_EQ(COMMAND_COUNT, 50u);
  EXPECT_STREQ(g_commandEntries[0].longName, "script-file");
  EXPECT_STREQ(g_commandEntries[36].longName, "over-write");
  EXPECT_STREQ(g_commandEntries[47].longName, "validate-cmd");
  EXPECT_STREQ(g_commandEntries[48].shortName, "?");
  EXPECT_STREQ(g_commandEntries[49].longName, "exit");
  u32 hidden = 0;
  for (const auto& e : g_commandEntries) {
    if (!e.shown) ++hidden;
    EXPECT_NE(e.handler.owner, HANDLER_OWNER::None) << e.longName;
  }
  EXPECT_EQ(hidden, 10u);
}

TEST(CommandTable, FindCommandForms) {
  COMMAND_APP app("zkaccess");
  struct F {
    const char* typed;
    s32 index;
  } cases[] = {
      {"script-file", 0}, {"script", 0}, {"cmd", 0}, {"SCRIPTFILE", 0},
      {"OVER_WRITE", 36}, {"overwrite", 36}, {"ovw", 36}, {"replace", 36},
      {"over--write", -1}, {"xdir", 8}, {"x-wildcard", 11}, {"exclude-wildcard", 11},
      {"xwc", 10},  // a shared short name finds the first row of the pair
      {"xat", 12}, {"exclude-attr", 13}, {"?", 48}, {"h", 48}, {"help", 48},
      {"die", 49}, {"terminate", 49}, {"e-cho", -1}, {"nosuch", -1}, {"", -1},
      {"log", 2}, {"logfile", 2}, {"log-commands", 39}, {"debug", 39},
  };
  for (const auto& c : cases) EXPECT_EQ(app.FindCommand(c.typed), c.index) << c.typed;
}

TEST(CommandTable, EquivalenceFollowsHandlers) {
  COMMAND_APP app("zkaccess");
  EXPECT_TRUE(app.AreEquivalent(10, 11));   // exclude-wc, x-wildcard
  EXPECT_TRUE(app.AreEquivalent(12, 13));
  EXPECT_TRUE(app.AreEquivalent(14, 15));
  EXPECT_TRUE(app.AreEquivalent(26, 27));   // attributes, attr
  // Every other pair of rows runs its own operation.
  std::set<std::pair<u32, u32>> same = {{10, 11}, {12, 13}, {14, 15}, {26, 27}};
  for (u32 i = 0; i < COMMAND_COUNT; ++i) {
    for (u32 j = i + 1; j < COMMAND_COUNT; ++j) {
      EXPECT_EQ(app.AreEquivalent(i, j), same.count({i, j}) == 1) << i << " " << j;
    }
  }
}

TEST(CommandTable, RemoveAndHideOnACopy) {
  COMMAND_ENTRY table[COMMAND_COUNT];
  std::memcpy(static_cast<void*>(table), g_commandEntries, sizeof table);
  COMMAND_APP app("zkaccess", table, COMMAND_COUNT);
  EXPECT_EQ(app.FindCommand("copy"), 20);
  app.Remove(20);
  EXPECT_FALSE(app.IsAvailable(20));
  EXPECT_EQ(app.FindCommand("cp"), -22);
  app.Remove(22);
  EXPECT_TRUE(app.AreEquivalent(20, 22));   // two removed entries
  EXPECT_FALSE(app.AreEquivalent(20, 21));
  EXPECT_EQ(app.IsShown(11), 0);
  app.Hide(11, false);
  EXPECT_EQ(app.IsShown(11), 1);
  app.Hide(11, true);
  EXPECT_EQ(app.IsShown(11), 0);
  // The program's own table is untouched.
  EXPECT_NE(g_commandEntries[20].handler.owner, HANDLER_OWNER::None);
}

TEST(CommandTable, ExecuteNamesTheCommandByItsLongName) {
  COMMAND_APP app("zkaccess");
  ::testing::internal::CaptureStderr();
  u32 rc = app.RunCommand("cpy", "a", "cpy a");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 4u);
  EXPECT_NE(err.find("Error 4: No target name specified to copy command"), std::string::npos)
      << err;
  EXPECT_STREQ(app.CommandName("none"), "none");   // cleared after the run
  EXPECT_EQ(app.FirstError(), 4u);
}

TEST(OutputLog, ProgramName) {
  struct P {
    const char* path;
    const char* name;
  } cases[] = {
      {"/usr/bin/zkaccess", "zkaccess"},
      {"C:\\tools\\ZKACCESS.EXE", "ZKACCESS"},
      {"dir/zk.exe", "zk"},
      {"zk.Exe", "zk.Exe"},
      {".exe", ".exe"},
      {"a\\b/c\\prog", "prog"},
      {"", "THIS-EXE"},
  };
  for (const auto& c : cases) {
    OUTPUT_LOG log(c.path);
    EXPECT_STREQ(log.ProgramName(), c.name) << c.path;
  }
}

// Every print hands its format and arguments to the print hook once, in silent
// mode too; the error hook follows every error.
std::string g_hooked;
u32 g_errorCode = 0;
void PrintHook(const char* format, va_list args) {
  char buf[256];
  vsnprintf(buf, sizeof buf, format, args);
  g_hooked += buf;
  g_hooked += "|";
}
void ErrorHook(u32 code, void* user) { g_errorCode = code + (user ? 1000000 : 0); }

TEST(OutputLog, HooksSeeEveryPrint) {
  OUTPUT_LOG log("zkaccess");
  log.redraws = 1;   // as on a terminal: the status line is cleared first
  g_hooked.clear();
  log.SetPrintHook(PrintHook);
  int marker = 0;
  log.SetErrorHook(ErrorHook, &marker);
  log.consoleOn = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log.PrintLine("a%d", 1);
  log.PrintStatus("s%s", "t");
  log.ErrorMessage(955, "bad %s", "word");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(g_hooked, "a1|st|Error 955: bad word|");
  EXPECT_EQ(g_errorCode, 1000955u);
  // Errors reach the console, on standard error, after the status line is cleared.
  EXPECT_EQ(out, std::string(79, ' ') + "\r");
  EXPECT_EQ(err, "Error 955: bad word\n");
  EXPECT_EQ(log.consoleOn, 0);
  log.SetPrintHook(nullptr);
}

}  // namespace
