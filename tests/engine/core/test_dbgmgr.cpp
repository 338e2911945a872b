// Debug manager: the generated debug and script logs, read back from disk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/core/Timer.h"
#include "platform/Config.h"
#include "platform/System.h"

namespace {

// Each '#' of the pattern stands for one digit; all else must be equal.
bool Fits(const std::string& line, const std::string& pattern) {
  // Equal lengths are checked first, so pattern[i] below stays within the pattern for each i of
  // the line.
  if (line.size() != pattern.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    // The conditional picks which mismatch to look for: "4" against '#' passes, "x" against '#'
    // fails, and a '/' in the pattern matches only a '/'.
    if (pattern[i] == '#' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != pattern[i]) return false;
  }
  return true;
}

// Turns a drive-letter path into one the host can open. A path without a colon in second place, or
// one that fails to convert, comes back unchanged, so host paths can be passed in as well.
std::string HostOf(const std::string& winPath) {
  std::string host;
  if (winPath.size() > 1 && winPath[1] == ':' && platform::WindowsToHostPath(winPath, host)) return host;
  return winPath;
}

// Gives each test its own switch set and manager, with the engine's globals pointing at them. A
// test fills the set, calls Init, which acts on the switches, writes, and calls Uninit before it
// reads the file back.
class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZK_STATE", state.path().c_str(), 1);
    // ZK_STATE has to be in the environment before this reload, or the configuration would be read
    // without the test's own state directory.
    platform::ReloadConfig();
    ASSERT_TRUE(LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false));
    set = new SWITCH_SET();
    g_switchSet = set;
    mgr = new DbgMgr();
    g_dbgMgr = mgr;
    DbgTestResetWriter();
  }
  // Uninit comes first, while the switch set and the global manager pointer are still valid. Many
  // tests have called it already and some never call Init, so it must bear being called twice or
  // on an idle manager. Each global is cleared before its object is deleted.
  void TearDown() override {
    mgr->Uninit();
    g_dbgMgr = nullptr;
    delete mgr;
    g_switchSet = nullptr;
    delete set;
  }
  // The result of ReadFile is dropped, so a caller can judge a file only by the contents returned.
  std::string Log(const std::string& path) {
    std::string bytes;
    zktest::ReadFile(HostOf(path), bytes);
    return bytes;
  }
  // Lines of a file whose every line ends in CR LF (a bare LF fails the test).
  std::vector<std::string> Lines(const std::string& path) {
    std::string bytes = Log(path);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') {
        EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare line feed at " << i;
        EXPECT_FALSE(i > 1 && bytes[i - 2] == '\r') << "doubled carriage return at " << i;
        // Cuts off the CR before the line feed: for "ab\r\n" the feed is at 3, start is 0 and the
        // length is 2. A feed right at the start gives length 0 instead of wrapping below zero.
        lines.push_back(bytes.substr(start, (i > start ? i - 1 : i) - start));
        start = i + 1;
      }
    }
    // Text after the last line feed still counts as a line, without any check of its ending.
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
  }
  // Compares whole lines, so an unexpected time prefix, a lost trailing space or joined output
  // makes the search fail.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines) {
      if (l == line) return true;
    }
    return false;
  }
  // The engine's working directory, set to a directory of the test.
  std::string WorkingDirectory() {
    // The directory is handed to the engine once per test; later calls only read it back.
    if (!workSet) {
      std::string win;
      EXPECT_TRUE(platform::HostToWindowsPath(work.path(), win));
      EXPECT_EQ(enSetWorkingDirectory(win.c_str()), ZK_OK);
      workSet = true;
    }
    char dir[260];
    // The engine's stored form ends in a backslash, which lets callers append a file name
    // directly.
    EXPECT_EQ(enGetWorkingDirectory(dir, sizeof dir), ZK_OK);
    return dir;
  }

  zktest::TempDir state;
  zktest::TempDir dir;
  zktest::TempDir work;
  bool workSet = false;
  SWITCH_SET* set = nullptr;
  DbgMgr* mgr = nullptr;
};

TEST_F(DebugLog, LevelsFilterAndCrLf) {
  std::string path = dir.File("dbg.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(set->Set(SW_LVL, "3"), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  EXPECT_EQ(mgr->GetLevel(), 3u);
  EXPECT_STREQ(mgr->GetDebugLogPath(), path.c_str());
  mgr->Printf(2, "level two\n");
  mgr->Printf(3, "level three\n");
  mgr->Printf(4, "level four hidden\n");
  mgr->Printf(5, "level five hidden\n");
  // DbgPrintf takes no level. The calls here show that it stays silent at levels 3 and 4 and
  // writes at level 5.
  DbgPrintf("detail hidden\n");
  // SetLevel answers with the level that was in force before the call, here the 3 taken from the
  // LVL switch.
  EXPECT_EQ(mgr->SetLevel(4), 3u);
  mgr->Printf(4, "level four\n");
  DbgPrintf("detail still hidden\n");
  mgr->SetLevel(5);
  mgr->Printf(5, "level five\n");
  DbgPrintf("detail %lu %s\n", 42u, "shown");
  mgr->Printf(6, "level six hidden\n");
  // One text with both kinds of line end: the bare feeds must gain a CR, while the existing CR LF
  // must not become CR CR LF, which Lines would report.
  mgr->Printf(2, "mixed\r\nends\nthere\n");
  DbgLog(2, "through %s\n", "DbgLog");
  mgr->Uninit();

  std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Sectorglass -- Windows 2000 engine edition.");
  EXPECT_TRUE(Fits(lines[1], "Date Generated: ##/##/#### ##:##:##")) << lines[1];
  EXPECT_EQ(lines[2], "");
  for (const char* shown : {"level two", "level three", "level four", "level five", "detail 42 shown", "mixed", "ends",
                            "there", "through DbgLog", "DbgMgr->Uninit"}) {
    EXPECT_TRUE(Has(lines, shown)) << shown;
  }
  // Each text above its level carries the word "hidden", so a single search covers them all.
  for (const std::string& l : lines) EXPECT_EQ(l.find("hidden"), std::string::npos) << l;
  // Uninit puts the level back to 0 and drops the path, so the manager looks unopened again.
  EXPECT_EQ(mgr->GetLevel(), 0u);
  EXPECT_EQ(mgr->GetDebugLogPath(), nullptr);
}

TEST_F(DebugLog, QuotedValueAndMissingDirectory) {
  std::string path = dir.File("quoted log.txt");
  // The quotes are part of the switch value and must be stripped before the file is opened; the
  // name holds a space as well.
  ASSERT_EQ(set->Set(SW_DBG, ("\"" + path + "\"").c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  mgr->Printf(2, "inside quotes\n");
  mgr->Uninit();
  EXPECT_TRUE(Has(Lines(path), "inside quotes"));

  // The same manager is started a second time after Uninit. The missing parent directory is not
  // created; Init answers 301 and leaves no path behind.
  ASSERT_EQ(set->Set(SW_DBG, dir.File("no/such/dir/x.txt").c_str()), ZK_OK);
  EXPECT_EQ(mgr->Init(), 301u);
  EXPECT_EQ(mgr->GetDebugLogPath(), nullptr);
  mgr->Printf(2, "nowhere\n");   // output stays off
  DbgPrintf("nowhere\n");
}

TEST_F(DebugLog, RelativeValueGoesToTheProgramDirectory) {
  // The process id keeps test runs going on at the same time from sharing a file, as this log
  // lands outside the temporary directories.
  std::string name = "zk_rel_" + std::to_string(getpid()) + ".txt";
  ASSERT_EQ(set->Set(SW_DBG, name.c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  ASSERT_NE(mgr->GetDebugLogPath(), nullptr);
  std::string opened = mgr->GetDebugLogPath();
  char program[261];
  ASSERT_GT(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
  std::string programDir(program);
  // The + 1 keeps the last backslash, so the bare name can be appended to the directory.
  programDir = programDir.substr(0, programDir.find_last_of('\\') + 1);
  EXPECT_EQ(opened, programDir + name);
  mgr->Uninit();
  EXPECT_FALSE(Log(opened).empty());
  // The program directory is not a TempDir, so the log has to be deleted by hand.
  std::remove(HostOf(opened).c_str());
}

TEST_F(DebugLog, NdbgMeansNoLog) {
  ASSERT_EQ(set->Set(SW_NDBG, nullptr), ZK_OK);
  // Init succeeds although no log is opened; a null path is the only sign, and printing afterwards
  // must do no harm.
  ASSERT_EQ(mgr->Init(), ZK_OK);
  EXPECT_EQ(mgr->GetDebugLogPath(), nullptr);
  mgr->Printf(2, "no file for this\n");
}

// Without DBG each Init moves the old log to .001 and shifts the older copies up by one. After
// seven runs the log holds run 7, .001 holds run 6 and .005 holds run 2; run 1 has dropped out.
TEST_F(DebugLog, DefaultNameRotatesToFiveCopies) {
  std::string work = WorkingDirectory();
  std::string log = work + "ZK_DEBUG.TXT";
  for (int run = 1; run <= 7; ++run) {
    ASSERT_EQ(mgr->Init(), ZK_OK) << run;
    EXPECT_EQ(std::string(mgr->GetDebugLogPath()), log);
    mgr->Printf(2, "run %d\n", run);
    mgr->Uninit();
  }
  EXPECT_TRUE(Has(Lines(log), "run 7"));
  for (int k = 1; k <= 5; ++k) {
    std::string copy = work + "ZK_DEBUG.00" + std::to_string(k);
    std::vector<std::string> lines = Lines(copy);
    EXPECT_TRUE(Has(lines, "run " + std::to_string(7 - k))) << copy;
    // Looks for the next newer run as well: .002 must hold run 5 but not run 6, which shows that a
    // run starts a new file and is not appended to the old one.
    EXPECT_FALSE(Has(lines, "run " + std::to_string(7 - k + 1))) << copy;
  }
  std::string none;
  EXPECT_FALSE(zktest::ReadFile(HostOf(work + "ZK_DEBUG.006"), none));

  // DBG without a value takes the default name but never rotates.
  ASSERT_EQ(set->Set(SW_DBG, nullptr), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  EXPECT_EQ(std::string(mgr->GetDebugLogPath()), log);
  mgr->Printf(2, "run 8\n");
  mgr->Uninit();
  EXPECT_TRUE(Has(Lines(log), "run 8"));
  // Had the last Init rotated, this copy would now hold run 7.
  EXPECT_TRUE(Has(Lines(work + "ZK_DEBUG.001"), "run 6"));
}

// A name is accepted only with a directory in front and ZK_DEBUG.TXT, in either case of letters,
// as its last part; the other three names answer 4.
TEST_F(DebugLog, RotateChecksTheName) {
  EXPECT_EQ(RotateDebugLogs("C:\\logs\\other.txt"), 4u);
  EXPECT_EQ(RotateDebugLogs("ZK_DEBUG.TXT"), 4u);
  EXPECT_EQ(RotateDebugLogs("C:\\logs\\"), 4u);
  std::string work = WorkingDirectory();
  EXPECT_EQ(RotateDebugLogs((work + "zk_debug.txt").c_str()), ZK_OK);   // nothing there yet
  ASSERT_EQ(set->Set(SW_DBG, nullptr), ZK_OK);
  // The same path answered 4 above, so the DBG switch is looked at before the name.
  EXPECT_EQ(RotateDebugLogs("C:\\logs\\other.txt"), ZK_OK);   // DBG set: nothing to do
}

u64 g_fakeTicks = 0;
double g_fakeSeconds = 0;
u64 FakeTicks() { return g_fakeTicks; }
double FakeSeconds() { return g_fakeSeconds; }
// Moves both clocks by the same time, at 1000 ticks a second: a sleep of 250 ms adds 0.25 s and
// 250 ticks.
void FakeSleep(u32 ms) {
  g_fakeSeconds += ms / 1000.0;
  g_fakeTicks += ms;
}

TEST_F(DebugLog, TimePrefixFromThreeSecondsOn) {
  g_fakeTicks = 100000;
  g_fakeSeconds = 50.0;
  TimerTestSetTscPresent(1);
  // The fake sources must be in place before the registry is acquired, since its start, 50.0 s and
  // tick 100000, is the zero point of the prefixes.
  TimerTestSetSources(FakeTicks, FakeSeconds, FakeSleep);
  TIMER_REGISTRY* reg = AcquireTimerRegistry();
  ASSERT_NE(reg, nullptr);
  std::string path = dir.File("timed.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  // 2.5 s after the start, still below the three seconds, so this line gets no prefix.
  g_fakeSeconds = 52.5;
  g_fakeTicks = 102500;
  mgr->Printf(2, "before three seconds\n");
  g_fakeSeconds = 54.0;   // 4 s after the registry: 1 ms a tick
  g_fakeTicks = 104000;
  mgr->Printf(2, "armed\n");
  // Only the ticks move from here on; the seconds stay at 54.0. The prefix is thus worked out from
  // ticks at the rate found before: 105500 - 100000 = 5500 ticks, or 5.5000 s.
  g_fakeTicks = 105500;
  // The prefix belongs to the start of a line. The second call continues an open line and must not
  // add another one.
  mgr->Printf(2, "partial ");
  mgr->Printf(2, "rest\n");
  g_fakeTicks = 112345;
  mgr->Printf(2, "next\n");
  mgr->Uninit();
  ReleaseTimerRegistry();
  // Null sources and -1 undo the test's overrides, so later tests do not run on a stopped clock.
  TimerTestSetSources(nullptr, nullptr, nullptr);
  TimerTestSetTscPresent(-1);

  std::vector<std::string> lines = Lines(path);
  EXPECT_TRUE(Has(lines, "before three seconds"));
  EXPECT_TRUE(Has(lines, "4.0000: armed"));
  EXPECT_TRUE(Has(lines, "5.5000: partial rest"));
  EXPECT_TRUE(Has(lines, "12.3450: next"));
}

TEST_F(DebugLog, Traces) {
  std::string path = dir.File("trace.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  mgr->SetLevel(4);
  // TraceEnter returns the new depth. The path is cut to its last part, the id is printed because
  // it is not 0, and the final 1 asks for the time on the exit line.
  EXPECT_EQ(mgr->TraceEnter("enStartEngine", 192, "..\\Engine", 268, 1), 1u);
  // An id of 0 leaves out the ID field, and a path with forward slashes is shortened too.
  EXPECT_EQ(DbgTraceEnter("inner", 0, "src/core/File.cpp", 7, 0), 2u);
  DbgTraceExit("inner", 5);
  mgr->TraceExit("enStartEngine", 0);
  EXPECT_EQ(mgr->GetDepth(), 0u);
  // SetFeatures returns the old mask, 15, and sets 12. Bit 2 governs the exit lines, so "quiet"
  // gets none; bit 8 governs file and line, which vanish under the mask 6 set later.
  EXPECT_EQ(mgr->SetFeatures(8 | 4), 15u);   // no exit lines, no detail change written at level 4
  mgr->TraceEnter("quiet", 1, "q", 1, 0);
  mgr->TraceExit("quiet", 1);
  // The depth goes down even when the exit line is switched off.
  EXPECT_EQ(mgr->GetDepth(), 0u);
  mgr->SetFeatures(4 | 2);
  mgr->LockFeatures();
  // While locked, the call still reports the current mask, 6, but changes nothing.
  EXPECT_EQ(mgr->SetFeatures(15), 6u);
  EXPECT_EQ(mgr->GetFeatures(), 6u);   // locked
  mgr->UnlockFeatures();
  mgr->TraceEnter("short", 3, "s", 1, 0);
  mgr->TraceEnter("bare", 0, "s", 1, 0);
  // Without a name the "Exiting" part is left out and the line starts at " Return value:".
  mgr->TraceExit(nullptr, 2);
  mgr->TraceExit("short", 3);
  // The depth stops at 100 however many more calls are entered.
  for (int i = 0; i < 150; ++i) mgr->TraceEnter("deep", 1, "d", 1, 0);
  EXPECT_EQ(mgr->GetDepth(), 100u);
  mgr->SetLevel(5);
  { TRACE_SCOPE scope("scoped work"); }
  mgr->PrintDirect(2, "direct %d\n", 5);
  mgr->Uninit();

  std::vector<std::string> lines = Lines(path);
  const std::vector<std::string> expected = {
      "Entering enStartEngine(...)  ID:192  File:Engine  Line:268",
      "{",
      "Entering inner(...)  File:File.cpp  Line:7",
      "{",
      "}",
      "Exiting inner...  Return value: 5 ",
      "}",
  };
  size_t at = 0;
  while (at < lines.size() && lines[at] != expected[0]) ++at;
  // Strictly less, because the line right after the expected block, at index at + expected.size(),
  // is read below.
  ASSERT_LT(at + expected.size(), lines.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[at + i], expected[i]);
  // The last digit of the time is left open, as it depends on how fast the test runs.
  EXPECT_TRUE(Fits(lines[at + expected.size()], "Exiting enStartEngine...  Return value: 0  Time = 0:0#"))
      << lines[at + expected.size()];
  EXPECT_TRUE(Has(lines, "Entering quiet(...)  ID:1  File:q  Line:1"));
  EXPECT_FALSE(Has(lines, "Exiting quiet...  Return value: 1 "));
  EXPECT_TRUE(Has(lines, "Entering short(...) ID:3"));
  EXPECT_TRUE(Has(lines, "Entering bare(...)"));
  EXPECT_TRUE(Has(lines, " Return value: 2 "));
  EXPECT_TRUE(Has(lines, "Exiting short...  Return value: 3 "));
  EXPECT_TRUE(Has(lines, "Entering:      scoped work"));
  EXPECT_TRUE(Has(lines, "Exiting:       scoped work"));
  EXPECT_TRUE(Has(lines, "!!direct 5"));
  for (const std::string& l : lines) EXPECT_EQ(l.find("Debug features changed"), std::string::npos);
}

TEST_F(DebugLog, Dumps) {
  std::string path = dir.File("dump.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  // Even at level 1 both dumps must appear.
  mgr->SetLevel(1);
  const char bytes[] = "ABCDEFGHIJKLMNOPQRS\x01";
  // Nineteen letters and the byte 01 make 20 bytes: a full row of 16 and a row of 4. The literal's
  // closing NUL is not dumped.
  mgr->DumpBytes(bytes, 20);
  std::vector<u8> sector(512);
  // The values wrap after 255, so the row at offset 1F0 holds F0 to FF again.
  for (int i = 0; i < 512; ++i) sector[i] = static_cast<u8>(i);
  mgr->DumpSectors(sector.data(), 1);
  mgr->Uninit();
  std::vector<std::string> lines = Lines(path);
  EXPECT_TRUE(Has(lines, "00000000:  41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  :  ABCDEFGHIJKLMNOP"));
  // The twelve missing bytes are padded with 3 blanks each, 36 in all, and with 12 more in the
  // text column, so that the columns line up.
  EXPECT_TRUE(Has(lines, "00000010:  51 52 53 01" + std::string(36, ' ') + "  :  QRS." + std::string(12, ' ')));
  EXPECT_TRUE(Has(lines, "00000040: 40 41 42 43 44 45 46 47 : 48 49 4A 4B 4C 4D 4E 4F  @ABCDEFGHIJKLMNO"));
  EXPECT_TRUE(Has(lines, "000001F0: F0 F1 F2 F3 F4 F5 F6 F7 : F8 F9 FA FB FC FD FE FF  ................"));
}

TEST_F(DebugLog, ScriptLogTakesLevelThree) {
  std::string path = dir.File("dbg.txt"), script = dir.File("script.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(set->Set(SW_LOG, script.c_str()), ZK_OK);
  ASSERT_EQ(set->Set(SW_LVL, "3"), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  ASSERT_EQ(mgr->OpenScriptLog(), ZK_OK);
  // The script log takes exactly the level 3 texts; level 2 goes to the debug log alone.
  mgr->Printf(3, "for both logs\n");
  mgr->Printf(2, "debug log only\n");
  mgr->Uninit();
  std::vector<std::string> lines = Lines(script);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Kelbrook Log Results.");
  EXPECT_TRUE(Fits(lines[1], "Date Generated: ##/##/#### ##:##:##"));
  EXPECT_TRUE(Has(lines, "for both logs"));
  EXPECT_FALSE(Has(lines, "debug log only"));
  EXPECT_TRUE(Has(Lines(path), "for both logs"));
  EXPECT_TRUE(Has(Lines(path), "debug log only"));

  // CMD alone: SCRLOG.TXT in the working directory.
  ASSERT_EQ(set->Clear(SW_LOG), ZK_OK);
  ASSERT_EQ(set->Set(SW_CMD, "jobs.txt"), ZK_OK);
  // The working directory must be set before the log is opened, since the default name is placed
  // in it.
  std::string scrlog = WorkingDirectory() + "SCRLOG.TXT";
  ASSERT_EQ(mgr->Init(), ZK_OK);
  ASSERT_EQ(mgr->OpenScriptLog(), ZK_OK);
  mgr->Printf(3, "scripted\n");
  mgr->Uninit();
  EXPECT_TRUE(Has(Lines(scrlog), "scripted"));
}

TEST_F(DebugLog, ErrorFile) {
  std::string err = dir.File("errors.txt");
  // This text must be missing from the final comparison, which shows that nothing is kept for
  // later.
  WriteErrorFile("not written\n", 1);   // no ERR switch
  ASSERT_EQ(set->Set(SW_ERR, err.c_str()), ZK_OK);
  WriteErrorFile("first\nsecond", 1);
  // A second argument of 1 adds a line end and 0 does not; an empty text adds nothing even with 1.
  // The calls append to one file.
  WriteErrorFile("third", 0);
  WriteErrorFile("", 1);
  EXPECT_EQ(Log(err), "first\r\nsecond\r\nthird");
}

TEST_F(DebugLog, LongTextsAndSmallCache) {
  std::string path = dir.File("big.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(set->Set(SW_DCS, "4K"), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  std::string big(200000, 'x');
  // A single line of 400,001 characters, far beyond the 4K cache, must arrive unbroken.
  mgr->Printf(2, "%s|%s\n", big.c_str(), big.c_str());
  for (int i = 0; i < 1000; ++i) mgr->Printf(2, "line %04d\n", i);
  // The final lines may still sit in the cache; Uninit has to write them out.
  mgr->Uninit();
  std::vector<std::string> lines = Lines(path);
  EXPECT_TRUE(Has(lines, big + "|" + big));
  EXPECT_TRUE(Has(lines, "line 0000"));
  EXPECT_TRUE(Has(lines, "line 0999"));
}

TEST_F(DebugLog, FormatterProblemsAreLogged) {
  std::string path = dir.File("fmt.txt");
  ASSERT_EQ(set->Set(SW_DBG, path.c_str()), ZK_OK);
  ASSERT_EQ(mgr->Init(), ZK_OK);
  mgr->SetLevel(5);
  STRING_FORMATTER f;
  FormatString(&f, "%1 and %2", "one");
  // Five markers, with %1 used twice, against four strings.
  FormatString(&f, "%1%2%3%4%1", "a", "b", "c", "d");
  // A percent sign at the very end has no digit after it, so the message names it as %?.
  FormatString(&f, "50%", nullptr);
  std::string huge(5000, 'h');
  FormatString(&f, huge.c_str(), nullptr);
  mgr->Uninit();
  std::vector<std::string> lines = Lines(path);
  EXPECT_TRUE(Has(lines, "FormatString: Substitution string %2 missing"));
  EXPECT_TRUE(Has(lines, "FormatString: Number of substitute markers do not match input strings"));
  EXPECT_TRUE(Has(lines, "FormatString: Too many substitute markers in string"));
  EXPECT_TRUE(Has(lines, "FormatString: Substitution string %? missing"));
  EXPECT_TRUE(Has(lines, "FormatString: String too long"));
}

TEST_F(DebugLog, ParseStartsTheLog) {
  std::string path = dir.File("parse.txt");
  set->Enable(SW_DBG);
  set->Enable(SW_LVL);
  // Preset to a value other than 0, so the check below proves that ParseText stored its result.
  u32 code = 99;
  // Init is not called in this test: ParseText itself starts the log and writes the program and
  // its switches into it.
  char* text = set->ParseText(("C:\\ZK\\zk.exe /DBG=" + path + " /LVL=3").c_str(), &code);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(code, 0u);
  mgr->Uninit();
  std::vector<std::string> lines = Lines(path);
  EXPECT_TRUE(Has(lines, "Running Program - C:\\ZK\\zk.exe"));
  EXPECT_TRUE(Has(lines, "Command line arguments used"));
  EXPECT_TRUE(Has(lines, "---------------------------"));
  EXPECT_TRUE(Has(lines, "   /DBG=" + path));
  EXPECT_TRUE(Has(lines, "   /LVL=3"));

  // With DPC and no DBG no log is started and NDBG gets set.
  delete set;
  // A fresh set, as the old one still has DBG set. TearDown deletes whichever set the member
  // points to, so the new one is freed there.
  set = new SWITCH_SET();
  g_switchSet = set;
  set->Enable(SW_DPC);
  text = set->ParseText("C:\\ZK\\zk.exe /DPC", &code);
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(set->IsSet(SW_NDBG));
  EXPECT_EQ(mgr->GetDebugLogPath(), nullptr);
}

TEST(CpuId, VendorAndBrand) {
  char vendor[16], brand[64];
  if (!HasCpuid()) GTEST_SKIP();
  ASSERT_TRUE(GetCpuVendorString(vendor, sizeof vendor));
  EXPECT_EQ(std::strlen(vendor), 12u);
  // Room for four characters and the NUL: the text is cut short and the call still succeeds.
  char shortBuf[5];
  ASSERT_TRUE(GetCpuVendorString(shortBuf, sizeof shortBuf));
  EXPECT_EQ(std::string(shortBuf), std::string(vendor).substr(0, 4));
  EXPECT_FALSE(GetCpuVendorString(nullptr, 10));
  if (GetCpuBrandString(brand, sizeof brand)) {
    EXPECT_LE(std::strlen(brand), 48u);
  }
  u32 a = 0;
  // Leaf 0 returns the highest basic leaf in its first register, so a + 1 is the first number that
  // must be refused. Null is accepted for registers that are not wanted.
  EXPECT_TRUE(CpuidLeaf(0, &a, nullptr, nullptr, nullptr));
  EXPECT_GE(a, 1u);
  EXPECT_FALSE(CpuidLeaf(a + 1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(HasCpuFeature(4));   // time-stamp counter on any x86-64
}

}  // namespace
