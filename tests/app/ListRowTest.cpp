// Rows of the listing: held pieces reach the console and the log as the plain
// pieces do, the print hook still sees each piece, and the time column matches
// the C library's formatting of the same fields.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "AppRun.h"
#include "app/ListOptions.h"
#include "app/OutputLog.h"
#include "platform/Clock.h"
#include "tests/support/TestSupport.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string g_pieces;

void RecordPiece(const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  g_pieces += text;
  g_pieces += "|";
}

struct Printed {
  std::string console, log, pieces;
};

// A row of pieces, held or not, between two plain lines; with the console on or
// silenced and drawn as on a terminal or not.
Printed PrintRow(bool held, u8 redraws, u8 consoleOn, const std::string& logPath) {
  Printed p;
  g_pieces.clear();
  {
    OUTPUT_LOG log("zkaccess");
    log.redraws = redraws;
    log.consoleOn = consoleOn;
    log.SetPrintHook(RecordPiece);
    EXPECT_EQ(log.CmdLogFile(logPath.c_str()), 0u);
    CaptureStdout();
    log.PrintLine("%s", "before");
    if (held) {
      log.PrintRowBegin("%19s", "2026/01/02 03:04:05");
      log.PrintRowMore(" %15s", "1,234");
      log.PrintRowMore(" %-12s", "caf\xC3\xA9.txt");
    } else {
      log.PrintBegin("%19s", "2026/01/02 03:04:05");
      log.PrintMore(" %15s", "1,234");
      log.PrintMore(" %-12s", "caf\xC3\xA9.txt");
    }
    log.PrintEnd(" %s%s", "\\dir\\", "caf\xC3\xA9.txt");
    log.PrintLine("%s", "after");
    p.console = GetCapturedStdout();
    EXPECT_EQ(log.CmdLogFile(""), 0u);
  }
  std::string text = apptest::ReadFile(logPath);
  size_t first = text.find("\n\n") + 2;   // after "Log file created: <ctime>\n"
  size_t last = text.rfind("Log file closed:");
  p.log = last == std::string::npos ? text : text.substr(first, last - first);
  p.pieces = g_pieces;
  return p;
}

TEST(ListRow, HeldPiecesWriteWhatThePlainPiecesWrite) {
  zktest::TempDir dir;
  for (u8 redraws : {0, 1}) {
    for (u8 consoleOn : {0, 1}) {
      SCOPED_TRACE(std::to_string(redraws) + " " + std::to_string(consoleOn));
      const Printed plain = PrintRow(false, redraws, consoleOn, dir.File("plain.log"));
      const Printed held = PrintRow(true, redraws, consoleOn, dir.File("held.log"));
      EXPECT_EQ(held.console, plain.console);
      EXPECT_EQ(held.log, plain.log);
      EXPECT_EQ(held.pieces, plain.pieces);
      // The name is UTF-8 inside the program; the format pads it by bytes.
      const std::string row = "2026/01/02 03:04:05           1,234 caf\xC3\xA9.txt    \\dir\\caf\xC3\xA9.txt\n";
      EXPECT_EQ(held.log, "before\n" + row + "after\n");
      if (consoleOn) {
        const std::string clear = redraws ? std::string(79, ' ') + "\r" : "";
        EXPECT_EQ(held.console, clear + "before\n" + clear + row + clear + "after\n");
      } else {
        EXPECT_EQ(held.console, "");
      }
      // The hook gets each piece on its own.
      EXPECT_EQ(held.pieces, "before|2026/01/02 03:04:05|           1,234| caf\xC3\xA9.txt   | \\dir\\caf\xC3\xA9.txt|after|");
    }
  }
}

// A listed row on the console and in the log through the list command's own writer.
TEST(ListRow, ListRowGoesOutAsOneLine) {
  zktest::TempDir dir;
  LIST_OPTIONS options;
  options.redraws = 0;
  ASSERT_EQ(options.CmdLogFile(dir.File("list.log").c_str()), 0u);
  options.showShortName = 1;
  LIST_RECORD r{};
  r.isFile = 1;
  r.size = 1234567;
  r.attributes = 0x20;
  r.prefix = "\\a b\\";
  r.name = "long name.txt";
  r.shortName = "LONGNA~1.TXT";
  CaptureStdout();
  options.PrintListRow(&r);
  const std::string out = GetCapturedStdout();
  EXPECT_EQ(out, std::string(19, ' ') + "       1,234,567     A LONGNA~1.TXT \\a b\\long name.txt\n");
  ASSERT_EQ(options.CmdLogFile(""), 0u);
  EXPECT_NE(apptest::ReadFile(dir.File("list.log")).find("\n" + out), std::string::npos);
}

// The time column: what "%4u/%02u/%02u %02u:%02u:%02u" of the local calendar
// fields prints, cut to 19 characters, for times across the calendar.
TEST(ListRow, TimeColumnMatchesTheLibraryFormat) {
  struct {
    unsigned year, month, day, hour, minute, second;
  } cases[] = {
      {1601, 1, 1, 0, 0, 1},   {1980, 1, 1, 0, 0, 0},    {2000, 2, 29, 23, 59, 59},
      {2026, 12, 20, 4, 5, 6}, {9999, 12, 31, 23, 59, 58}, {12345, 6, 7, 8, 9, 10},
      {30827, 12, 31, 1, 2, 3},
  };
  for (const auto& c : cases) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(c.year);
    st.wMonth = static_cast<WORD>(c.month);
    st.wDay = static_cast<WORD>(c.day);
    st.wHour = static_cast<WORD>(c.hour);
    st.wMinute = static_cast<WORD>(c.minute);
    st.wSecond = static_cast<WORD>(c.second);
    FILETIME local{}, utc{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &local)) << c.year;
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc)) << c.year;
    const u64 fileTime = (static_cast<u64>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
    char expected[64];
    std::snprintf(expected, sizeof expected, "%4u/%02u/%02u %02u:%02u:%02u", c.year, c.month,
                  c.day, c.hour, c.minute, c.second);
    expected[19] = 0;
    char got[20];
    FormatFileTime(fileTime, got);
    EXPECT_STREQ(got, expected) << c.year;
  }
  char none[20] = "x";
  FormatFileTime(0, none);
  EXPECT_STREQ(none, "");
}

}  // namespace
