// The reboot manager: partition-change sequences cancel out into a net list, the
// summary text, and a restart request that the host refuses and the engine reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Switches.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/RebootMgr.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/libsvc_Engine.h"

using namespace zktest;

namespace {

// Feeds partition events to a reboot manager and checks what remains through the summary text, the
// entry count and the queries. Events for the same place meet in one entry, where they cancel,
// merge or follow a move. The engine is constructed before the manager because its Windows version
// decides whether moves are recorded. Later tests use the engine's own manager for flags and for
// restart attempts that must fail in a defined way. The summary is an array owned by the caller,
// so it is copied and released with delete[].
std::string Summary(const REBOOT_MANAGER& rm) {
  char* text = rm.GetSummaryText();
  EXPECT_NE(text, nullptr);
  std::string s = text ? text : "";
  delete[] text;
  return s;
}

// The entry count is checked apart from the text because one entry can produce several lines: a
// move followed by a delete gives two lines and one entry.
struct Sequence {
  const char* name;
  const char* winver;
  std::function<void(REBOOT_MANAGER&)> events;
  const char* summary;
  size_t entries;
};

size_t Count(const REBOOT_MANAGER& rm) {
  size_t n = 0;
  for (const REBOOT_ENTRY* e = rm.FirstEntry(); e; e = e->Next) ++n;
  return n;
}

}  // namespace

TEST(RebootManager, SequencesCancelOutAndSummarise) {
  // Disks are numbered from 0 in the calls and from 1 in the text, so disk 0 reads as "disk 1".
  const Sequence cases[] = {
      {"create", "xp", [](REBOOT_MANAGER& r) { r.PartitionCreated(0, 2048, 0); },
       "A partition was created on disk 1 at sector 2048.\n", 1},
      {"create twice is redundant", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionCreated(0, 2048, 0);
         r.PartitionCreated(0, 2048, 0);
       },
       "A partition was created on disk 1 at sector 2048.\n", 1},
      {"create then delete without letter", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionCreated(1, 63, 0);
         // Without a drive letter the delete only undoes the create, and the entry disappears.
         r.PartitionDeleted(1, 63, 0, 0);
       },
       "", 0},
      {"create then delete with letter", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionCreated(1, 63, 0);
         // With a letter the delete survives, while the create is still dropped.
         r.PartitionDeleted(1, 63, 'E', 0);
       },
       "Drive E: was deleted from disk 2 at sector 63.\n", 1},
      {"delete twice with the same letter", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionDeleted(0, 4096, 'D', 0);
         r.PartitionDeleted(0, 4096, 'D', 0);
       },
       "Drive D: was deleted from disk 1 at sector 4096.\n", 1},
      {"hide then unhide", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionHidden(0, 2048, 'C', 0);
         // The match is by disk and sector: the unhide passes no letter and still cancels the hide
         // of C.
         r.PartitionUnhidden(0, 2048, 0);
       },
       "", 0},
      {"hide without letter", "xp", [](REBOOT_MANAGER& r) { r.PartitionHidden(0, 2048, 0, 0); },
       "A partition was hidden on disk 1 at sector 2048.\n", 1},
      {"unhide after create changes nothing", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionCreated(0, 2048, 0);
         r.PartitionUnhidden(0, 2048, 0);
       },
       "A partition was created on disk 1 at sector 2048.\n", 1},
      {"unhide then hide cancels", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionUnhidden(0, 8192, 0);
         // The reverse order cancels as well, even though only the hide brings a letter.
         r.PartitionHidden(0, 8192, 'F', 0);
       },
       "", 0},
      {"unhide alone", "xp", [](REBOOT_MANAGER& r) { r.PartitionUnhidden(0, 8192, 0); },
       "A partition was unhidden on disk 1 at sector 8192.\n", 1},
      {"move recorded on 2000", "2000",
       [](REBOOT_MANAGER& r) { r.PartitionMoved(0, 2048, 4096, 'D', 0); },
       "Drive D: on disk 1 was moved from sector 2048 to sector 4096.\n", 1},
      {"move not recorded on XP", "xp",
       [](REBOOT_MANAGER& r) { r.PartitionMoved(0, 2048, 4096, 'D', 0); }, "", 0},
      {"move without letter not recorded", "2000",
       [](REBOOT_MANAGER& r) { r.PartitionMoved(0, 2048, 4096, 0, 0); }, "", 0},
      {"move and back", "2000",
       [](REBOOT_MANAGER& r) {
         r.PartitionMoved(0, 2048, 4096, 'D', 0);
         // The second move starts where the first ended and returns to 2048, so the net move is
         // nothing.
         r.PartitionMoved(0, 4096, 2048, 'D', 0);
       },
       "", 0},
      {"move, hide and back keeps the hide at the first place", "2000",
       [](REBOOT_MANAGER& r) {
         r.PartitionMoved(0, 2048, 4096, 'D', 0);
         // The hide is reported at 4096, where the partition is at that moment. The move back must
         // carry it to 2048 or it would name a place that is empty again.
         r.PartitionHidden(0, 4096, 'D', 0);
         r.PartitionMoved(0, 4096, 2048, 'D', 0);
       },
       "Drive D: was hidden on disk 1 at sector 2048.\n", 1},
      {"move twice", "2000",
       [](REBOOT_MANAGER& r) {
         r.PartitionMoved(0, 2048, 4096, 'D', 0);
         // A chain keeps the first source and the last target: 2048 to 4096 to 6144 becomes 2048
         // to 6144.
         r.PartitionMoved(0, 4096, 6144, 'D', 0);
       },
       "Drive D: on disk 1 was moved from sector 2048 to sector 6144.\n", 1},
      {"moved then deleted", "2000",
       [](REBOOT_MANAGER& r) {
         r.PartitionMoved(0, 2048, 4096, 'D', 0);
         // No letter is passed here, so the D in the expected text comes from the entry the move
         // left.
         r.PartitionDeleted(0, 4096, 0, 0);
       },
       "Drive D: on disk 1 was moved from sector 2048 to sector 4096.\n"
       "Drive D: was deleted from disk 1 at sector 4096.\n",
       1},
      {"unsafe and volume set merge into one entry", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionUnsafe(0, 2048, 0);
         r.VolSetChanged(0, 2048, 0);
         // Repeating an event that the entry already has adds neither a line nor an entry.
         r.PartitionUnsafe(0, 2048, 0);
       },
       "The partition on disk 1 at sector 2048 is unsafe until reboot.\n"
       "Volume segment on disk 1 at sector 2048 was moved or resized.\n",
       1},
      {"unsafe with a letter from a hide", "xp",
       [](REBOOT_MANAGER& r) {
         r.PartitionHidden(0, 63, 'G', 0);
         // The letter G is taken from the earlier hide. Lines within an entry follow the kind of
         // event, not the order of calls, so unsafe comes before hidden.
         r.PartitionUnsafe(0, 63, 0);
       },
       "Drive G: on disk 1 at sector 63 is unsafe until reboot.\n"
       "Drive G: was hidden on disk 1 at sector 63.\n",
       1},
      {"list order", "xp",
       [](REBOOT_MANAGER& r) {
         // Entries are listed in the order they were recorded, not by sector, so 4096 comes before
         // 2048.
         r.PartitionDeleted(0, 4096, 'D', 0);
         r.PartitionCreated(0, 2048, 0);
       },
       "Drive D: was deleted from disk 1 at sector 4096.\n"
       "A partition was created on disk 1 at sector 2048.\n",
       2},
  };
  TempDir dir;
  for (const Sequence& c : cases) {
    SCOPED_TRACE(c.name);
    LibsvcEngine engine(dir, "", c.winver, {}, false);
    // A new manager for each case keeps entries from carrying over.
    REBOOT_MANAGER rm;
    c.events(rm);
    EXPECT_EQ(Summary(rm), c.summary);
    EXPECT_EQ(Count(rm), c.entries);
    EXPECT_EQ(rm.HasEntries(), c.entries != 0);
  }
}

TEST(RebootManager, QueriesAndClear) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  REBOOT_MANAGER rm;
  // An empty list answers false, not the vacuous true one might expect.
  EXPECT_FALSE(rm.AllEntriesMarked());
  // The last argument marks the entry when it is not zero. The unsafe event below passes 0, and
  // that one unmarked entry is enough to turn the answer to false.
  rm.PartitionCreated(0, 2048, 7);
  EXPECT_TRUE(rm.IsCreatedOrUnhidden(0, 2048));
  EXPECT_FALSE(rm.IsCreatedOrUnhidden(0, 4096));
  EXPECT_TRUE(rm.AllEntriesMarked());
  rm.PartitionUnsafe(0, 4096, 0);
  EXPECT_FALSE(rm.AllEntriesMarked());
  rm.Clear();
  EXPECT_FALSE(rm.HasEntries());
  EXPECT_EQ(Summary(rm), "");
}

TEST(RebootManager, SummaryIsBoundedAtWholeLines) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  REBOOT_MANAGER rm;
  for (u32 i = 0; i < 200; ++i) rm.PartitionUnsafe(0, 100000 + i, 0);
  std::string s = Summary(rm);
  EXPECT_LT(s.size(), static_cast<size_t>(RB_SUMMARY_SIZE));
  // Stopping at the last whole line that fits wastes less than one line of 65 characters, so the
  // text must end within 100 of the limit.
  EXPECT_GT(s.size(), static_cast<size_t>(RB_SUMMARY_SIZE) - 100);
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), '\n');
  // The text is cut at the end, so the earliest entries are the ones kept.
  EXPECT_EQ(s.rfind("The partition on disk 1 at sector 1000", 0), 0u);
}

TEST(RebootManager, NtFamilyRecordsNoPartitionChange) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  ASSERT_NE(g_RebootManager, nullptr);
  // The return value is the same for 0 and 1; only the 1 makes a reboot needed.
  EXPECT_EQ(zkFlagRebootNeeded(0), 0x80000u);
  EXPECT_FALSE(zkIsRebootNeeded());
  EXPECT_EQ(zkFlagRebootNeeded(1), 0x80000u);
  EXPECT_TRUE(zkIsRebootNeeded());
  zkResetRebootManager();
  EXPECT_FALSE(zkIsRebootNeeded());
  // The flag is given back as it was set, 3 in and 3 out, and returns to 0 before the engine goes.
  zkSetRebootFlag(3);
  EXPECT_EQ(zkGetRebootFlag(), 3u);
  zkSetRebootFlag(0);
}

TEST(RebootManager, RestartIsRefusedAndReported) {
  for (const char* winver : {"xp", "2000"}) {
    SCOPED_TRACE(winver);
    TempDir dir;
    LibsvcEngine engine(dir, "", winver, {}, false);
    // The log has to be open before the restart attempt, since the message is looked for in the
    // text that Stop returns.
    ASSERT_EQ(g_dbgMgr->OpenDebugLog(), ZK_OK);
    ASSERT_NE(g_RebootManager, nullptr);
    EXPECT_EQ(zkReboot(), 186u);
    // A refused restart must not leave the flag set.
    EXPECT_EQ(zkGetRebootFlag(), 0u);
    std::string log = engine.Stop();
    // The host refuses: the privilege is not held (1314).
    EXPECT_NE(log.find("zkReboot: Error 1314 calling ExitWindowsEx."), std::string::npos) << log;
  }
}

TEST(RebootManager, RebootStopsTheEngineAndAnswersTheFailure) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {}, false);
  ASSERT_NE(g_RebootManager, nullptr);
  EXPECT_EQ(g_RebootManager->Reboot(), 186u);
  EXPECT_EQ(g_RebootManager->GetRebootFlag(), 0u);
  // The engine is shut down before the restart is tried, and a refusal does not start it again.
  // Callers that get 186 are left with a stopped engine.
  EXPECT_EQ(enGetEngineState(), ENGINE_STOPPED);
}

TEST(RebootManager, NoRebootSwitchDoesNothing) {
  TempDir dir;
  LibsvcEngine engine(dir, "", "xp", {{SW_NRB, nullptr}}, false);
  ASSERT_NE(g_RebootManager, nullptr);
  ZKSTATUS rc = g_RebootManager->Reboot();
  // With SW_NRB set the answer is neither 186 nor 0, so a caller can tell a suppressed restart
  // from a refused one and from success.
  EXPECT_NE(rc, 186u);
  EXPECT_NE(rc, 0u);
  EXPECT_EQ(g_RebootManager->GetRebootFlag(), 0u);
}
