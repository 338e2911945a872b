// Engine-wide objects, the engine state and the abort poll.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/EngineTest.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/ZkLib.h"

namespace {

// The order in which a complete set-up logs its objects. The position in this list is also the
// number enTestFailGlobal takes to refuse one of them.
const std::vector<std::string> kMade = {
    "make DbgMgr",           "make STRING_FORMATTER",   "make PROGRESS_MONITOR",
    "make Progress",         "make SWITCH_SET",         "make REBOOT_MANAGER",
    "make ENGINE_PREFERENCES", "make ERROR_LIST",       "make ENGINE_OPTIONS"};
// Not the plain reverse of the set-up: ENGINE_OPTIONS is made last and deleted last here, whereas
// a failed set-up deletes it first.
const std::vector<std::string> kDestroyed = {
    "delete ERROR_LIST",       "delete Progress",       "delete ENGINE_PREFERENCES",
    "delete REBOOT_MANAGER",   "delete SWITCH_SET",     "delete PROGRESS_MONITOR",
    "delete STRING_FORMATTER", "delete DbgMgr",         "delete ENGINE_OPTIONS"};
// Deletion after a failed set-up.
const std::vector<std::string> kUndone = {
    "delete ENGINE_OPTIONS", "delete ERROR_LIST",       "delete ENGINE_PREFERENCES",
    "delete REBOOT_MANAGER", "delete SWITCH_SET",       "delete Progress",
    "delete PROGRESS_MONITOR", "delete STRING_FORMATTER", "delete DbgMgr"};

bool NoGlobals() {
  return !g_dbgMgr && !g_stringFormatter && !g_ProgressMonitor && !g_switchSet &&
         !g_RebootManager && !g_EnginePreferences && !g_ErrorList && !g_EngineOptions &&
         !GetMainProgress();
}

// Uses the built-in message resource, so a failure in these tests cannot come from unreadable
// messages.
ZKSTATUS Create(u32 options = 0) {
  return enCreateEngineGlobals(GetResourceFileData(), GetResourceFileLength(), CP_KIND_WIN, 0,
                               options);
}

}  // namespace

TEST(EngineGlobals, MadeAndDestroyedInOrder) {
  // The log outlives a single test, so entries of earlier cycles must be cleared before a
  // comparison.
  enTestClearGlobalsLog();
  ASSERT_TRUE(NoGlobals());
  ASSERT_EQ(Create(0x5), ZK_OK);
  EXPECT_EQ(enTestGlobalsLog(), kMade);
  EXPECT_NE(GetMainProgress(), nullptr);
  ASSERT_NE(g_EngineOptions, nullptr);
  // The last argument of the set-up reaches the options object unchanged.
  EXPECT_EQ(g_EngineOptions->word, 0x5u);
  ASSERT_NE(g_ErrorList, nullptr);
  EXPECT_EQ(g_ErrorList->GetThreshold(), 128u);
  EXPECT_EQ(g_ErrorList->GetCountedMax(), 0xFFFFFFFFu);
  EXPECT_EQ(g_ErrorList->GetCounted(), 0u);
  ASSERT_NE(g_EnginePreferences, nullptr);
  EXPECT_EQ(g_EnginePreferences->record.flags, 0u);
  EXPECT_STREQ(GetString(437), "(Hex)");
  enTestClearGlobalsLog();
  enDestroyEngineGlobals();
  EXPECT_EQ(enTestGlobalsLog(), kDestroyed);
  EXPECT_TRUE(NoGlobals());
}

// Refuses each of the nine objects in turn. Set-up does not stop at the refusal: the later objects
// are still made, then all eight are deleted. With fail = 0, eight "make" entries from
// STRING_FORMATTER on are followed by eight "delete" entries.
TEST(EngineGlobals, FailedAllocationUndoesEverything) {
  for (int fail = 0; fail < 9; ++fail) {
    SCOPED_TRACE(fail);
    enTestClearGlobalsLog();
    enTestFailGlobal(fail);
    EXPECT_EQ(Create(), 3u);
    // Switches the refusal off again; left on, it would make later set-ups fail too.
    enTestFailGlobal(-1);
    EXPECT_TRUE(NoGlobals());
    // Everything made before and after the refused object is deleted again.
    std::vector<std::string> made(kMade);
    made.erase(made.begin() + fail);
    // The refused object must not be deleted either. substr(5) takes off "make ", so for fail = 3
    // "make Progress" becomes "delete Progress" and that entry is skipped.
    std::vector<std::string> undone;
    for (const std::string& d : kUndone)
      if (d != "delete " + kMade[fail].substr(5)) undone.push_back(d);
    std::vector<std::string> expected(made);
    expected.insert(expected.end(), undone.begin(), undone.end());
    EXPECT_EQ(enTestGlobalsLog(), expected);
  }
}

// A process that makes and destroys the engine-wide objects again and again (as a
// fuzz run does) keeps a bounded record of it, the latest cycle whole.
TEST(EngineGlobals, RepeatedCyclesKeepTheLogBounded) {
  enTestClearGlobalsLog();
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(Create(), ZK_OK);
    enDestroyEngineGlobals();
  }
  // 500 cycles of 18 entries would make 9,000, so older entries must have been dropped.
  EXPECT_LT(enTestGlobalsLog().size(), 500u);
  // One cycle is 18 entries, nine made and nine destroyed.
  std::vector<std::string> last(enTestGlobalsLog().end() - 18, enTestGlobalsLog().end());
  std::vector<std::string> cycle(kMade);
  cycle.insert(cycle.end(), kDestroyed.begin(), kDestroyed.end());
  EXPECT_EQ(last, cycle);
}

TEST(EngineGlobals, UnreadableResourceGives87) {
  // Readable text padded with zeros to 64 bytes: long enough to be looked at, but no message
  // resource.
  static const u8 garbage[64] = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 's', 'o', 'u', 'r', 'c', 'e'};
  EXPECT_EQ(enCreateEngineGlobals(garbage, sizeof garbage, CP_KIND_WIN, 0, 0), 87u);
  EXPECT_TRUE(NoGlobals());
  EXPECT_EQ(enCreateEngineGlobals(nullptr, 0, CP_KIND_WIN, 0, 0), 87u);
  EXPECT_TRUE(NoGlobals());
}

TEST(EngineAbort, OneCtrlCCancelsOnePoll) {
  g_CtrlCFlag = 0;
  EXPECT_EQ(enCheckForAbort(), ZK_OK);
  // The handler must be in place before the first raise, as the default action of SIGINT would end
  // the test process.
  zkInstallSignalHandler();
  std::raise(SIGINT);
  EXPECT_EQ(enCheckForAbort(), 7u);
  EXPECT_EQ(enCheckForAbort(), ZK_OK);
  // Two signals before one poll count as one request, since a poll clears the flag; the second
  // poll therefore finds nothing.
  std::raise(SIGTERM);
  std::raise(SIGINT);
  EXPECT_EQ(enCheckForAbort(), 7u);
  EXPECT_EQ(enCheckForAbort(), ZK_OK);
}

TEST(EngineState, StartsStopped) {
  // Holds only if the tests run earlier in the same process left the engine stopped.
  EXPECT_EQ(enGetEngineState(), ENGINE_STOPPED);
  EXPECT_EQ(enStopEngine(), ZK_OK);  // nothing open: nothing to close
}
