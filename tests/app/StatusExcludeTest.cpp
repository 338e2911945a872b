// In-process tests of the exclude lists, the status events and progress lines,
// the front end's engine callbacks and the path resolver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandApp.h"
#include "app/EngineControl.h"
#include "app/FrontEndApp.h"
#include "app/StatusDisplay.h"
#include "AppRun.h"
#include "engine/core/AppCallbacks.h"
#include "engine/core/EngineTest.h"
#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "tests/support/TestSupport.h"
#include "tests/support/disk_Engine.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// ---- Exclude lists ----

struct ExcludeCase {
  // Each path is written as the engine would pass it, with any leading "1:" part included; the
  // tests work out the length of that part themselves or let the callback find it.
  const char* path;
  // FAT attribute bits: 0x01 read-only, 0x02 hidden, 0x04 system, 0x10 directory, 0x20 archive.
  // The directory cases leave it 0, since their callback takes only a path.
  u32 attributes;
  bool excluded;
};

// All three lists are set on one log, so a file goes if any of them matches. Most cases therefore
// carry only 0x20, which keeps the "h" setting from hiding a miss in the path or wildcard list.
TEST(ExcludeLists, FilesByPathWildcardAndAttribute) {
  OUTPUT_LOG log("zkaccess");
  // Entries are separated by ";". The trailing ";;" yields empty entries, which must be neither
  // refused nor matched against anything.
  ASSERT_EQ(log.CmdExcludeFile("1:\\keep\\secret.txt;\\top.dat;;"), 0u);
  ASSERT_EQ(log.CmdExcludeWildcard("*.TMP;~*"), 0u);
  ASSERT_EQ(log.CmdExcludeAttributes("h"), 0u);
  const ExcludeCase cases[] = {
      {"1:\\keep\\secret.txt", 0x20, true},     // whole path
      {"1:\\KEEP\\SECRET.TXT", 0x20, true},     // letter case ignored
      {"C:\\keep\\secret.txt", 0x20, false},    // another prefix, path entry has one
      {"Z:\\top.dat", 0x20, true},              // prefix left out
      {"\\top.dat", 0x20, true},
      {"\\sub\\top.dat", 0x20, false},
      {"1:\\a\\b.tmp", 0x20, true},              // wildcard in any letter case
      {"1:\\a\\b.tmpx", 0x20, false},
      {"1:\\a\\~lock", 0x20, true},
      {"a/b/~x", 0x20, true},                    // name after the last "/"
      {"1:\\a\\plain.txt", 0x20, false},
      {"1:\\a\\plain.txt", 0x22, true},          // hidden
      {"1:\\a\\plain.txt", 0x02, true},
  };
  for (const ExcludeCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Length of the drive part: 2 for "1:\keep\secret.txt", 0 for "\top.dat" or "a/b/~x". Reading
    // path[1] needs a path that is not empty, so the empty path is checked on its own after the
    // loop.
    u32 prefix = c.path[1] == ':' ? 2 : 0;
    EXPECT_EQ(log.IsFileExcluded(c.path, c.attributes, prefix), c.excluded);
    // The callback is not given the prefix length and must reach the same answer from the path
    // alone.
    EXPECT_EQ(FileExcludeCallback(c.path, c.attributes, 0, 0, 0, 0, &log), c.excluded);
  }
  // The hidden bit would exclude a file under the "h" setting, yet an empty path is never reported
  // as excluded.
  EXPECT_FALSE(FileExcludeCallback("", 0x02, 0, 0, 0, 0, &log));
}

TEST(ExcludeLists, AttributeSigns) {
  OUTPUT_LOG log("zkaccess");
  // "-a": every file without the archive bit goes.
  ASSERT_EQ(log.CmdExcludeAttributes("-a"), 0u);
  // Under "-a" the bit has to be present: 0x00 lacks 0x20 and goes, while 0x20 and 0x21 have it
  // and stay, whatever other bits are set.
  EXPECT_TRUE(log.IsFileExcluded("x", 0x00, 0));
  EXPECT_FALSE(log.IsFileExcluded("x", 0x20, 0));
  EXPECT_FALSE(log.IsFileExcluded("x", 0x21, 0));
  // "hs-r": hidden or system goes, so does anything not read-only.
  ASSERT_EQ(log.CmdExcludeAttributes("HS-r"), 0u);
  // h, s and r give 0x02 | 0x04 | 0x01 = 0x07, and only the letter after "-" goes into
  // attrMustBeSet. The cases below fit one rule: a file stays when its attributes masked with
  // attrNamed equal attrMustBeSet. So 0x21 & 0x07 = 0x01 stays, while 0x03 and 0x20 & 0x07 = 0 go.
  EXPECT_EQ(log.attrNamed, 0x07u);
  EXPECT_EQ(log.attrMustBeSet, 0x01u);
  EXPECT_FALSE(log.IsFileExcluded("x", 0x01, 0));
  EXPECT_FALSE(log.IsFileExcluded("x", 0x21, 0));
  EXPECT_TRUE(log.IsFileExcluded("x", 0x03, 0));
  EXPECT_TRUE(log.IsFileExcluded("x", 0x05, 0));
  EXPECT_TRUE(log.IsFileExcluded("x", 0x20, 0));
  // Given again, only the second setting holds.
  ASSERT_EQ(log.CmdExcludeAttributes("d"), 0u);
  // 0x02 was excluded by the earlier "hs-r"; that it now stays shows the old letters are dropped
  // and not merged with "d".
  EXPECT_FALSE(log.IsFileExcluded("x", 0x02, 0));
  EXPECT_TRUE(log.IsFileExcluded("x", 0x10, 0));
  // Refusals leave the setting as it was.
  CaptureStderr();
  // Four kinds of refusal: an unknown letter after a good one, one letter twice in different case,
  // signs with no letter, and an empty argument. In "hx" and "hH" the valid "h" comes first, so a
  // setting changed while parsing would show up in the last check of this test.
  EXPECT_EQ(log.CmdExcludeAttributes("hx"), 955u);
  EXPECT_EQ(log.CmdExcludeAttributes("hH"), 955u);
  EXPECT_EQ(log.CmdExcludeAttributes("+-"), 955u);
  EXPECT_EQ(log.CmdExcludeAttributes(""), 955u);
  std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("Invalid argument \"hx\" to Exclude-Attrib command"), std::string::npos) << out;
  EXPECT_NE(out.find("Attribute H specified twice"), std::string::npos) << out;
  EXPECT_NE(out.find("Invalid argument \"+-\" to Exclude-Attrib command"), std::string::npos) << out;
  EXPECT_NE(out.find("Exclude-Attrib command must specify some attributes"), std::string::npos);
  EXPECT_TRUE(log.IsFileExcluded("x", 0x10, 0));
}

TEST(ExcludeLists, DirectoriesWithAndWithoutPrefixAndTrailingSeparator) {
  OUTPUT_LOG log("zkaccess");
  // The list mixes an entry with a prefix, one without, an empty one and one with "/" separators.
  // An entry with a prefix matches only that prefix ("2:\skip" stays), while one without matches
  // under any ("3:\other" goes). A closing separator is ignored on both the entry and the path,
  // and a subdirectory such as "\other\x" does not match its parent's entry.
  ASSERT_EQ(log.CmdExcludeDir("1:\\skip\\;\\other;;a/b/"), 0u);
  const ExcludeCase cases[] = {
      {"1:\\skip", 0, true},   {"1:\\SKIP\\", 0, true}, {"2:\\skip", 0, false},
      {"\\skip", 0, false},    {"3:\\other", 0, true},  {"\\other\\", 0, true},
      {"\\other\\x", 0, false}, {"a/b", 0, true},        {"A/B/", 0, true},
      {"a", 0, false},         {"", 0, false},
  };
  for (const ExcludeCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DirExcludeCallback(c.path, &log), c.excluded);
  }
  // A separator is kept on an entry of two characters ("1:\" stays whole).
  ASSERT_EQ(log.CmdExcludeDir("\\"), 0u);
  EXPECT_STREQ(log.excludedDirs->text, "\\");
}

TEST(ExcludeLists, NoneEmptiesAndRefusesArgument) {
  OUTPUT_LOG log("zkaccess");
  ASSERT_EQ(log.CmdExcludeDir("\\d"), 0u);
  ASSERT_EQ(log.CmdExcludeFile("\\f"), 0u);
  ASSERT_EQ(log.CmdExcludeWildcard("*.x"), 0u);
  ASSERT_EQ(log.CmdExcludeAttributes("s"), 0u);
  CaptureStderr();
  // The argument has to be refused before anything is cleared; the checks after the captured
  // output rely on all the lists still being in force.
  EXPECT_EQ(log.CmdExcludeNone("now"), 956u);
  EXPECT_EQ(log.CmdExcludeDir(""), 955u);
  // A null argument and an empty one are the same mistake to these commands: both give 955.
  EXPECT_EQ(log.CmdExcludeFile(nullptr), 955u);
  EXPECT_EQ(log.CmdExcludeWildcard(""), 955u);
  std::string out = GetCapturedStderr();
  EXPECT_NE(out.find("Error 956: Exclude-None command does not take an argument (arg=now)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Exclude-Dir command must specify a directory"), std::string::npos);
  EXPECT_NE(out.find("Exclude-File command must specify a file"), std::string::npos);
  EXPECT_NE(out.find("Exclude-WC command must specify a mask"), std::string::npos);
  EXPECT_TRUE(log.IsDirExcluded("\\d", 0));   // left as they were
  // "a.x" carries no attributes and is not in the file list, so only the surviving "*.x" wildcard
  // can exclude it.
  EXPECT_TRUE(log.IsFileExcluded("a.x", 0, 0));
  EXPECT_EQ(log.CmdExcludeNone(nullptr), 0u);
  EXPECT_FALSE(log.IsDirExcluded("\\d", 0));
  // One call covers two settings: "\f" was in the file list and 0x04 was excluded by "s". It stays
  // only if both were emptied.
  EXPECT_FALSE(log.IsFileExcluded("\\f", 0x04, 0));
  EXPECT_FALSE(log.IsFileExcluded("a.x", 0, 0));
}

// ---- Status events ----

std::string Events(COMMAND_APP& app, u32 event, const char* path, u64 done, u64 total, u32* rc) {
  CaptureStdout();
  *rc = UpdateStatus(event, path, done, total, &app);
  return GetCapturedStdout();
}

// The high bits qualify the low event number: 0x40000000 marks a directory, 0x20000000 an excluded
// item and 0x80000000 a failure. So 2 is a copied file, 0x40000002 a created directory, 0x60000002
// an excluded directory and 0xC0000002 a directory that failed.
TEST(StatusEvents, LinesAndCounters) {
  COMMAND_APP app("zkaccess");
  u32 rc = 0;
  app.ClearCounters();
  EXPECT_NE(Events(app, 2, "1:\\a.txt", 0, 0, &rc).find("\tCopied  1:\\a.txt\n"), std::string::npos);
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(Events(app, 4, "1:\\b.txt", 0, 0, &rc).find("\tCopied  1:\\b.txt\n"), std::string::npos);
  EXPECT_NE(Events(app, 8, "1:\\c.txt", 0, 0, &rc).find("\tDeleted 1:\\c.txt\n"), std::string::npos);
  EXPECT_NE(Events(app, 0x40000002, "1:\\d", 0, 0, &rc).find("\tMkdir   1:\\d\n"), std::string::npos);
  EXPECT_NE(Events(app, 0x40000008, "1:\\d", 0, 0, &rc).find("\tRmdir   1:\\d\n"), std::string::npos);
  EXPECT_NE(Events(app, 0x40000020, "1:\\e", 0, 0, &rc).find("\tDIR 1:\\e\n"), std::string::npos);
  EXPECT_NE(Events(app, 0x60000002, "1:\\skip", 0, 0, &rc).find("Excluding Directory 1:\\skip\n"),
            std::string::npos);
  EXPECT_EQ(Events(app, 0x20000002, "1:\\f", 0, 0, &rc), "");   // an excluded file says nothing
  // The files are events 2, 4 and 8; the directories are 0x40000002, 0x40000008 and 0x40000020.
  // The two excluded items must add nothing.
  EXPECT_EQ(app.filesDone, 3u);
  EXPECT_EQ(app.dirsDone, 3u);
  EXPECT_NE(Events(app, 64, "x", 0, 0, &rc).find("Case not handled in UpdateStatus"),
            std::string::npos);
  EXPECT_EQ(rc, 1u);
  // Event 1 alone is copy progress, but together with the excluded bit it has no meaning and must
  // fall through to the unhandled case with result 1.
  EXPECT_NE(Events(app, 0x20000001, "x", 0, 0, &rc).find("Case not handled"), std::string::npos);
  EXPECT_EQ(rc, 1u);
  // What a tree deletion passes over: a file says nothing, a directory is named;
  // neither counts, and the walk goes on.
  EXPECT_EQ(Events(app, 0x20000010, "\\d1\\keep.txt", 0, 0, &rc), "");
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(Events(app, 0x60000010, "\\d1\\d2", 0, 0, &rc).find("Excluding Directory \\d1\\d2\n"),
            std::string::npos);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(app.filesDone, 3u);
  EXPECT_EQ(app.dirsDone, 3u);
  // A failure report only records the item.
  EXPECT_EQ(Events(app, 0xC0000002, "1:\\bad", 0, 0, &rc), "");
  // 9 is neither of the two expected values, so the check below proves that GetFailedItem wrote
  // the flag.
  u8 isFile = 9;
  EXPECT_STREQ(app.GetFailedItem(&isFile), "1:\\bad");
  EXPECT_EQ(isFile, 0);
  // Without the directory bit the same kind of report records a file, and it replaces the item
  // recorded before.
  Events(app, 0x80000001, "1:\\bad.txt", 0, 0, &rc);
  EXPECT_STREQ(app.GetFailedItem(&isFile), "1:\\bad.txt");
  EXPECT_EQ(isFile, 1);
}

TEST(StatusEvents, CopyProgressLine) {
  COMMAND_APP app("zkaccess");
  app.redraws = 1;   // as on a terminal
  u32 rc = 0;
  // With the console on, a finished file draws nothing (its result line follows).
  EXPECT_EQ(Events(app, 1, "1:\\f", 10, 10, &rc), "");
  std::string half = Events(app, 1, "1:\\f", 5, 10, &rc);
  EXPECT_NE(half.find(" 50% 1:\\f\r"), std::string::npos) << half;
  // The spinner turns one place per line.
  std::string a = apptest::CleanConsole(half);
  std::string b = apptest::CleanConsole(Events(app, 1, "1:\\f", 6, 10, &rc));
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const std::string spinner = "|/-\\";
  // The spinner's starting place is not assumed: it is looked up in the first line, and the second
  // line must show the next character, with % 4 wrapping from the backslash back to "|".
  size_t i = spinner.find(a[0]);
  ASSERT_NE(i, std::string::npos) << a;
  EXPECT_EQ(b[0], spinner[(i + 1) % 4]) << b;
  EXPECT_EQ(b.substr(1), "  60% 1:\\f\r");
  // A file of no bytes shows 0%, never a division by nothing.
  app.consoleOn = 0;
  std::string zero = Events(app, 1, "1:\\empty", 0, 0, &rc);
  EXPECT_NE(zero.find("   0% 1:\\empty\r"), std::string::npos) << zero;
  EXPECT_EQ(zero.find("nan"), std::string::npos);
  // A long path shows "..." and its last 75 characters.
  std::string path(100, 'p');
  // The Q sits at index 25, the first of the last 75 of 100 characters. A cut one place off would
  // lose the Q or show a "p" before it.
  path.replace(25, 1, "Q");
  std::string longLine = Events(app, 1, path.c_str(), 1, 4, &rc);
  EXPECT_NE(longLine.find(" 25% ..." + path.substr(25) + "\r"), std::string::npos) << longLine;
  // Off a terminal the progress line is never drawn; the result lines still are.
  app.redraws = 0;
  app.consoleOn = 1;
  EXPECT_EQ(Events(app, 1, "1:\\f", 5, 10, &rc), "");
  // The console is on and redraws is 0, so this shows that event 16 writes no result line either,
  // unlike event 2 just below.
  EXPECT_EQ(Events(app, 16, "1:\\f", 0, 0, &rc), "");
  EXPECT_EQ(Events(app, 2, "1:\\f", 0, 0, &rc), "\tCopied  1:\\f\n");
}

TEST(StatusEvents, Totals) {
  COMMAND_APP app("zkaccess");
  app.ClearCounters();
  app.filesDone = 3;
  app.dirsDone = 2;
  struct {
    u32 code;
    const char* ending;
  } cases[] = {{0, "\n"}, {7, " Before Abort\n"}, {505, " Before Error\n"}};
  for (auto& c : cases) {
    CaptureStdout();
    app.PrintTotals(c.code, "Copied");
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(std::string("Copied-> Directories:2, Files:3") + c.ending), std::string::npos)
        << out;
  }
  CaptureStdout();
  // Without a verb there is no totals line at all, even though the counters are not zero.
  app.PrintTotals(0, nullptr);
  std::string none = GetCapturedStdout();
  EXPECT_EQ(none.find("Directories"), std::string::npos);
}

// ---- Engine progress line and elapsed time ----

TEST(ProgressLine, FitsSeventyNineColumns) {
  PROGRESS_LEVEL short2[2] = {{"Check Disk", 5}, {"Pass 1", 42}};
  char line[128];
  FormatProgressLine("0:07", short2, 2, line, sizeof line);
  // The visible text is 34 characters and is padded with 45 blanks to 79. As lines are redrawn
  // over each other after "\r", the padding wipes out the rest of a longer line drawn before.
  EXPECT_EQ(std::string(line), std::string("0:07   Check Disk:5%    Pass 1:42%") +
                                   std::string(79 - 34, ' '));
  PROGRESS_LEVEL longs[3] = {{"Entire Progress", 33},
                             {"Checking the file allocation table copies", 7},
                             {"Reading directory entries of the whole volume", 100}};
  FormatProgressLine("1:02:03", longs, 3, line, sizeof line);
  std::string s = line;
  // Three levels with long texts do not fit whole, so "Entire Progress" becomes "Total" and the
  // other texts are shortened. The percentages must survive, because they are the part that
  // changes.
  EXPECT_EQ(s.size(), 79u) << s;
  EXPECT_EQ(s.rfind("1:02:03  Total:33%", 0), 0u) << s;
  EXPECT_NE(s.find(":7%"), std::string::npos) << s;
  EXPECT_NE(s.find(":100%"), std::string::npos) << s;
  // Words ran together with capitals before any text was cut.
  EXPECT_NE(s.find("CheckingTheFile"), std::string::npos) << s;
}

TEST(ProgressLine, TimeAndElapsedTexts) {
  char t[16];
  FormatProgressTime(59, t, sizeof t);
  EXPECT_STREQ(t, "0:59");
  FormatProgressTime(3599, t, sizeof t);
  EXPECT_STREQ(t, "59:59");
  FormatProgressTime(3661, t, sizeof t);
  EXPECT_STREQ(t, "1:01:01");
  char e[16];
  // Unlike FormatProgressTime, this pads the leading number to two places, hence " 1:05", and
  // returns the length of the text without its terminator.
  EXPECT_EQ(FormatElapsed(65, e, sizeof e), 5u);
  EXPECT_STREQ(e, " 1:05");
  FormatElapsed(36000 + 61, e, sizeof e);
  EXPECT_STREQ(e, "10:01:01");
  // When the buffer is too small the text is not cut, which could pass for a real time; the buffer
  // is filled with "#" up to its terminator instead. Size 5 gives four of them and size 7 gives
  // six.
  FormatElapsed(65, e, 5);   // needs 6 bytes
  EXPECT_STREQ(e, "####");
  FormatElapsed(3600, e, 7);   // needs 8
  EXPECT_STREQ(e, "######");
}


// Time stands still until a test assigns this, so the elapsed times in the drawn lines are exact
// and do not depend on the speed of the machine.
double g_fakeNow = 0;
double FakeClock() { return g_fakeNow; }

// Runs body(redraws) as on a terminal (1) and off one (0), each under a fresh engine
// with the fake clock set to start; shown[redraws] is what the run wrote.
template <class Body>
void OnAndOffTerminal(double start, std::string shown[2], Body body) {
  for (int redraws = 1; redraws >= 0; --redraws) {
    COMMAND_APP app("zkaccess");
    app.redraws = static_cast<u8>(redraws);
    ASSERT_EQ(app.InitEngine(false), 0u);
    SetProgressClock(FakeClock);
    // Set before body makes its first Progress, so elapsed time counts from start: the first lines
    // of a run show 0:00.
    g_fakeNow = start;
    CaptureStdout();
    body(redraws);
    shown[redraws] = GetCapturedStdout();
    // The fake clock is taken out before the next round and before later tests run.
    SetProgressClock(nullptr);
  }
}

TEST(ProgressLine, EngineProgressRecordsDrawnThroughTheCallback) {
  zktest::TempDir dir;
  zktest::SetDiskEnvironment(dir, "");
  std::string out;
  {
    COMMAND_APP app("zkaccess");
    app.redraws = 1;   // as on a terminal
    ASSERT_EQ(app.InitEngine(false), 0u);   // globals made: the display is installed
    SetProgressClock(FakeClock);
    g_fakeNow = 1000.0;
    CaptureStdout();
    {
      Progress outer;
      outer.SetText("Check Disk");
      EXPECT_EQ(outer.SetPercent(40), 0u);
      // 1075.5 - 1000.0 = 75.5 seconds, shown as 1:15 with the fraction dropped.
      g_fakeNow = 1075.5;
      Progress inner;
      inner.SetText("Scanning directories of the volume with a rather long description");
      EXPECT_EQ(inner.SetPercent(7), 0u);
    }
    out = apptest::CleanConsole(GetCapturedStdout());
    SetProgressClock(nullptr);
  }
  EXPECT_NE(out.find("Check Disk:"), std::string::npos) << out;
  EXPECT_NE(out.find("1:15"), std::string::npos) << out;
  // Every drawn line fits 79 columns.
  size_t start = 0;
  for (size_t cr; (cr = out.find('\r', start)) != std::string::npos; start = cr + 1) {
    std::string line = out.substr(start, cr - start);
    // Other output may precede a progress line in the same stretch, so only the text after the
    // last newline is measured.
    size_t nl = line.rfind('\n');
    if (nl != std::string::npos) line = line.substr(nl + 1);
    EXPECT_LE(line.size(), 79u) << line;
  }
}

// Off a terminal nothing of the progress line is written, and the line kept for
// redrawing is the one a terminal would have been shown last.
TEST(ProgressLine, UnseenUpdatesKeepTheLastLine) {
  zktest::TempDir dir;
  zktest::SetDiskEnvironment(dir, "");
  std::string lines[2], shown[2];
  ASSERT_NO_FATAL_FAILURE(OnAndOffTerminal(500.0, shown, [&](int redraws) {
    Progress outer;
    outer.SetText("Entire Progress");
    EXPECT_EQ(outer.SetPercent(12), 0u);
    // 561.25 - 500.0 = 61.25 seconds, which is the 1:01 looked for below.
    g_fakeNow = 561.25;
    Progress inner;
    inner.SetText("Copying the files of a directory with a long enough description");
    EXPECT_EQ(inner.SetPercent(93), 0u);
    // Read while both records are still alive; once inner ends, the line holds only the outer
    // level.
    lines[redraws] = LastProgressLine();
  }));
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_NE(lines[1].find("1:01"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].size(), 79u) << lines[1];
  // The terminal was shown that line; the redirected output holds no status line.
  EXPECT_NE(shown[1].find(lines[1] + "\r"), std::string::npos);
  EXPECT_EQ(shown[0].find('\r'), std::string::npos) << shown[0];
  EXPECT_EQ(shown[0].find("Entire"), std::string::npos) << shown[0];
}

// The kept line follows every change of a level's text: a new text on the same
// record, a new record in the place of one that ended (the same stack slot), and a
// level that no longer needs the short form a longer line gave it.
TEST(ProgressLine, KeptLineFollowsEveryTextChange) {
  zktest::TempDir dir;
  zktest::SetDiskEnvironment(dir, "");
  const char* inner[] = {
      "Copying the first directory of the tree with a long enough description",
      "Copying the second directory of the tree with a long enough description",
      "Short inner",
  };
  std::vector<std::string> lines[2];
  std::string shown[2];
  ASSERT_NO_FATAL_FAILURE(OnAndOffTerminal(200.0, shown, [&](int redraws) {
    Progress outer;
    outer.SetText("Entire Progress");
    EXPECT_EQ(outer.SetPercent(12), 0u);
    for (const char* text : inner) {
      // Declared inside the loop so that every round ends one record and makes another, which is
      // what puts a new record in the place of the old one.
      Progress step;
      step.SetText(text);
      EXPECT_EQ(step.SetPercent(40), 0u);
      lines[redraws].push_back(LastProgressLine());
      // No SetPercent follows: the change of text alone must renew the kept line, with the
      // percentage still at 40.
      step.SetText("Renamed step");
      lines[redraws].push_back(LastProgressLine());
    }
    // The one level left is drawn whole again.
    lines[redraws].push_back(LastProgressLine());
    outer.SetText("Second pass");
    lines[redraws].push_back(LastProgressLine());
  }));
  EXPECT_EQ(lines[0], lines[1]);
  const std::vector<std::string>& got = lines[1];
  // Two lines for each of the three inner texts, one after the last step has ended and one after
  // the outer text changes. Even places up to 4 hold the inner texts, odd places up to 5 the
  // renamed step, then come 6 and 7.
  ASSERT_EQ(got.size(), 8u);
  // (The outer percent follows its steps: the texts are what is looked at.)
  EXPECT_EQ(got[0].rfind("0:00  Total:", 0), 0u) << got[0];
  EXPECT_NE(got[0].find("%  CopyingTheFirstDirectory"), std::string::npos) << got[0];
  EXPECT_EQ(got[2].rfind("0:00  Total:", 0), 0u) << got[2];
  EXPECT_NE(got[2].find("%  CopyingTheSecondDirectory"), std::string::npos) << got[2];
  // With a short inner text the outer level gets its full name back instead of the "Total" forced
  // on it by the long texts.
  EXPECT_NE(got[4].find(" Entire Progress:"), std::string::npos) << got[4];
  EXPECT_NE(got[4].find("%  Short inner:40%"), std::string::npos) << got[4];
  for (int i : {1, 3, 5}) {
    EXPECT_NE(got[i].find(" Entire Progress:"), std::string::npos) << got[i];
    EXPECT_NE(got[i].find("  Renamed step:40%"), std::string::npos) << got[i];
  }
  EXPECT_NE(got[6].find("Entire Progress:"), std::string::npos) << got[6];
  EXPECT_EQ(got[6].find("step"), std::string::npos) << got[6];
  EXPECT_NE(got[7].find("Second pass:"), std::string::npos) << got[7];
  for (const std::string& line : got) EXPECT_EQ(line.size(), 79u) << line;
  // Each of those lines is what the terminal was shown.
  for (const std::string& line : got) EXPECT_NE(shown[1].find(line + "\r"), std::string::npos) << line;
}

// ---- Engine set-up ----

TEST(InitEngine, SwitchErrorDestroysTheGlobalsItMade) {
  zktest::TempDir dir;
  zktest::SetDiskEnvironment(dir, "");
  COMMAND_APP app("zkaccess");
  app.switchTexts[app.switchCount++] = strdup("/Bogus");
  // The log is cleared first, so that it holds only what the two attempts below make and delete.
  enTestClearGlobalsLog();
  CaptureStderr();
  u32 first = app.InitEngine(false);
  // The same app tries again with the bad switch still in its list. It must fail in the same way,
  // without leftovers from the first attempt.
  u32 second = app.InitEngine(false);
  std::string out = GetCapturedStderr();
  EXPECT_EQ(first, 4u);
  EXPECT_EQ(second, 4u);
  EXPECT_EQ(app.globalsMade, 0);
  EXPECT_NE(out.find("Error 4: Switch Bogus is unknown."), std::string::npos) << out;
  // Every object made by an attempt is deleted before the next one makes it again.
  int alive = 0, maxAlive = 0;
  for (const std::string& e : enTestGlobalsLog()) {
    // Every entry that does not begin with "make " counts as a deletion. If the first attempt left
    // objects behind, the running count would climb past 9 in the second one, and would not return
    // to 0.
    alive += e.rfind("make ", 0) == 0 ? 1 : -1;
    maxAlive = std::max(maxAlive, alive);
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(maxAlive, 9);
  // Two makes prove that the second attempt really built the objects again; otherwise a peak of 9
  // would say nothing about cleaning up between attempts.
  EXPECT_EQ(std::count_if(enTestGlobalsLog().begin(), enTestGlobalsLog().end(),
                          [](const std::string& e) { return e == "make SWITCH_SET"; }),
            2);
}

// ---- Front-end callbacks ----

const char* TestErrorTexts(u32 code) {
  switch (code) {
    case 990: return "Unable to fix error #%lu.";
    case 56: return "Specified sector not in valid read or write range";
    case 77: return "Two values %s and %s";
    case 78: return "Mismatch %d %d %d";
    default: return nullptr;
  }
}

TEST(FrontEndApp, QuestionsAreAnsweredFromTheButtons) {
  struct {
    u32 buttons;
    u32 answer;
  } cases[] = {{0x20 | 0x40, 6}, {0x02, 2}, {0x00, 0}, {0x01 | 0x10, 1}, {0x10 | 0x04, 4},
               {0x04 | 0x20, 3}, {0x08, 5}, {0x400C, 3}, {0x08 | 0x02, 5}};
  for (auto& c : cases) EXPECT_EQ(MessageBoxAnswer(c.buttons), c.answer) << c.buttons;
  COMMAND_APP app("zkaccess");
  CaptureStdout();
  EXPECT_EQ(GetAppCallbacks()->MessageBox("Continue?", 0x20, "Title", 0), 6u);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Title\n"), std::string::npos);
  EXPECT_NE(out.find("Continue?\n"), std::string::npos);
}

TEST(FrontEndApp, EngineErrorsThroughTheCheckedFormatter) {
  COMMAND_APP app("zkaccess");
  SetEngineErrorTextSource(TestErrorTexts);
  APP_CALLBACKS* cb = GetAppCallbacks();
  CaptureStdout();
  CaptureStderr();
  cb->ShowError1(990, 96, u"12");
  cb->ShowError0(56, 96);
  cb->ShowError2(77, 96, u"one", u"two");
  // The format asks for three numbers and gets one text. It must not be run as a format: it is
  // printed as it stands, with the parameter added after it.
  cb->ShowError1(78, 96, u"x");          // conversions that do not fit
  cb->ShowError1(3999, 96, u"param");     // no text
  cb->ShowError2(3998, 96, u"a", u"b");
  cb->ShowError0(3997, 96);
  cb->ShowError0(7, 96);                  // cancellation: the front end reports it
  cb->ReportFixResult(12, 1);
  cb->ReportFixResult(13, 0);
  std::string err = GetCapturedStderr();
  std::string out = GetCapturedStdout();
  // The text source is shared by the whole process, so it is removed before the checks and cannot
  // leak into later tests.
  SetEngineErrorTextSource(nullptr);
  EXPECT_NE(err.find("Engine Error 990: Unable to fix error #12.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Engine Error 56: Specified sector not in valid read or write range\n"),
            std::string::npos);
  EXPECT_NE(err.find("Engine Error 77: Two values one and two\n"), std::string::npos);
  EXPECT_NE(err.find("Engine Error 78: Mismatch %d %d %d x\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Engine Error 3999: No description of error available (param)\n"),
            std::string::npos);
  EXPECT_NE(err.find("Engine Error 3998: No description of error available (a b)\n"),
            std::string::npos);
  EXPECT_NE(err.find("Engine Error 3997: No description of error available\n"), std::string::npos);
  EXPECT_EQ(err.find("Engine Error 7:"), std::string::npos);
  EXPECT_EQ(out.find("Engine Error"), std::string::npos) << out;
  EXPECT_NE(out.find("Fixed error 12\n"), std::string::npos);
  EXPECT_NE(out.find("Did not fix error 13\n"), std::string::npos);
  EXPECT_EQ(app.FirstError(), 0u);   // engine errors do not set the exit status
}

TEST(FrontEndApp, ErrorHookAddsTheDescription) {
  zktest::TempDir dir;
  zktest::SetDiskEnvironment(dir, "");
  COMMAND_APP app("zkaccess");
  ASSERT_EQ(app.InitEngine(false), 0u);
  SetEngineErrorTextSource(TestErrorTexts);
  CaptureStderr();
  // The hook looks up the error number, not the message: 56 has a text and gets a second line,
  // while 3999 has none and must be printed without an empty description.
  app.ErrorMessage(56, "%s", "reading");
  app.ErrorMessage(3999, "%s", "other");
  std::string out = GetCapturedStderr();
  SetEngineErrorTextSource(nullptr);
  EXPECT_NE(out.find("Error 56: reading\n\t(Description of Error #56: Specified sector not in "
                     "valid read or write range)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Description of Error #3999"), std::string::npos) << out;
}

TEST(FrontEndApp, NamesAndVersion) {
  FRONT_END_APP& fe = GetFrontEndApp();
  // The front end object is shared and outlives each app, so its link is saved, cleared to see the
  // answers given without an engine control, and put back.
  ENGINE_CONTROL* saved = fe.control;
  fe.control = nullptr;
  EXPECT_STREQ(fe.GetAppName(), "ZK-Application");
  EXPECT_STREQ(fe.GetAppShortName(), "ZK-App");
  EXPECT_STREQ(fe.GetAppVersion(), "v?.??");
  EXPECT_EQ(fe.MessageBox("unseen", 0x20, nullptr, 0), 6u);
  fe.control = saved;
  {
    COMMAND_APP app("/usr/bin/zkaccess");
    EXPECT_EQ(GetAppCallbacks(), &fe);
    EXPECT_STREQ(fe.GetAppName(), "zkaccess");
    EXPECT_STREQ(fe.GetAppShortName(), "zkaccess");
    EXPECT_STREQ(fe.GetAppVersion(), "v?.??");
    std::strcpy(app.appTitle, "zk vault v2x v3.10");
    EXPECT_STREQ(fe.GetAppVersion(), "v3.10");
    std::strcpy(app.appTitle, "version");
    EXPECT_STREQ(fe.GetAppVersion(), "v?.??");
    EXPECT_STREQ(fe.GetBootModeProgram(), "NoBootModeApp");
    EXPECT_STREQ(fe.GetBatchFileName(), "NoBatchFileSupported");
  }
  EXPECT_EQ(fe.control, nullptr);   // unlinked with the engine control
}

// ---- Path resolver ----

TEST(ResolvePartitionPath, RecordsPathsAndBufferSizes) {
  zktest::TempDir dir;
  std::string image = dir.File("disk.img");
  // Two primary partitions, an extended one at 18432 and a logical one inside it at 20480. Only
  // the first and the last get a file system and a label, so "2:" below also shows that a number
  // resolves on a partition never formatted.
  ASSERT_TRUE(zktest::MakeImage(image, 32 * 1024 * 1024,
                                "label: dos\n2048,8192,6\n10240,8192,c\n18432,,5\n20480,8192,6\n"));
  ASSERT_TRUE(zktest::MkfsFat(image, 2048, 8192, "-n ALPHA"));
  ASSERT_TRUE(zktest::MkfsFat(image, 20480, 8192, "-n BETA"));
  std::vector<zktest::SfdiskPartition> sf = zktest::SfdiskList(image);
  ASSERT_EQ(sf.size(), 4u);
  zktest::SetDiskEnvironment(dir, image);
  COMMAND_APP app("zkaccess");
  ASSERT_EQ(app.InitEngine(true), 0u);
  struct Case {
    const char* arg;
    u32 rc;
    u64 start;          // of the record, 0 for none
    // A number may be written in decimal, with leading zeros or in hex, and labels ignore letter
    // case. 101 means that no partition has that number or label, 320 that the argument names no
    // partition, and 88 is the answer to a drive letter; in these cases the path comes back whole.
    // 505 is a partition followed by something other than its separator.
    const char* path;
  } cases[] = {
      {"1:\\a\\b.txt", 0, 2048, "\\a\\b.txt"},
      {"2:", 0, 10240, ""},
      {"0x2:\\x", 0, 10240, "\\x"},
      {"02:\\x", 0, 10240, "\\x"},
      {"3:", 0, 18432, ""},              // the extended partition has its number
      {"4:\\d", 0, 20480, "\\d"},
      {":alpha:\\f", 0, 2048, "\\f"},
      {":BETA:", 0, 20480, ""},
      {":GAMMA:\\f", 101, 0, ":GAMMA:\\f"},
      {"9:\\f", 101, 0, "9:\\f"},
      {"out/a.txt", 320, 0, "out/a.txt"},
      {":Q:\\x", 320, 0, ":Q:\\x"},
      {"", 320, 0, ""},
      {"Z:\\tmp", 88, 0, "Z:\\tmp"},
      {"1:x", 505, 0, nullptr},
      {"1:/x", 505, 0, nullptr},         // "/" only on ext2 and ext3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // Starts as a pointer that is neither null nor valid, so the failing cases prove that the call
    // itself sets it to null.
    PART_INFO* pi = reinterpret_cast<PART_INFO*>(1);
    char path[64];
    u32 rc = app.ResolvePartitionPath(c.arg, &pi, path, sizeof path, 0);
    EXPECT_EQ(rc, c.rc);
    if (c.start) {
      EXPECT_NE(pi, nullptr);
      if (pi) {
        EXPECT_EQ(pi->StartSect, c.start);
      }
    } else {
      EXPECT_EQ(pi, nullptr);
    }
    if (c.path) {
      EXPECT_STREQ(path, c.path);
    }
  }
  // A small buffer is never written past; the cut is reported.
  char small[8];
  // The filler shows any write beyond the 5 bytes offered: those hold four characters and the
  // terminator, so small[5] must still be "Z".
  std::memset(small, 'Z', sizeof small);
  bool tooLong = false;
  PART_INFO* pi = nullptr;
  EXPECT_EQ(app.ResolvePartitionPathSized("1:\\abcdefgh", &pi, small, 5, 0, &tooLong), 0u);
  EXPECT_TRUE(tooLong);
  EXPECT_STREQ(small, "\\abc");
  EXPECT_EQ(small[5], 'Z');
  // The plain form turns the same cut into error 505 and returns no record, so a caller cannot go
  // on with a shortened path; the Sized form returns 0 and leaves the decision to its caller.
  EXPECT_EQ(app.ResolvePartitionPath("1:\\abcdefgh", &pi, small, 5, 0), 505u);
  EXPECT_EQ(pi, nullptr);
  // tooLong is still true from the earlier call, so this also checks that a path that fits clears
  // it.
  EXPECT_EQ(app.ResolvePartitionPathSized("1:\\ab", &pi, small, 5, 0, &tooLong), 0u);
  EXPECT_FALSE(tooLong);
  EXPECT_STREQ(small, "\\ab");
  // Calls that returned 101, 320 and 88 came before the first 505, so those codes are only handed
  // back to the caller and not recorded as the app's error.
  EXPECT_EQ(app.FirstError(), 505u);   // reported through the error reporter
}

}  // namespace
