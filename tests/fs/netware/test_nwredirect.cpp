// The redirection area: loading, checks, compaction, resizing, restoring and the
// moves of spare blocks, each checked through nwgen.py's reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/Bitmap.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/RedirectionArea.h"
#include "nw_Gen.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 2048;
constexpr u32 kSects = 16384;
constexpr u32 kId = 4369;

// `more` is pasted in as it stands, so it has to be complete JSON members without a comma at
// either end.
std::string Spec(u32 area, const std::string& more = "") {
  return "{\"start\":" + std::to_string(kStart) + ",\"sects\":" + std::to_string(kSects) +
         ",\"id\":" + std::to_string(kId) + ",\"area\":" + std::to_string(area) +
         (more.empty() ? "" : "," + more) + "}";
}

// Any step that fails gives an empty name, which the tests check before they go on. An empty spec
// leaves the partition without NetWare data.
std::string Disk(const TempDir& dir, const std::string& spec) {
  const std::string image = dir.File("d.img");
  // The start and size in this text must stay equal to kStart and kSects. The 16 MiB image has
  // 32768 sectors and the partition ends at 18432, so there is room behind it where a stray write
  // would show.
  if (!MakeImage(image, 16u << 20, "label: dos\n2048,16384,65\n")) return "";
  if (!MarkPreferenceSector(image)) return "";
  if (!spec.empty() && !NwMake(image, spec)) return "";
  return image;
}

std::string Q(const std::string& image, const std::string& expr) {
  return NwQuery(image, kStart, kSects, expr);
}

// Used entries as the reader sees them, with whether each spare holds its data.
std::string Redirected(const std::string& image) { return Q(image, "r['redirected']"); }

// Entries 23.. of a 31-block area are the first spare blocks after the tables.
std::string Used(const std::vector<std::pair<u32, u32>>& entries) {
  // Each pair is an entry's index and the home sector it stands for, counted from the data start:
  // {23, 800} says that block 23 of the area holds the data of sectors 800 to 807.
  std::string s = "\"redirect\":{";
  for (size_t i = 0; i < entries.size(); ++i)
    s.append(i ? "," : "").append("\"").append(std::to_string(entries[i].first)).append("\":")
        .append(std::to_string(entries[i].second));
  return s + "}";
}

// The engine lives as long as this object, so a test that reads the image afterwards puts it in a
// block of its own.
struct Session {
  Session(const TempDir& dir, const std::string& image, const std::string& faults = "")
      : engine(dir, image, faults) {}
  NwEngine engine;
  PART_INFO* pi() { return engine.At(kStart); }
};

}  // namespace

// 31 blocks need one set of four table locations. 1025 four-byte entries are one more than a
// 4096-byte block holds, so that area needs a second set.
TEST(NwRedirect, AreasOf31And1025BlocksLoadAsTheModelReads) {
  for (u32 blocks : {31u, 1025u}) {
    SCOPED_TRACE(blocks);
    TempDir dir;
    // Entries 100 and 101 exist only in the larger area; with 31 blocks they lie past the end, so
    // no redirection is expected there.
    const std::string image = Disk(dir, Spec(blocks * 8, Used({{100, 8}, {101, 4000}})));
    ASSERT_FALSE(image.empty());
    Session s(dir, image);
    ASSERT_EQ(s.engine.started(), ZK_OK);
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    EXPECT_EQ(area.GetLength(), blocks * 8);
    EXPECT_EQ(area.DataStart(), blocks * 8);
    EXPECT_EQ(area.mirrorId, kId);
    // Load does not stand in for this call: the entries are read through `redirection` only after
    // it.
    ASSERT_EQ(area.LoadRedirectionTable(), ZK_OK);
    std::string rt = "[";
    for (u32 i = 0; i < area.EntryCount(); ++i)
      rt += (i ? ", " : "") + std::to_string(area.redirection->entries[i]);
    EXPECT_EQ(rt + "]", Q(image, "r['rt']"));
    EXPECT_EQ(Q(image, "r['hotfix']['locs']"),
              blocks == 31 ? "[[160, 224, 168, 176]]"
                           : "[[160, 224, 288, 352], [416, 480, 544, 608]]");
    u32 count = 0;
    ASSERT_EQ(area.CountRedirected(&count), ZK_OK);
    EXPECT_EQ(count, blocks > 101 ? 2u : 0u);
    if (blocks > 101) {
      // A read of a redirected home goes to the spare block.
      EXPECT_EQ(area.RedirectedLocation(area.DataStart() + 4003), 101u * 8 + 3);
      // Of that block's 8 sectors, 5 are left from the fourth one on.
      EXPECT_EQ(area.RedirectedRunEnd(area.DataStart() + 4003), 5u);
      u32 at = 0;
      // A range that starts inside a redirected home block starts redirected.
      EXPECT_EQ(area.FirstRedirectedSector(&at, area.DataStart() + 10, 8000), 1u);
      EXPECT_EQ(at, area.DataStart() + 10);
      EXPECT_EQ(area.FirstRedirectedSector(&at, area.DataStart() + 16, 8000), 1u);
      EXPECT_EQ(at, area.DataStart() + 4000);
      // Nothing from 16 to 115 is redirected, so the call gives 0 and sets the position to the end
      // of the range, 16 + 100.
      EXPECT_EQ(area.FirstRedirectedSector(&at, area.DataStart() + 16, 100), 0u);
      EXPECT_EQ(at, area.DataStart() + 116);
    }
  }
}

// Each image has one kind of damage. With 248 sectors there are 31 blocks, so entry 40 is past the
// area; entry 21 is a table's own block, at sector 168; and used entries 23 and 25 leave 24 free
// between them.
TEST(NwRedirect, EachDamagedTableGivesItsFinding) {
  struct Case {
    const char* name;
    u32 area;
    std::string more;
    u32 code, severity;
  } cases[] = {
      {"block size", 248, "\"spb\":4", 1400, 96},
      {"table location free", 248, "\"redirect\":{\"21\":0}", 1427, 64},
      {"value past data", 248, Used({{23, 999999}}), 1428, 64},
      {"redirection copies", 248, "\"rt_copy2\":{\"30\":5}", 1429, 64},
      {"error copies", 248, "\"et_copy2\":{\"30\":1}", 1430, 64},
      {"entries past the area", 248, "\"redirect\":{\"40\":4294967295}", 1432, 64},
      {"error without redirection", 248, "\"errors\":{\"30\":1}", 1433, 64},
      {"error mask", 248, Used({{23, 8}}) + ",\"errors\":{\"23\":256}", 1434, 64},
      {"used after free", 248, Used({{23, 8}, {25, 16}}), 1435, 64},
      {"table count", 8200, "\"hotfix_set\":{\"44\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}", 1486, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = Disk(dir, Spec(c.area, c.more));
    ASSERT_FALSE(image.empty());
    const std::string before = Sha256(image);
    {
      Session s(dir, image);
      ASSERT_EQ(s.engine.started(), ZK_OK);
      REDIRECTION_AREA area(s.pi(), 0u);
      // Load must accept these areas; finding the damage is left to Check.
      ASSERT_EQ(area.Load(), ZK_OK);
      ERROR_LIST list;
      ASSERT_EQ(area.Check(&list), ZK_OK);
      std::string found;
      for (u32 i = 0; i < list.GetCount(); ++i) {
        ERROR_OBJECT* r = nullptr;
        ASSERT_EQ(list.Retrieve(&r, i), ZK_OK);
        // The findings are joined into one text, so an extra finding fails the case just as a
        // missing one does.
        found += std::to_string(r->code) + "/" + std::to_string(r->severity) + " ";
      }
      EXPECT_EQ(found, std::to_string(c.code) + "/" + std::to_string(c.severity) + " ");
    }
    EXPECT_EQ(Sha256(image), before);   // a check writes nothing
  }
  // A sound area has no finding.
  TempDir dir;
  // With 1025 blocks the tables begin in blocks 20, 28, 36 and so on, so block 21 is a spare here,
  // unlike in the 31-block area.
  const std::string image = Disk(dir, Spec(8200, Used({{21, 8}})));
  ASSERT_FALSE(image.empty());
  Session s(dir, image);
  REDIRECTION_AREA area(s.pi(), 0u);
  ASSERT_EQ(area.Load(), ZK_OK);
  ERROR_LIST list;
  ASSERT_EQ(area.Check(&list), ZK_OK);
  EXPECT_EQ(list.GetCount(), 0u);
}

TEST(NwRedirect, CompactMovesTheLastUsedIntoTheFirstFree) {
  TempDir dir;
  // Tables in blocks 27 to 30, so that blocks 20 to 26 are spares.
  const std::string image =
      Disk(dir, Spec(248, "\"locs\":[[216,224,232,240]]," + Used({{21, 800}, {23, 1600}})));
  ASSERT_FALSE(image.empty());
  {
    Session s(dir, image);
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    ASSERT_EQ(area.Compact(), ZK_OK);
  }
  // The spare in block 23 goes to block 20, the first free one. Blocks 20 and 21 are then used
  // with no gap, so block 21 stays where it is.
  EXPECT_EQ(Redirected(image), "[[20, 1600, true], [21, 800, true]]");
  EXPECT_EQ(Q(image, "[r['copies_agree'], r['rt'][22], r['rt'][23]]"), "[true, 0, 0]");
}

// Every cut of a compaction fails and leaves each redirected block's data where
// the tables on disk say it is.
TEST(NwRedirect, CutCompactionsKeepEveryPattern) {
  // Two moves are needed here, block 25 to 20 and then 23 to 22, so a cut can also fall between
  // them.
  const std::string spec =
      Spec(248, "\"locs\":[[216,224,232,240]]," + Used({{21, 800}, {23, 1600}, {25, 2400}}));
  for (u32 n = 0;; ++n) {
    SCOPED_TRACE(n);
    // Ends the loop if the compaction never succeeds, whatever number of writes it is allowed.
    ASSERT_LT(n, 64u);
    TempDir dir;
    const std::string image = Disk(dir, spec);
    ASSERT_FALSE(image.empty());
    ZKSTATUS rc;
    {
      Session s(dir, image, "writes@0:" + std::to_string(n));
      REDIRECTION_AREA area(s.pi(), 0u);
      ASSERT_EQ(area.Load(), ZK_OK);
      rc = area.Compact();
    }
    const std::string got = Redirected(image);
    // The reader marks an entry false when its spare block does not hold the data of its home, as
    // when a table names a block not yet copied.
    EXPECT_EQ(got.find("false"), std::string::npos) << got;
    // The space and the comma make the match exact, so that 800 is not found inside 1800.
    for (const char* v : {" 800,", " 1600,", " 2400,"}) EXPECT_NE(got.find(v), std::string::npos) << got;
    if (rc == ZK_OK) {
      EXPECT_EQ(got, "[[20, 2400, true], [21, 800, true], [22, 1600, true]]");
      // A success with no writes allowed would mean that nothing was moved and no cut was tried.
      EXPECT_GT(n, 0u);
      break;
    }
  }
}

TEST(NwRedirect, ShrinkMovesFortySparesInRoundsOfASmallBudget) {
  TempDir dir;
  std::vector<std::pair<u32, u32>> used;
  // The last 40 of the 1025 blocks are used, for homes 8 to 320. A shrink to 100 blocks has to
  // move each of them.
  for (u32 i = 0; i < 40; ++i) used.push_back({985 + i, 8 * (i + 1)});
  // Used entries must come first: fill the blocks in between.
  std::string bad = "\"bad\":[";
  for (u32 i = 80; i < 985; ++i) bad.append(i > 80 ? "," : "").append(std::to_string(i));
  bad += "]";
  const std::string image = Disk(dir, Spec(8200, Used(used) + "," + bad));
  ASSERT_FALSE(image.empty());
  {
    Session s(dir, image);
    // At 16 blocks a batch the 40 spares need three rounds.
    SetExtentCopyBudget(2 * (65536 + 10240));   // one 64 KiB buffer: 16 blocks a batch
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    // 800 sectors are 100 blocks. Blocks 20 to 79, less the eight that hold tables, leave 52 free
    // spares for the 40 that must move.
    EXPECT_EQ(area.Resize({800, 8200}), ZK_OK);
    // The budget is not tied to this session, so it is set back before other tests run.
    SetExtentCopyBudget(0);
  }
  // The data area gains what the redirection area gives up: 16384 - 800 = 15584.
  EXPECT_EQ(Q(image, "[r['hotfix']['area'], r['hotfix']['data_size'], len(r['rt'])]"),
            "[800, 15584, 100]");
  // The homes are sorted first, as the order in which the spares land is not fixed by this test.
  EXPECT_EQ(Q(image, "[len(r['redirected']), all(ok for i, v, ok in r['redirected']), "
                     "sorted(v for i, v, ok in r['redirected']) == [8 * (k + 1) for k in range(40)]]"),
            "[40, true, true]");
  EXPECT_EQ(Q(image, "r['copies_agree']"), "true");
}

TEST(NwRedirect, ShrinkWithoutRoomIs1431AndWritesNothing) {
  TempDir dir;
  std::vector<std::pair<u32, u32>> used;
  for (u32 i = 0; i < 40; ++i) used.push_back({985 + i, 8 * (i + 1)});
  std::string bad = "\"bad\":[";
  for (u32 i = 80; i < 985; ++i) bad.append(i > 80 ? "," : "").append(std::to_string(i));
  bad += "]";
  const std::string image = Disk(dir, Spec(8200, Used(used) + "," + bad));
  ASSERT_FALSE(image.empty());
  const std::string before = Sha256(image);
  {
    Session s(dir, image);
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    // 400 sectors are 50 blocks, and from block 20 on that is at most 30 spares for the 40 in use.
    EXPECT_EQ(area.Resize({400, 8200}), ZK_NO_ROOM_TO_RESIZE);
  }
  EXPECT_EQ(Sha256(image), before);
}

TEST(NwRedirect, RestoreWritesEachSpareHome) {
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    const std::string image = Disk(dir, Spec(248, Used({{23, 800}, {24, 1600}, {25, 2400}})));
    ASSERT_FALSE(image.empty());
    // The faulty sector lies in the home block at 1600, not in its spare, so only that block
    // cannot be put back.
    const std::string faults =
        fault ? "read@0:" + std::to_string(kStart + 248 + 1600 + 3) : std::string();
    {
      Session s(dir, image, faults);
      REDIRECTION_AREA area(s.pi(), 0u);
      ASSERT_EQ(area.Load(), ZK_OK);
      ASSERT_EQ(area.RestoreRedirectedBlocks(1, 0, 0, nullptr), ZK_OK);
    }
    for (u32 v : {800u, 1600u, 2400u}) {
      SCOPED_TRACE(v);
      EXPECT_EQ(NwBlock(image, kStart, 248 + v, kId, v, 8), fault && v == 1600 ? "home" : "data");
    }
    // Two entries are freed, and the one left over moves from 24 to 23 so that the used entries
    // still come first.
    EXPECT_EQ(Redirected(image), fault ? "[[23, 1600, true]]" : "[]");
  }
}

TEST(NwRedirect, RemoveAndShiftDataRanges) {
  TempDir dir;
  const std::string image = Disk(dir, Spec(248, Used({{23, 800}, {24, 1600}, {25, 2400}})));
  ASSERT_FALSE(image.empty());
  {
    Session s(dir, image);
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    // The range covers sectors 1000 to 1999. The entry for 1600 goes with it, and the home at 2400
    // moves down by the 1000 removed, to 1400.
    ASSERT_EQ(area.RemoveDataRange(1000, 1000), ZK_OK);   // holds 1600
    // Starts at a wrong value, so a count that was never written would show.
    u32 count = 9;
    ASSERT_EQ(area.CountRedirectedInRange(&count, 0, 1500), ZK_OK);
    EXPECT_EQ(count, 2u);
  }
  EXPECT_EQ(Q(image, "[[i, v] for i, v, ok in r['redirected']]"), "[[23, 800], [24, 1400]]");
  {
    Session s(dir, image);
    REDIRECTION_AREA area(s.pi(), 0u);
    ASSERT_EQ(area.Load(), ZK_OK);
    // Only homes from 1000 on move: 1400 becomes 1416 and 800 stays.
    ASSERT_EQ(area.ShiftDataTargets(1000, 16), ZK_OK);
  }
  EXPECT_EQ(Q(image, "[[i, v] for i, v, ok in r['redirected']]"), "[[23, 800], [24, 1416]]");
}

// Values past the data area are left as they are: nothing is freed, read or
// written through them.
TEST(NwRedirect, HostileValuesAreNeverFollowed) {
  TempDir dir;
  const u32 past = kSects;   // beyond the partition as well
  // The data area has 16136 sectors. 20000 lies wholly past it, and the block at 16132 starts
  // inside but runs 4 sectors over the end.
  const std::string image = Disk(dir, Spec(248, Used({{23, 800}, {24, 20000}, {25, past - 248 - 4}})));
  ASSERT_FALSE(image.empty());
  Session s(dir, image);
  REDIRECTION_AREA area(s.pi(), 0u);
  ASSERT_EQ(area.Load(), ZK_OK);
  Bitmap map;
  ASSERT_EQ(map.Create(kSects, true), ZK_OK);
  ASSERT_EQ(area.FreeRedirectedTargets(&map), ZK_OK);
  // The map starts with each sector set, and only the 8 sectors of the home at 800 may be cleared.
  EXPECT_EQ(map.GetTotalSetCount(), kSects - 8);
  ASSERT_EQ(area.ShiftDataTargets(0, 8), ZK_OK);
  // This place is past the partition's end but still inside the image, so a write through the bad
  // entry would be seen.
  const std::string outside = ReadSectors(image, kStart + 248 + 20000, 8);
  ASSERT_EQ(area.RestoreRedirectedBlocks(0, 0, 0, nullptr), ZK_OK);
  // The shift moved the home from 800 to 808, so the data made for 800 is now expected there.
  EXPECT_EQ(NwBlock(image, kStart, 248 + 808, kId, 800, 8), "data");
  EXPECT_EQ(ReadSectors(image, kStart + 248 + 20000, 8), outside);
  // With 0 as its first argument the restore leaves entry 23 in the table, while with 1, as in the
  // restore test above, restored entries are dropped.
  EXPECT_EQ(Q(image, "[[i, v] for i, v, ok in r['redirected']]"),
            "[[23, 808], [24, 20000], [25, " + std::to_string(past - 252) + "]]");
}

TEST(NwRedirect, HostileHeadersAreRefused) {
  // The keys are byte offsets in the header and the values its bytes, lowest first: [0,16,0,0] is
  // sector 4096, past the 248 of the area, and [0,0,1,0] is 65536, more than the partition's
  // 16384.
  struct Case {
    const char* name;
    std::string more;
  } cases[] = {
      {"sectors per block 0", "\"hotfix_set\":{\"16\":[0]}"},
      {"sectors per block 200", "\"hotfix_set\":{\"16\":[200]}"},
      {"location in the header blocks", "\"hotfix_set\":{\"28\":[32,0,0,0]}"},
      {"location past the area", "\"hotfix_set\":{\"32\":[0,16,0,0]}"},
      {"area past the partition", "\"hotfix_set\":{\"24\":[0,0,1,0]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = Disk(dir, Spec(248, Used({{23, 800}}) + "," + c.more));
    ASSERT_FALSE(image.empty());
    const std::string before = Sha256(image);
    {
      Session s(dir, image);
      ASSERT_EQ(s.engine.started(), ZK_OK);
      REDIRECTION_AREA area(s.pi(), 0u);
      EXPECT_EQ(area.Load(), ZK_BAD_REDIRECT_AREA);
      // After a failed Load the other calls must fail as well and not work on a half-read area.
      EXPECT_NE(area.Compact(), ZK_OK);
      EXPECT_NE(area.RestoreRedirectedBlocks(1, 0, 0, nullptr), ZK_OK);
    }
    EXPECT_EQ(Sha256(image), before);
  }
}

TEST(NwRedirect, MoveMapsThatCannotBeFollowed) {
  TempDir dir;
  const std::string image = Disk(dir, Spec(248, Used({{23, 800}, {24, 1600}})));
  ASSERT_FALSE(image.empty());
  const std::string before = Sha256(image);
  Session s(dir, image);
  REDIRECTION_AREA area(s.pi(), 0u);
  ASSERT_EQ(area.Load(), ZK_OK);
  ASSERT_EQ(area.LoadRedirectionTable(), ZK_OK);
  // The index is the block to move and the value its destination; 0 means that the block stays.
  std::vector<u32> map(31, 0);
  map[23] = 25;
  map[24] = 25;   // one destination twice
  EXPECT_EQ(area.RelocateBlocks(map.data()), ZK_BAD_MOVE_MAP);
  map[24] = 23;   // onto a block that is itself moved
  EXPECT_EQ(area.RelocateBlocks(map.data()), ZK_BAD_MOVE_MAP);
  map[24] = 0;    // a free destination nobody reserved: no round can move it
  EXPECT_EQ(area.RelocateBlocks(map.data()), ZK_BAD_MOVE_MAP);
  EXPECT_EQ(Sha256(image), before);
  // Two bytes less than the budget that gives one buffer in the shrink test, so the copy cannot
  // get its memory.
  SetExtentCopyBudget(2 * (65536 + 10240) - 2);
  // With its destination reserved the map can be followed, so the call gets as far as asking for
  // memory.
  area.redirection->SetEntry(25, NW_ENTRY_RESERVED);
  EXPECT_EQ(area.RelocateBlocks(map.data()), ZK_NO_MEMORY);
  SetExtentCopyBudget(0);
  EXPECT_EQ(Sha256(image), before);
}
