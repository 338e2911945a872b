// Console, log and error-file output off and on a terminal, and its text encoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "AppRun.h"
#include "app/OutputLog.h"
#include "tests/support/TestSupport.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string Clear() { return std::string(79, ' ') + "\r"; }

// Every kind of print once; the log file gets what it gets in both modes.
std::string PrintAll(OUTPUT_LOG& log) {
  CaptureStdout();
  log.PrintLine("line %d", 1);
  log.PrintStatus("%s", "status\r");
  log.PrintStatusForced("%s", "forced\r");
  log.PrintRawForced("%s", "raw\r");
  log.PrintStatus("%s", "");
  log.PrintStatus("%s\n", "warning stays");
  log.PrintBegin("%s", "begin ");
  log.PrintMore("%s", "more ");
  log.PrintEnd("%s", "end");
  return GetCapturedStdout();
}

TEST(OutputLog, RedrawsOnlyOnATerminal) {
  zktest::TempDir dir;
  const std::string lines = "line 1\nwarning stays\nbegin more end\n";
  struct {
    u8 redraws;
    std::string console;
  } cases[] = {
      {0, lines},
      {1, Clear() + "line 1\n" + Clear() + "status\r" + Clear() + "forced\rraw\r" + Clear() +
              Clear() + "warning stays\n" + Clear() + "begin more end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.redraws));
    const std::string logPath = dir.File("log" + std::to_string(c.redraws) + ".txt");
    std::string logText;
    {
      OUTPUT_LOG log("zkaccess");
      log.redraws = c.redraws;
      ASSERT_EQ(log.CmdLogFile(logPath.c_str()), 0u);
      EXPECT_EQ(PrintAll(log), c.console);
      ASSERT_EQ(log.CmdLogFile(""), 0u);
      logText = apptest::ReadFile(logPath);
    }
    // The log holds the lines that stay, whatever the console is.
    size_t first = logText.find("\n\n") + 2;  // after "Log file created: <ctime>\n"
    size_t last = logText.rfind("Log file closed:");
    ASSERT_NE(last, std::string::npos) << logText;
    EXPECT_EQ(logText.substr(first, last - first), "line 1\nbegin more end\n");
  }
}

TEST(OutputLog, CodePageTextLeavesAsUtf8) {
  zktest::TempDir dir;
  const std::string logPath = dir.File("log.txt"), errorPath = dir.File("err.txt");
  std::string out;
  {
    OUTPUT_LOG log("zkaccess");
    log.redraws = 0;
    ASSERT_EQ(log.CmdLogFile(logPath.c_str()), 0u);
    ASSERT_EQ(log.CmdErrorFile(errorPath.c_str()), 0u);
    CaptureStdout();
    // "café über 5€" in code page 1252.
    log.PrintLine("%s", "caf\xE9 \xFC" "ber 5\x80");
    log.ErrorMessage(504, "No file \"%s\"", "\xE9t\xE9");
    out = GetCapturedStdout();
  }
  EXPECT_EQ(out, "caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC\nError 504: No file \"\xC3\xA9t\xC3\xA9\"\n");
  EXPECT_NE(apptest::ReadFile(logPath).find("caf\xC3\xA9 \xC3\xBC" "ber 5\xE2\x82\xAC\n"),
            std::string::npos);
  EXPECT_EQ(apptest::ReadFile(errorPath), "504\nError 504: No file \"\xC3\xA9t\xC3\xA9\"");
}

}  // namespace
