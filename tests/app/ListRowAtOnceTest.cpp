// Rows of the listing written whole (no print hook taking the pieces) reach the
// console and the log byte for byte as the pieces do, for every column setting and
// every kind of row.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "AppRun.h"
#include "app/ListOptions.h"
#include "tests/support/TestSupport.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Print hooks are plain functions with no context argument, so the test and the hooks share these
// globals. PrintRows sets g_hookTakes on each run, while the count grows until a test clears it.
u32 g_hookCalls = 0;
bool g_hookTakes = true;

// Only counts: the piece itself still has to reach the console and the log through the listing's
// own writer.
void CountPiece(const char*, va_list) { ++g_hookCalls; }
bool HookTakes() { return g_hookTakes; }

constexpr u64 kTicks = 10000000ULL;
// File times count 100 ns ticks from 1601, so one second is 10000000 of them.
constexpr u64 k2026 = 134116992000000000ULL;   // 2026-01-01 00:00 UTC

// Each later record is a copy of an earlier one with a few fields changed, so a change to the
// first reaches nearly every row and the totals expected in the last test.
std::vector<LIST_RECORD> Rows() {
  std::vector<LIST_RECORD> rows;
  LIST_RECORD file;
  // 3723 seconds are 1 h 2 min 3 s, and the fraction is one tick short of half a second, so the
  // listing shows 01:02:03.
  file.modificationTime = k2026 + 3723 * kTicks + 4999999;   // rounds down
  file.creationTime = k2026 + 59 * kTicks + 5000000;         // rounds up
  file.accessTime = 0;                                       // shown empty
  file.size = 1234567;
  file.attributes = 0x21;
  file.prefix = "\\dir\\";
  file.name = "file.txt";
  file.shortName = "FILE.TXT";
  file.isFile = 1;
  rows.push_back(file);
  LIST_RECORD crc = file;
  crc.crc = 0x00ABCDEF;
  crc.crcKnown = 1;
  crc.shortName = nullptr;
  crc.size = 0;
  rows.push_back(crc);
  LIST_RECORD dir = file;
  dir.isFile = 0;
  dir.size = ~0ULL;
  dir.attributes = 0x10;
  dir.name = "sub";
  dir.shortName = "";
  rows.push_back(dir);
  LIST_RECORD slashed = dir;
  slashed.name = "sub\\";   // already ends with the separator
  rows.push_back(slashed);
  LIST_RECORD unix = file;
  // The upper 16 bits hold the UNIX mode: 0x41ED is octal 040755, a directory with permissions
  // 755, listed as D755.
  unix.attributes = 0x100 | 0x1000 | (0x41EDu << 16);   // a UNIX directory, read-only
  unix.isFile = 0;
  unix.size = ~0ULL;
  unix.name = "etc";
  rows.push_back(unix);
  LIST_RECORD special = file;
  special.isFile = 0;   // neither file nor directory: no size
  special.size = 7;
  special.special = 1;
  // Mode 0xA1FF is octal 120777, a symbolic link, listed as L777.
  special.attributes = 0x100 | (0xA1FFu << 16);
  rows.push_back(special);
  LIST_RECORD huge = file;
  huge.size = ~0ULL;   // a file as large as the directory mark
  // The two times are the largest positive signed 64-bit value and a single tick past zero, the
  // value that is shown empty.
  huge.modificationTime = 0x7FFFFFFFFFFFFFFFULL;
  huge.creationTime = 1;
  rows.push_back(huge);
  LIST_RECORD wide = file;
  wide.name = "caf\xC3\xA9.txt";   // text from 0x80 goes piece by piece
  wide.shortName = "CAF\xC3\x89.TXT";
  rows.push_back(wide);
  LIST_RECORD longName = file;
  // Static, so the pointer put in the record stays valid after the function returns.
  static const std::string kLong(700, 'n');
  longName.name = kLong.c_str();
  longName.shortName = "NNNNNN~1";
  rows.push_back(longName);
  return rows;
}

struct Printed {
  std::string console, log;
  u32 dirs = 0, files = 0;
  u64 bytes = 0;
};

// hook: 0 none, 1 one that takes every piece, 2 one that takes none now.
Printed PrintRows(int hook, u8 redraws, u8 consoleOn, u32 columns, const std::string& logPath) {
  Printed p;
  LIST_OPTIONS list;
  list.redraws = redraws;
  list.consoleOn = consoleOn;
  // Bits 0 to 5 of columns each switch one optional column; 0x09, for example, shows the
  // modification time and the attributes. The size has no bit here.
  list.showModify = columns & 1;
  list.showCreate = (columns >> 1) & 1;
  list.showAccess = (columns >> 2) & 1;
  list.showAttributes = (columns >> 3) & 1;
  list.showCrc = (columns >> 4) & 1;
  list.showShortName = (columns >> 5) & 1;
  // With hook 2 the hook is installed but HookTakes answers false, so rows may go out whole
  // although a hook exists.
  g_hookTakes = hook == 1;
  if (hook) list.SetPrintHook(CountPiece, HookTakes);
  // The log is opened before the capture starts and closed after it ends, which keeps anything
  // those calls print out of the compared console text.
  EXPECT_EQ(list.CmdLogFile(logPath.c_str()), 0u);
  CaptureStdout();
  list.ResetListTotals();
  list.PrintListRow(nullptr);
  for (const LIST_RECORD& r : Rows()) list.PrintListRow(&r);
  list.PrintListTotals();
  p.console = GetCapturedStdout();
  EXPECT_EQ(list.CmdLogFile(""), 0u);
  p.dirs = list.dirsListed;
  p.files = list.filesListed;
  p.bytes = list.bytesListed;
  const std::string text = apptest::ReadFile(logPath);
  // The opening and closing lines of the log are cut off because they carry the time of the run
  // and would differ between runs.
  const size_t first = text.find("\n\n") + 2;   // after "Log file created: <ctime>\n"
  const size_t last = text.rfind("Log file closed:");
  p.log = last == std::string::npos ? text : text.substr(first, last - first);
  return p;
}

TEST(ListRowAtOnce, WholeRowsWriteWhatThePiecesWrite) {
  zktest::TempDir dir;
  // 64 column sets, two redraw modes and two console modes give 256 settings, each printed three
  // times.
  for (u32 columns = 0; columns < 64; ++columns) {
    for (u8 redraws : {0, 1}) {
      for (u8 consoleOn : {0, 1}) {
        SCOPED_TRACE(std::to_string(columns) + " " + std::to_string(redraws) + " " +
                     std::to_string(consoleOn));
        g_hookCalls = 0;
        const Printed pieces = PrintRows(1, redraws, consoleOn, columns, dir.File("pieces.log"));
        // Proves that the reference run really went through the hook; otherwise the comparisons
        // below could match whole rows with whole rows.
        EXPECT_GT(g_hookCalls, 0u);
        const Printed whole = PrintRows(0, redraws, consoleOn, columns, dir.File("whole.log"));
        const Printed idle = PrintRows(2, redraws, consoleOn, columns, dir.File("idle.log"));
        EXPECT_EQ(whole.console, pieces.console);
        EXPECT_EQ(whole.log, pieces.log);
        EXPECT_EQ(idle.console, pieces.console);
        EXPECT_EQ(idle.log, pieces.log);
        EXPECT_EQ(whole.dirs, pieces.dirs);
        EXPECT_EQ(whole.files, pieces.files);
        EXPECT_EQ(whole.bytes, pieces.bytes);
      }
    }
  }
}

TEST(ListRowAtOnce, RowsAreWhatPrintfMakesOfTheirFields) {
  zktest::TempDir dir;
  // Modification time, size, attributes and path: the columns a listing shows.
  const Printed p = [&] {
    // The expected clock times are UTC, so the zone is fixed, and the lambda limits that to this
    // one run.
    zktest::ZoneScope utc("UTC");
    return PrintRows(0, 0, 1, 0x09, dir.File("rows.log"));
  }();
  char want[256];
  std::snprintf(want, sizeof want, "%19s %15s %5s %s%s\n", "2026/01/01 01:02:03", "1,234,567", "RA",
                "\\dir\\", "file.txt");
  EXPECT_NE(p.console.find(want), std::string::npos) << p.console;
  // A directory shows <DIR> aligned left in the size column, and its name gains a closing
  // separator.
  std::snprintf(want, sizeof want, "%19s %-15s %5s %s%s%s\n", "2026/01/01 01:02:03", "<DIR>", "D",
                "\\dir\\", "sub", "\\");
  EXPECT_NE(p.console.find(want), std::string::npos) << p.console;
  // A name that already ends with the separator gets no second one.
  std::snprintf(want, sizeof want, "%19s %-15s %5s %s%s\n", "2026/01/01 01:02:03", "<DIR>", "D",
                "\\dir\\", "sub\\");
  EXPECT_NE(p.console.find(want), std::string::npos) << p.console;
  std::snprintf(want, sizeof want, "%19s %-15s %5s %s%s%s\n", "2026/01/01 01:02:03", "<DIR>", "D755R",
                "\\dir\\", "etc", "/");
  EXPECT_NE(p.console.find(want), std::string::npos) << p.console;
  // Neither file nor directory: no size, and not counted as a file.
  std::snprintf(want, sizeof want, "%19s %15s %5s %s%s%s\n", "2026/01/01 01:02:03", "", "L777 ",
                "\\dir\\", "file.txt", "/");
  EXPECT_NE(p.console.find(want), std::string::npos) << p.console;
  // The plain file, crc, huge, wide and longName rows.
  EXPECT_EQ(p.files, 5u);
  // The three directories plus the special row, which counts here since its isFile is 0.
  EXPECT_EQ(p.dirs, 4u);
  // Only file, wide and longName add their size: crc has size 0, and neither the all-ones size of
  // huge nor the 7 of the special row enters the sum.
  EXPECT_EQ(p.bytes, 1234567ULL * 3);
}

}  // namespace
