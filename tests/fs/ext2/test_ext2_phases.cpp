// The run table and the phase reporter that the ext2 resize and check are built on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "fs/ext2/Ext2Resize.h"

namespace {

// Runs tables of cases against two building blocks. The extent tests add old-to-new block pairs to
// a table, then check how many runs they fold into, the sorted flag and the translations. The
// phase tests send reports through ext2PassProgress and follow both the child record it opens and
// closes and the percent of the main record. PhaseFixture sets up the globals for this, and the
// tests steer its host callback and clock through g_pollAnswer and g_clock. A child still open at
// the end of a test must be deleted there, because TearDown expects no records left.
struct Move {
  u32 o, n;
};

// A pair extends a run when both numbers go up by one: 10->100, 11->101, 12->102 give one run,
// while 11->200 after 10->100 starts a second. Adding a run below an earlier one, such as 5 after
// 10, leaves sorted at 0.
struct ExtentCase {
  const char* name;
  std::vector<Move> adds;
  u32 entries;   // runs after the adds
  u32 sorted;
  std::vector<Move> lookups;   // o -> expected new (0: none)
};

TEST(Ext2ExtentTable, AddMergeSortAndTranslate) {
  const ExtentCase cases[] = {
      {"consecutive", {{10, 100}, {11, 101}, {12, 102}}, 1, 1, {{10, 100}, {12, 102}, {13, 0}, {9, 0}}},
      {"earlier run", {{10, 100}, {11, 101}, {12, 102}, {5, 50}}, 2, 0, {{11, 101}, {5, 50}, {6, 0}}},
      {"new column breaks", {{10, 100}, {11, 200}}, 2, 1, {{10, 100}, {11, 200}}},
      {"gap in old", {{10, 100}, {12, 102}}, 2, 1, {{11, 0}, {12, 102}}},
      {"empty", {}, 0, 1, {{1, 0}, {0, 0}}},
      {"far apart",
       {{1, 7}, {2, 8}, {1000, 5}, {4000000000u, 9}, {4000000001u, 10}, {300, 3}},
       4, 0, {{1, 7}, {2, 8}, {3, 0}, {300, 3}, {1000, 5}, {4000000001u, 10}, {4000000002u, 0}}},
  };
  for (const ExtentCase& c : cases) {
    EXT2_EXTENT_TABLE* t = nullptr;
    ASSERT_EQ(ext2ExtentCreate(&t, 0), 0) << c.name;
    // A requested capacity of 0 still gives room for 50 runs.
    EXPECT_EQ(t->capacity, 50u);
    for (const Move& r : c.adds) ASSERT_EQ(ext2ExtentAdd(t, r.o, r.n), 0) << c.name;
    EXPECT_EQ(t->count, c.entries) << c.name;
    // Read before the lookups, so it shows the state the adds alone left behind.
    EXPECT_EQ(t->sorted, c.sorted) << c.name;
    for (const Move& l : c.lookups) EXPECT_EQ(ext2ExtentTranslate(t, l.o), l.n) << c.name << " " << l.o;
    ext2ExtentFree(t);
  }
}

TEST(Ext2ExtentTable, ManyRunsGrowTheTableAndIterateInOrder) {
  EXT2_EXTENT_TABLE* t = nullptr;
  ASSERT_EQ(ext2ExtentCreate(&t, 3), 0);
  // Every other block moves, backwards: no two fold, and the order is reversed.
  const u32 kRuns = 20000;
  // Old numbers fall from 40000 to 2 in steps of two, so the last run added must come out first.
  for (u32 i = 0; i < kRuns; i++) ASSERT_EQ(ext2ExtentAdd(t, 2 * (kRuns - i), 7 * i + 1), 0);
  EXPECT_EQ(t->count, kRuns);
  EXPECT_GE(t->capacity, kRuns);
  EXPECT_LE(t->capacity, 4 * kRuns);   // growth stays in proportion to the runs
  for (u32 i = 0; i < kRuns; i++) ASSERT_EQ(ext2ExtentTranslate(t, 2 * (kRuns - i)), 7 * i + 1) << i;
  // Old numbers are all even, so 3 falls in a gap between two runs.
  EXPECT_EQ(ext2ExtentTranslate(t, 3), 0u);
  u32 o, n, s, prev = 0, seen = 0;
  // Null outputs rewind the iteration instead of fetching a run.
  ext2ExtentIterate(t, nullptr, nullptr, nullptr);
  while (ext2ExtentIterate(t, &o, &n, &s)) {
    EXPECT_GT(o, prev);
    EXPECT_EQ(s, 1u);
    prev = o;
    seen++;
  }
  EXPECT_EQ(seen, kRuns);
  // A reset starts over.
  ext2ExtentIterate(t, nullptr, nullptr, nullptr);
  ASSERT_TRUE(ext2ExtentIterate(t, &o, &n, &s));
  EXPECT_EQ(o, 2u);
  ext2ExtentDump(t);
  ext2ExtentFree(t);
}

// SetUp puts this back to 0, so a cancel set by one test does not reach the next.
u32 g_pollAnswer = 0;
u32 g_clock = 100;
u32 Host(u32 event, u32, u32, u32, u32) { return event == ZK_PROGRESS_EVENT_POLL ? g_pollAnswer : 0; }
u32 Clock() { return g_clock; }

struct PhaseFixture : ::testing::Test {
  ENGINE_PREFERENCES prefs;
  PROGRESS_MONITOR* monitor = nullptr;
  Progress* root = nullptr;
  bool ownFormatter = false;
  void SetUp() override {
    static bool loaded = false;
    // The static flag keeps the resources loaded across tests; a failed load is tried again by the
    // next test.
    if (!loaded) loaded = LoadLanguageResources(GetResourceFileData(), GetResourceFileLength(), false);
    if (!g_stringFormatter) {
      // Made only when none exists, and ownFormatter records that, so TearDown leaves a formatter
      // from elsewhere alone.
      g_stringFormatter = new STRING_FORMATTER();
      ownFormatter = true;
    }
    prefs.SetAllowUserCancel(1);
    g_EnginePreferences = &prefs;
    g_pollAnswer = 0;
    SetProgressPollClock(Clock);
    monitor = new PROGRESS_MONITOR();
    monitor->SetMaxDepth(8);
    monitor->SetCallback(Host);
    root = new Progress();
  }
  void TearDown() override {
    delete root;
    delete monitor;
    EXPECT_EQ(GetProgressCount(), 0u);
    // prefs is a member of the fixture, so the global must not outlive it.
    g_EnginePreferences = nullptr;
    SetProgressPollClock(nullptr);
    if (ownFormatter) {
      delete g_stringFormatter;
      g_stringFormatter = nullptr;
    }
  }
};

struct Step {
  u32 phase, current, maximum;
  u32 answer;
  bool child;            // a phase record exists afterwards
  const char* text;      // its text when it exists
  u32 childPercent;      // its percent when it exists
  u32 mainPercent;
};

TEST_F(PhaseFixture, PhasesFollowTheTable) {
  // The main percent is the phase's start plus its share scaled by the child's whole percent. Grow
  // phase 2 runs from 40 to 55, so 1 of 3 gives 33, and 40 + 15 * 33 / 100 is 44 after rounding
  // down. A current at or past a nonzero maximum closes the child and gives the full share, as 9
  // of 3 does with 55.
  struct Case {
    const char* name;
    const u32* table;
    u32 base;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"grow",
       ext2GrowPercentages,
       EXT2_RESIZE_MESSAGES,
       {{1, 0, 10, 0, true, "Extending the inode table", 0, 0},
        {1, 5, 10, 0, true, "Extending the inode table", 50, 20},
        {1, 10, 10, 0, false, nullptr, 0, 40},
        {2, 0, 3, 0, true, "Relocating blocks", 0, 40},
        {2, 1, 3, 0, true, "Relocating blocks", 33, 44},
        {2, 9, 3, 0, false, nullptr, 0, 55},
        {7, 0, 4, 0, true, "Moving inode table", 0, 85}}},
      {"shrink, first report complete",
       ext2ShrinkPercentages,
       EXT2_RESIZE_MESSAGES,
       {{3, 4, 4, 0, false, nullptr, 0, 85}, {0, 0, 0, 0, false, nullptr, 0, 85}}},
      {"no maximum and phase end",
       ext2ShrinkPercentages,
       EXT2_RESIZE_MESSAGES,
       {{2, 0, 0, 0, true, "Relocating blocks", 0, 0},
        {0, 0, 0, 0, false, nullptr, 0, 20},   // the phase ends with its share
        {4, 0, 5, 0, true, "Updating inode references", 0, 85},
        {4, 3, 0, 0, false, nullptr, 0, 100}}},
      {"check",
       ext2CheckPercentages,
       EXT2_CHECK_MESSAGES,
       {{1, 0, 100, 0, true, "Checking inodes, blocks, and sizes", 0, 0},
        {1, 0, 100, 0, true, "Checking inodes, blocks, and sizes", 0, 70},   // restart ends it
        {5, 0, 2, 0, true, "Checking group summary information", 0, 95},
        {5, 1, 2, 0, true, "Checking group summary information", 50, 97}}},
      {"reports without a phase",
       ext2GrowPercentages,
       EXT2_RESIZE_MESSAGES,
       {{0, 0, 0, 0, false, nullptr, 0, 0}}},
  };
  for (const Case& c : cases) {
    Progress main;
    EXT2_PASS_PROGRESS r{&main, nullptr, c.base, {}};
    // The size comes from the array in the record, as c.table is only a pointer; each table needs
    // at least that many entries.
    std::memcpy(r.table, c.table, sizeof r.table);
    u32 i = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(ext2PassProgress(&r, s.phase, s.current, s.maximum), s.answer) << c.name << " " << i;
      ASSERT_EQ(r.child != nullptr, s.child) << c.name << " " << i;
      if (r.child) {
        EXPECT_STREQ(r.child->GetText(), s.text) << c.name << " " << i;
        EXPECT_EQ(r.child->GetPercent(), s.childPercent) << c.name << " " << i;
      }
      EXPECT_EQ(main.GetPercent(), s.mainPercent) << c.name << " " << i;
      i++;
    }
    // The grow and check cases stop in the middle of a phase, so their child is still open and has
    // to go before main does.
    if (r.child) {
      delete r.child;
      r.child = nullptr;
    }
  }
}

TEST_F(PhaseFixture, CancelIsAnsweredOnlyThroughAPercentStep) {
  Progress main;
  EXT2_PASS_PROGRESS r{&main, nullptr, EXT2_RESIZE_MESSAGES, {}};
  std::memcpy(r.table, ext2ShrinkPercentages, sizeof r.table);
  g_pollAnswer = ZK_HOST_CANCEL;
  // Time moves on before the phase start too, so its answer of 0 is not owed to a clock that
  // stands still.
  g_clock += 5;
  EXPECT_EQ(ext2PassProgress(&r, 2, 0, 10), 0u);   // a phase start asks nobody
  g_clock += 5;
  EXPECT_EQ(ext2PassProgress(&r, 2, 3, 10), 1u);
  // The closing report returns the cancel as well, yet still ends the child and brings main to 20,
  // the end of the phase's share.
  EXPECT_EQ(ext2PassProgress(&r, 2, 10, 10), 1u);   // the end of the phase still tells
  EXPECT_EQ(r.child, nullptr);
  EXPECT_EQ(main.GetPercent(), 20u);
}

}  // namespace
