// The NetWare system area: HOTFIX00 and MIRROR00 copies, identifiers, formatting
// and mirror groups, checked against nwgen.py's own reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareServices.h"
#include "nw_Gen.h"

using namespace zktest;

namespace {

constexpr u32 kStart = 2048;
// The partition ends at sector 18431 (2048 + 16384 - 1). Fault ranges and table entries below
// repeat these numbers as literals, so they have to change together.
constexpr u32 kSects = 16384;

std::string Spec(u32 id, u32 area, const std::string& more = "") {
  return "{\"start\":" + std::to_string(kStart) + ",\"sects\":" + std::to_string(kSects) +
         ",\"id\":" + std::to_string(id) + ",\"area\":" + std::to_string(area) +
         (more.empty() ? "" : "," + more) + "}";
}

// An empty result means that a step failed. An empty spec leaves the partition without any NetWare
// areas. The sects argument sizes only the partition table entry; a spec made by Spec always says
// kSects.
std::string Disk(const TempDir& dir, const std::string& name, const std::string& spec,
                 u32 sects = kSects) {
  const std::string image = dir.File(name);
  if (!MakeImage(image, 16u << 20,
                 "label: dos\n" + std::to_string(kStart) + "," + std::to_string(sects) + ",65\n"))
    return "";
  if (!MarkPreferenceSector(image)) return "";
  if (!spec.empty() && !NwMake(image, spec)) return "";
  return image;
}

std::string Q(const std::string& image, const std::string& expr, u32 sects = kSects) {
  return NwQuery(image, kStart, sects, expr);
}

}  // namespace

// A counter of 0 marks a copy that does not count, and four of them mean nothing is found.
// Otherwise the highest counter wins, except that 65535 loses to a small one: [9,65535,0,8] gives
// 9.
TEST(NwArea, NewestCopyFollowsTheCounters) {
  struct Case {
    const char* counters;
    u32 found;
    u16 counter;
  } cases[] = {
      {"[5,7,7,6]", 1, 7}, {"[1,1,1,1]", 1, 1}, {"[0,0,0,0]", 0, 0}, {"[0,3,0,2]", 1, 3},
      {"[65535,1,1,65535]", 1, 1},   // a rewrite past 65535 wraps to 1 and wins
      {"[1,65535,65535,65535]", 1, 1}, {"[9,65535,0,8]", 1, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counters);
    TempDir dir;
    const std::string image =
        Disk(dir, "d.img", Spec(0x51234567, 248, std::string("\"counters\":") + c.counters));
    ASSERT_FALSE(image.empty());
    NwEngine engine(dir, image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    u8 sector[512];
    // Starts at a value that is neither expected result, so a call that leaves it unset fails the
    // check.
    u32 found = 9;
    ASSERT_EQ(ReadHotfixSector(pi, sector, &found, 0), ZK_OK);
    EXPECT_EQ(found, c.found);
    // The reader has no 'hotfix' entry when no copy counts; the default of 0 then matches the
    // table's counter for that case.
    const std::string model = Q(image, "r.get('hotfix', {}).get('counter', 0)");
    EXPECT_EQ(model, std::to_string(c.counter));
    if (found) {
      EXPECT_EQ(NwGet16(sector + 14), c.counter);
    }
    // The record reflects what the copies say.
    EXPECT_EQ(+pi->NetWareDataOffset, c.found ? 248u : 0u);
    EXPECT_EQ(+pi->Serial, c.found ? 0x51234567u : 0u);
  }
}

// Three disks form one group on paper: a and b carry the list, while h has only a partition header
// and no mirror copies. That is why h gets a serial but no mirror bits, even though the others
// list its identifier 2000.
TEST(NwArea, RecordsTakeAreaHeaderAndMirrorBitsOnlyWithTheOption) {
  TempDir dir;
  const std::string a = Disk(dir, "a.img", Spec(1000, 248, "\"mirror\":[1000,2000,3000]"));
  const std::string h = Disk(dir, "h.img", Spec(2000, 0, "\"header\":1"));
  const std::string b = Disk(dir, "b.img", Spec(3000, 8248, "\"mirror\":[1000,2000,3000]"));
  ASSERT_FALSE(a.empty() || h.empty() || b.empty());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    NwEngine engine(dir, a + ":" + h + ":" + b, "", on);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pa = engine.At(kStart, 0);
    PART_INFO* ph = engine.At(kStart, 1);
    PART_INFO* pb = engine.At(kStart, 2);
    ASSERT_TRUE(pa && ph && pb);
    EXPECT_EQ(+pa->Kind, PK_NETWARE);
    EXPECT_EQ(+pa->Serial, on ? 1000u : 0u);
    EXPECT_EQ(+pa->NetWareDataOffset, on ? 248u : 0u);
    EXPECT_EQ(pa->MemberFlags & 3u, on ? PIM_NW_MIRROR_2 : 0u);
    EXPECT_EQ(+ph->Serial, on ? 2000u : 0u);
    // With an area of 0 the data still starts at sector 32 because of the partition header.
    EXPECT_EQ(+ph->NetWareDataOffset, on ? 32u : 0u);
    EXPECT_EQ(ph->MemberFlags & 3u, 0u);
    EXPECT_EQ(+pb->Serial, on ? 3000u : 0u);
    EXPECT_EQ(+pb->NetWareDataOffset, on ? 8248u : 0u);
    // The head of the list gets PIM_NW_MIRROR_2 and a later member PIM_NW_MIRROR_1.
    EXPECT_EQ(pb->MemberFlags & 3u, on ? PIM_NW_MIRROR_1 : 0u);
    if (on) {
      u8 header[128];
      ASSERT_EQ(NetWareReadPartitionHeader(ph, header), ZK_OK);
      EXPECT_EQ(std::memcmp(header + 1, "Nw_PaRtItIoN", 13), 0);
      EXPECT_EQ(NwGet32(header + 24), 2000u);
      ASSERT_EQ(NetWareReadPartitionHeader(pa, header), ZK_OK);
      EXPECT_EQ(NwGet32(header + 24), 0u);   // no header: zeros
      u8 info[96];
      ASSERT_EQ(ReadMirrorInfo(pb, info), ZK_OK);
      // The identifiers start at offset 32, four bytes each, so offset 40 holds the third one.
      EXPECT_EQ(NwGet32(info + 32), 1000u);
      EXPECT_EQ(NwGet32(info + 40), 3000u);
      u32 highest = 0;
      ASSERT_EQ(GetHighestNetWarePartitionId(&highest), ZK_OK);
      EXPECT_EQ(highest, 3000u);
      PART_INFO* found = nullptr;
      u32 d = 0, p = 0;
      ASSERT_EQ(FindPartInfoById(&found, 2000, &d, &p), ZK_OK);
      EXPECT_EQ(found, ph);
      // Disk and partition are counted from 1 here, while engine.At takes the disk from 0: h is
      // disk 1 there and 2 here.
      EXPECT_EQ(d, 2u);
      EXPECT_EQ(p, 1u);
      PART_INFO* first = nullptr;
      ASSERT_EQ(GetFirstMirrorPartition(pb, &first), ZK_OK);
      EXPECT_EQ(first, pa);
      ASSERT_EQ(GetMirrorPartner(pa, &found, &d, &p), ZK_OK);
      EXPECT_EQ(found, ph);
      EXPECT_EQ(GetMirrorPartner(pb, &found, &d, &p), ZK_MIRROR_NOT_FOUND);
      // Positions from 1 give the secondaries, then an empty result at the first 0.
      u32 pos = 1;
      PART_INFO* next = nullptr;
      ASSERT_EQ(GetNextMirrorPartition(pa, &next, &pos), ZK_OK);
      EXPECT_EQ(next, ph);
      EXPECT_EQ(pos, 2u);
      ASSERT_EQ(GetNextMirrorPartition(pa, &next, &pos), ZK_OK);
      EXPECT_EQ(next, pb);
      ASSERT_EQ(GetNextMirrorPartition(pa, &next, &pos), ZK_OK);
      EXPECT_EQ(next, nullptr);
      EXPECT_EQ(pos, 0u);
      // The list holds 16 identifiers at positions 0 to 15, so 16 lies past its end. That is an
      // error, unlike the empty result at a 0 entry, but it resets the position as well.
      pos = 16;
      EXPECT_EQ(GetNextMirrorPartition(pa, &next, &pos), ZK_MIRROR_NOT_FOUND);
      EXPECT_EQ(pos, 0u);
    }
  }
}

// Below 31 blocks there is no room for an area. The 2n/100 band rounds up: 1550 gives exactly 31,
// while 1551 gives 31.02 and so 32. The cap of 30720 equals 30 table blocks of 1024 entries, the
// most that LayoutTableBlocks accepts.
TEST(NwArea, DefaultRedirectionBlocksOnBothSidesOfEachBand) {
  const struct {
    u32 n, blocks;
  } rows[] = {{0, 0},          {30, 0},          {31, 31},        {1549, 31},
              {1550, 31},      {1551, 32},       {25599, 512},    {25600, 512},
              {262143, 985},   {262144, 985},    {26214399, 6175}, {26214400, 6175},
              {1253499999, 30720}, {1253500000, 30720}, {0xFFFFFFFFu, 30720}};
  for (const auto& r : rows) EXPECT_EQ(DefaultRedirectionBlocks(r.n), r.blocks) << r.n;
}

// 8192 sectors are 1024 blocks and get the minimum of 31, an area of 248 sectors. 16384 sectors
// are 2048 blocks, where 2n/100 is 40.96, so 41 blocks or 328 sectors.
TEST(NwArea, FormatWritesWhatTheModelReads) {
  // Partitions in the 31-block band and the 2n/100 band.
  for (u32 sects : {8192u, 16384u}) {
    SCOPED_TRACE(sects);
    TempDir dir;
    const std::string image = Disk(dir, "d.img", "", sects);
    ASSERT_FALSE(image.empty());
    NwEngine engine(dir, image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_NE(pi, nullptr);
    // Has to be set before formatting, which writes this serial as the partition's identifier:
    // 0x4242 is the 16962 expected below, both in the hotfix record and as the only mirror list
    // entry.
    pi->Serial = 0x4242;
    u32 area = 0;
    ASSERT_EQ(FormatNetWareAreasDefault(pi, 0, 8, &area, 0), ZK_OK);
    EXPECT_EQ(area, DefaultRedirectionBlocks(sects / 8) * 8);
    EXPECT_EQ(Q(image, "r['hotfix']['area']", sects), std::to_string(area));
    EXPECT_EQ(Q(image, "r['hotfix']['data_size']", sects), std::to_string(sects - area));
    EXPECT_EQ(Q(image, "[r['hotfix']['id'], r['hotfix']['counter'], r['hotfix']['bytes']]", sects),
              "[16962, 1, [8, 248, 3, 7]]");
    EXPECT_EQ(Q(image, "[r['mirror']['list'], r['mirror']['counter'], r['mirror']['counter2']]",
                sects),
              "[[16962], 1, 1]");
    // Every block the model calls a system block is -1, every other is free.
    EXPECT_EQ(Q(image,
                "all((v == 4294967295) == (i < 20 or any(i == s // 8 for row in "
                "r['hotfix']['locs'] for s in row)) for i, v in enumerate(r['rt']))",
                sects),
              "true");
    EXPECT_EQ(Q(image, "[r['copies_agree'], sum(r['et'])]", sects), "[true, 0]");
  }
}

// Offset 24 holds the area in sectors, and the four results are sector offsets of the table
// copies. At 8 sectors a block they fall on blocks 20, 28, 21 and 22, all inside the 31 blocks of
// the area.
TEST(NwArea, LayoutOfA31BlockArea) {
  u8 header[512] = {};
  header[16] = 8;
  NwPut32(header + 24, 248);
  ASSERT_EQ(LayoutTableBlocks(header), ZK_OK);
  EXPECT_EQ(ListedTableBlocks(header), 1u);
  EXPECT_EQ(NwGet32(header + 28), 160u);
  EXPECT_EQ(NwGet32(header + 32), 224u);
  EXPECT_EQ(NwGet32(header + 36), 168u);
  EXPECT_EQ(NwGet32(header + 40), 176u);
  // Over 30 table blocks would run past the header.
  NwPut32(header + 24, 31 * 1024 * 8);
  EXPECT_EQ(LayoutTableBlocks(header), ZK_NO_TABLE_ROOM);
  // 30 * 1024 blocks need exactly 30 table blocks, the last size that fits; the 31 * 1024 above
  // needs one more.
  NwPut32(header + 24, 30 * 1024 * 8);
  EXPECT_EQ(LayoutTableBlocks(header), ZK_OK);
  EXPECT_EQ(ListedTableBlocks(header), 30u);
}

TEST(NwArea, IdentifiersOfOneSecondStayApart) {
  TempDir dir;
  const std::string image = Disk(dir, "d.img", "");
  ASSERT_FALSE(image.empty());
  NwEngine engine(dir, image);
  ASSERT_EQ(engine.started(), ZK_OK);
  // 2026-12-19 16:54:52 UTC.
  EXPECT_EQ(NewNetWarePartitionId(1797699292u), ((46u * 512 + 12 * 32 + 19) << 16) |
                                                    (16u * 2048 + 54 * 32 + 26));
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  const u32 first = NewNetWarePartitionId(0);
  // Once the first identifier is in use on a partition, the next has to avoid it, and lands 10
  // above.
  pi->Serial = first;
  EXPECT_EQ(NewNetWarePartitionId(0), first + 10);
}

// The counter has to skip 0 when it wraps, since a copy with counter 0 is not found at all. All
// four copies start at 65535, so the 1 can only come from the rewrite.
TEST(NwArea, CounterOf65535RewrittenReadsAs1) {
  TempDir dir;
  const std::string image =
      Disk(dir, "d.img", Spec(77, 248, "\"counters\":[65535,65535,65535,65535],"
                                       "\"mcounters\":[65535,65535,65535,65535]"));
  ASSERT_FALSE(image.empty());
  NwEngine engine(dir, image);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  u8 sector[512];
  u32 found = 0;
  ASSERT_EQ(ReadHotfixSector(pi, sector, &found, 0), ZK_OK);
  ASSERT_EQ(found, 1u);
  ASSERT_EQ(WriteHotfixSectors(pi, sector, 0), ZK_OK);
  ASSERT_EQ(ReadMirrorSector(pi, sector, &found), ZK_OK);
  ASSERT_EQ(found, 1u);
  ASSERT_EQ(WriteMirrorSectors(pi, sector), ZK_OK);
  EXPECT_EQ(Q(image, "[r['hotfix']['counter'], r['mirror']['counter']]"), "[1, 1]");
  ASSERT_EQ(ReadHotfixSector(pi, sector, &found, 0), ZK_OK);
  EXPECT_EQ(NwGet16(sector + 14), 1u);
  // The area size has to survive the rewrite; only the counter was meant to change.
  EXPECT_EQ(NwGet32(sector + 24), 248u);
}

TEST(NwArea, ClearedAreaHasNoCopyAReaderTakes) {
  TempDir dir;
  const std::string image = Disk(dir, "d.img", Spec(77, 248));
  ASSERT_FALSE(image.empty());
  NwEngine engine(dir, image);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  ASSERT_EQ(NetWareClearAreaSectors(pi), ZK_OK);
  EXPECT_EQ(Q(image, "['hotfix' in r, 'mirror' in r]"), "[false, false]");
  u8 h[44];
  // Reading the header of a cleared area is no error: it succeeds, and the area size in it is 0.
  ASSERT_EQ(ReadHotfixHeader(pi, h, 0), ZK_OK);
  EXPECT_EQ(NwGet32(h + 24), 0u);
}

// Join, leave and break, looked at in all four MIRROR00 copies of every member.
TEST(NwArea, MirrorGroupJoinLeaveAndBreak) {
  TempDir dir;
  const std::string a = Disk(dir, "a.img", Spec(1000, 248));
  const std::string b = Disk(dir, "b.img", Spec(2000, 248));
  ASSERT_FALSE(a.empty() || b.empty());
  // The third member shares the second disk.
  ASSERT_TRUE(MakeImage(b, 16u << 20, "label: dos\n2048,16384,65\n20480,8192,65\n"));
  ASSERT_TRUE(MarkPreferenceSector(b));
  // The image was made again with two partitions, so the first one's areas have to be generated
  // anew along with the third member's.
  ASSERT_TRUE(NwMake(b, Spec(2000, 248)));
  ASSERT_TRUE(NwMake(b, "{\"start\":20480,\"sects\":8192,\"id\":3000,\"area\":248}"));
  // 8192 is the size of the smallest member; it serves for all three because only the mirror
  // copies are read.
  auto lists = [](const std::string& image, u32 start) {
    return NwQuery(image, start, 8192, "r['mirror_copies']");
  };
  auto all4 = [](const std::string& l) {
    return "[" + l + ", " + l + ", " + l + ", " + l + "]";
  };
  // Twelve zeros, which fill a list of four written entries up to the 16 that each copy holds.
  const std::string z12 = ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0";
  NwEngine engine(dir, a + ":" + b);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pa = engine.At(kStart, 0);
  PART_INFO* pb = engine.At(kStart, 1);
  PART_INFO* pc = engine.At(20480, 1);
  ASSERT_TRUE(pa && pb && pc);
  // The first argument is the group to join and the second the newcomer, whose identifier goes to
  // the first free place. Joining b before c gives the order 1000, 2000, 3000.
  ASSERT_EQ(JoinMirrorGroup(pa, pb), ZK_OK);
  ASSERT_EQ(JoinMirrorGroup(pa, pc), ZK_OK);
  const std::string group = all4("[1000, 2000, 3000, 0" + z12 + "]");
  EXPECT_EQ(lists(a, kStart), group);
  EXPECT_EQ(lists(b, kStart), group);
  EXPECT_EQ(lists(b, 20480), group);
  EXPECT_EQ(pa->MemberFlags & 3u, PIM_NW_MIRROR_2);
  EXPECT_EQ(pb->MemberFlags & 3u, PIM_NW_MIRROR_1);
  EXPECT_EQ(pc->MemberFlags & 3u, PIM_NW_MIRROR_1);
  // The third breaks away: the others list only each other, the primary stays one.
  ASSERT_EQ(BreakNetWareMirror(pc), ZK_OK);
  // Breaking is checked on the members left behind; the list of the one that broke away is looked
  // at only after LeaveMirrorGroup below.
  EXPECT_EQ(lists(a, kStart), all4("[1000, 2000, 0, 0" + z12 + "]"));
  EXPECT_EQ(lists(b, kStart), all4("[1000, 2000, 0, 0" + z12 + "]"));
  EXPECT_EQ(pa->MemberFlags & 3u, PIM_NW_MIRROR_2);
  // Then it leaves: its own list names itself and its bits go.
  ASSERT_EQ(LeaveMirrorGroup(pc), ZK_OK);
  EXPECT_EQ(lists(b, 20480), all4("[3000, 0, 0, 0" + z12 + "]"));
  EXPECT_EQ(pc->MemberFlags & 3u, 0u);
  // Breaking the primary leaves the second alone and unmirrored.
  ASSERT_EQ(BreakNetWareMirror(pa), ZK_OK);
  EXPECT_EQ(lists(b, kStart), all4("[2000, 0, 0, 0" + z12 + "]"));
  EXPECT_EQ(pb->MemberFlags & 3u, 0u);
}

TEST(NwArea, BreakOnOneOfTwoLeavesTheOtherUnmirrored) {
  TempDir dir;
  const std::string a = Disk(dir, "a.img", Spec(1000, 248, "\"mirror\":[1000,2000]"));
  const std::string b = Disk(dir, "b.img", Spec(2000, 248, "\"mirror\":[1000,2000]"));
  ASSERT_FALSE(a.empty() || b.empty());
  NwEngine engine(dir, a + ":" + b);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pa = engine.At(kStart, 0);
  PART_INFO* pb = engine.At(kStart, 1);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pb->MemberFlags & 3u, PIM_NW_MIRROR_1);
  ASSERT_EQ(BreakNetWareMirror(pa), ZK_OK);
  // The counter is compared along with the lists, so an extra rewrite of the partner's copies
  // would fail the test even if the lists came out right.
  EXPECT_EQ(NwQuery(b, kStart, kSects, "[r['mirror_copies'], r['mirror']['counter']]"),
            "[[[2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [2000, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0], [2000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], [2000, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]], 2]");
  EXPECT_EQ(pb->MemberFlags & 3u, 0u);
}

// Deleting a NetWare partition takes it out of its mirror group and blanks its areas
// first; when either fails, the delete fails and the table keeps the entry.
TEST(NwArea, DeleteFailsAndKeepsTheEntryWhenItsAreasOrGroupCannotBeWritten) {
  // Both fault ranges cover a whole partition, sectors 2048 to 18431, and leave sector 0 writable.
  // An entry that survives was therefore kept because the delete stopped early, not because the
  // table could not be written.
  struct Case {
    const char* name;
    bool mirrored;
    const char* faults;
    bool deleted;
  } cases[] = {
      {"alone", false, "", true},
      {"mirrored", true, "", true},
      {"own areas fail", false, "write@0:2048-18431", false},
      {"partner's mirror copies fail", true, "write@1:2048-18431", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string more = c.mirrored ? "\"mirror\":[1000,2000]" : "";
    const std::string a = Disk(dir, "a.img", Spec(1000, 248, more));
    const std::string b = Disk(dir, "b.img", Spec(2000, 248, more));
    ASSERT_FALSE(a.empty() || b.empty());
    ASSERT_EQ(NwEntry(a), "2048,16384");
    {
      // The engine lives in its own block so that it is gone before the images are read back.
      NwEngine engine(dir, a + ":" + b, c.faults);
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* pa = engine.At(kStart, 0);
      ASSERT_NE(pa, nullptr);
      // DeletePartitionEntry takes the pointer by address and clears it on success only, hence the
      // copy to compare with pa.
      PART_INFO* doomed = pa;
      const ZKSTATUS rc = DeletePartitionEntry(&doomed, 1);
      if (c.deleted) {
        EXPECT_EQ(rc, ZK_OK);
        EXPECT_EQ(doomed, nullptr);
      } else {
        EXPECT_NE(rc, ZK_OK);
        EXPECT_EQ(doomed, pa);
      }
    }
    EXPECT_EQ(NwEntry(a), c.deleted ? "" : "2048,16384");
    if (c.deleted) {
      EXPECT_EQ(Q(a, "['hotfix' in r, 'mirror' in r]"), "[false, false]");
      if (c.mirrored) {
        // The partner is left with a list of itself alone, as after BreakNetWareMirror.
        EXPECT_EQ(NwQuery(b, kStart, kSects, "r['mirror_copies'][0][:2]"), "[2000, 0]");
      }
    }
  }
}

TEST(NwArea, JoiningAFullGroupWritesNothing) {
  TempDir dir;
  std::string full = "\"mirror\":[1000";
  // Adds 5001 to 5015, which with 1000 fills all 16 places. None of these partitions exists on the
  // disks, so the group is full by its list alone.
  for (u32 i = 1; i < 16; ++i) full.append(",").append(std::to_string(5000 + i));
  full += "]";
  const std::string a = Disk(dir, "a.img", Spec(1000, 248, full));
  const std::string b = Disk(dir, "b.img", Spec(2000, 248));
  ASSERT_FALSE(a.empty() || b.empty());
  const std::string before = Sha256(a) + Sha256(b);
  {
    NwEngine engine(dir, a + ":" + b);
    ASSERT_EQ(engine.started(), ZK_OK);
    EXPECT_EQ(JoinMirrorGroup(engine.At(kStart, 0), engine.At(kStart, 1)), ZK_MIRROR_NOT_FOUND);
  }
  // Compared after the engine is gone, so anything it writes while closing would show too.
  EXPECT_EQ(Sha256(a) + Sha256(b), before);
}

// Mirror counters of 0 leave a with no mirror copy that counts, though its hotfix copies are good.
// Joining has to fail whichever side lacks the information.
TEST(NwArea, MissingMirrorInformationIs1439) {
  TempDir dir;
  const std::string a = Disk(dir, "a.img", Spec(1000, 248, "\"mcounters\":[0,0,0,0]"));
  const std::string b = Disk(dir, "b.img", Spec(2000, 248));
  ASSERT_FALSE(a.empty() || b.empty());
  NwEngine engine(dir, a + ":" + b);
  ASSERT_EQ(engine.started(), ZK_OK);
  EXPECT_EQ(JoinMirrorGroup(engine.At(kStart, 0), engine.At(kStart, 1)), ZK_NO_MIRROR_INFO);
  EXPECT_EQ(JoinMirrorGroup(engine.At(kStart, 1), engine.At(kStart, 0)), ZK_NO_MIRROR_INFO);
  EXPECT_EQ(LeaveMirrorGroup(engine.At(kStart, 0)), ZK_NO_MIRROR_INFO);
}

// A rewrite cut after every possible number of writes never reports success, and
// the reader then finds the old record or the new one.
TEST(NwArea, CutRewritesLeaveOldOrNewCopies) {
  // A record has four copies, so 0 to 3 permitted writes cover every cut that leaves the rewrite
  // unfinished.
  for (u32 n = 0; n < 4; ++n) {
    for (bool mirror : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (mirror ? " mirror" : " hotfix"));
      TempDir dir;
      const std::string image = Disk(dir, "d.img", Spec(77, 248, "\"counters\":[65535,65535,"
                                                                 "65535,65535],\"mcounters\":[9,9,9,9]"));
      ASSERT_FALSE(image.empty());
      {
        NwEngine engine(dir, image, "writes@0:" + std::to_string(n));
        ASSERT_EQ(engine.started(), ZK_OK);
        PART_INFO* pi = engine.At(kStart);
        ASSERT_NE(pi, nullptr);
        u8 sector[512];
        u32 found = 0;
        if (mirror) {
          ASSERT_EQ(ReadMirrorSector(pi, sector, &found), ZK_OK);
          EXPECT_NE(WriteMirrorSectors(pi, sector), ZK_OK);
        } else {
          ASSERT_EQ(ReadHotfixSector(pi, sector, &found, 0), ZK_OK);
          EXPECT_NE(WriteHotfixSectors(pi, sector, 0), ZK_OK);
        }
      }
      const std::string got =
          Q(image, mirror ? "r['mirror']['counter']" : "r['hotfix']['counter']");
      // One finished write is enough for the new record to win: 10 beats the remaining 9s, and the
      // wrapped 1 beats the remaining 65535s. With none, the old counter is still there.
      if (mirror)
        EXPECT_EQ(got, n ? "10" : "9");
      else
        EXPECT_EQ(got, n ? "1" : "65535");
    }
  }
}

TEST(NwArea, NssExpansionRecord) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 16u << 20, "label: dos\n2048,16384,69\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  NwEngine engine(dir, image);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_NE(pi, nullptr);
  // Preset to a value other than 0, so the check proves that a partition without a record sets it
  // to 0.
  u32 added = 7;
  ASSERT_EQ(ReadNssExpandRecord(pi, &added), ZK_OK);
  EXPECT_EQ(added, 0u);
  // The argument is the size before the expansion, and reading gives the sectors added: 16384 -
  // 12000 = 4384.
  ASSERT_EQ(WriteNssExpandRecord(pi, 12000), ZK_OK);
  ASSERT_EQ(ReadNssExpandRecord(pi, &added), ZK_OK);
  EXPECT_EQ(added, 4384u);
  const std::string last = ReadSectors(image, kStart + kSects - 1, 1);
  // The signature stands at both ends of the partition's last sector, in bytes 0 to 15 and 496 to
  // 511.
  EXPECT_EQ(last.substr(0, 16), "NSS_MEDIA_EXPAND");
  EXPECT_EQ(last.substr(496, 16), "NSS_MEDIA_EXPAND");
  // The disk's sector 0 is copied whole to the partition's second sector. Its 64-byte partition
  // table, from offset 446, also goes to offset 80 of the sector 8 before the old end.
  EXPECT_EQ(ReadSectors(image, kStart + 1, 1), ReadSectors(image, 0, 1));
  EXPECT_EQ(ReadSectors(image, kStart + 12000 - 8, 1).substr(80, 64),
            ReadSectors(image, 0, 1).substr(446, 64));
}
