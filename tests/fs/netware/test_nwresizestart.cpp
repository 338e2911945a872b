// The resize of a NetWare partition at its start through the engine (its
// NetWare option set): growing at the front with and without a redirection
// area, an area made where there was none, a tail joining the data area, an
// area holding redirected blocks, and cuts; checked with nwgen.py's reader,
// sfdisk and a fresh engine.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "engine/core/ErrorList.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Gen.h"
#include "nw_Resize.h"
#include "partops/Resize.h"
#include "platform/Faults.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

constexpr u32 kCyl = 16065;
constexpr u64 kImageBytes = 8ull * kCyl * 512;

// One partition of `sects` at `start`, with an area of `area` sectors or the
// header; `more`: further JSON keys of the partition.
struct StartDisk : NwResizeDisk {
  StartDisk(const TempDir& dir, u32 start, u32 sects, u32 area, const std::string& vols,
            const std::string& more = "")
      : NwResizeDisk(dir, kImageBytes, start, sects, area, vols, more) {}
};

// Partitions of four cylinders at the third, growing to the second: the free
// room before them takes the new front.
constexpr u32 kGrowFrom = 2 * kCyl, kGrowSects = 4 * kCyl, kEnd = kGrowFrom + kGrowSects;
// Partitions of five cylinders at the first, their start moving up to keep
// 64256 sectors: the area of 2048 sectors shrinks to 1288.
constexpr u32 kShrinkFrom = kCyl, kShrinkSects = 5 * kCyl, kShrinkTo = 64256;
constexpr u32 kShrinkStart = kShrinkFrom + kShrinkSects - kShrinkTo;

}  // namespace

TEST(NwResizeStart, GrowingAtTheFrontKeepsEverySegmentInPlace) {
  struct Case {
    const char* name;
    u32 area;
    u32 newSects;
    u32 newArea;   // what the new front holds: 0 for the header
  } cases[] = {
      {"with an area", 2048, 80004, 2048},
      {"with the header", 0, 80000, 0},
      // A size whose data area would not end on the old end's 8-sector grid:
      // an area of 200 sectors and the remainder is made at the new front.
      {"making an area", 0, 80004, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StartDisk d(dir, kGrowFrom, kGrowSects, c.area, NwTwoVolumes(160, 20000));
    ASSERT_TRUE(d.ok);
    const std::string chains = d.Volumes(kGrowFrom, kGrowSects, kNwChains);
    const u32 newStart = kEnd - c.newSects;
    const u32 oldFront = c.area ? c.area : 32, newFront = c.newArea ? c.newArea : 32;
    const u32 shift = kGrowFrom - newStart + oldFront - newFront;
    u32 newData = 0;
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kGrowFrom, c.newSects, &pi, &l));
      EXPECT_EQ(l->NewStart(), newStart);
      EXPECT_EQ(l->newAreaSize, c.newArea);
      newData = l->newDataSize;
      for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
      ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
      EXPECT_EQ(u32{pi->StartSect}, newStart);
      EXPECT_EQ(u32{pi->NumSects}, c.newSects);
      EXPECT_EQ(u32{pi->NetWareDataOffset}, newFront);
    }
    NwExpectResized(dir, d, newStart, c.newSects, chains);
    // The data area ends where it did (at most a remainder of 8 sectors lower).
    const u64 oldDataEnd = u64{kGrowFrom} + (c.area ? kGrowSects & ~7u : kGrowSects);
    EXPECT_LE(u64{newStart} + newFront + newData, u64{kEnd});
    EXPECT_GE(u64{newStart} + newFront + newData + 8, oldDataEnd);
    EXPECT_EQ(d.Query(newStart, c.newSects, "[e['vstart'] for e in r['entries']]"),
              "[" + std::to_string(160 + shift) + ", " + std::to_string(20000 + shift) + "]");
    if (c.newArea) {
      EXPECT_EQ(d.Query(newStart, c.newSects,
                        "[r['hotfix']['area'], r['hotfix']['data_size'], r['hotfix']['id'], r['mirror']['id'], "
                        "r['copies_agree']]"),
                "[" + std::to_string(c.newArea) + ", " + std::to_string(newData) + ", 4660, 4660, true]");
    } else {
      EXPECT_EQ(d.Query(newStart, c.newSects, "[r['header'], r['header_size'], 'hotfix' in r]"),
                "[true, " + std::to_string(32 + newData) + ", false]");
    }
  }
}

TEST(NwResizeStart, AGrownSizeShowsInALaterZkaccessRun) {
  TempDir dir;
  StartDisk d(dir, kGrowFrom, kGrowSects, 2048, NwTwoVolumes(160, 20000));
  ASSERT_TRUE(d.ok);
  const std::string before = NwPartitionInfoLine(dir, d.image);
  EXPECT_NE(before.find(" 31 "), std::string::npos) << before;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kGrowFrom, 80004, &pi, &l));
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
  }
  // 80004 sectors: 39 MiB.
  const std::string after = NwPartitionInfoLine(dir, d.image);
  EXPECT_NE(after.find(" 39 "), std::string::npos) << after;
  EXPECT_EQ(after.find(" 31 "), std::string::npos) << after;
}

// A growth too small for the new front and its table sectors to lie wholly
// before the old partition is refused before anything is written.
TEST(NwResizeStart, AGrowthSmallerThanTheNewFrontIsRefused) {
  TempDir dir;
  StartDisk d(dir, kGrowFrom, kGrowSects, 2048, NwTwoVolumes(160, 20000));
  ASSERT_TRUE(d.ok);
  const std::string before = Sha256(d.image);
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kGrowFrom, kGrowSects + 1024, &pi, &l));
    EXPECT_EQ(enResize(pi, l.get(), 0), ZK_BAD_LIMITS);
    EXPECT_EQ(u32{pi->StartSect}, kGrowFrom);
    EXPECT_EQ(u32{pi->NumSects}, kGrowSects);
  }
  EXPECT_EQ(Sha256(d.image), before);
}

// Every write of a resize at the start cut in turn (a fresh image each time):
// every pattern stays readable through a table the entry's partition holds,
// and success comes only with the whole new layout.
TEST(NwResizeStart, CutResizesKeepEveryPattern) {
  struct Case {
    const char* name;
    u32 from, sects, area, newSects;
    const char* more;
  } cases[] = {
      {"growing with an area", kGrowFrom, kGrowSects, 2048, 80004, ""},
      {"growing with the header", kGrowFrom, kGrowSects, 0, 80000, ""},
      {"growing, making an area", kGrowFrom, kGrowSects, 0, 80004, ""},
      {"growing with a redirected block", kGrowFrom, kGrowSects, 2048, 80004, ",\"redirect\":{\"21\":16000}"},
      {"shrinking, making an area", kShrinkFrom, kShrinkSects, 0, 64253, ""},
      {"shrinking with a tail", kShrinkFrom, kShrinkSects, 2048, kShrinkTo, ",\"tail\":4000"},
      {"shrinking with redirected blocks", kShrinkFrom, kShrinkSects, 2048, kShrinkTo,
       ",\"redirect\":{\"21\":800,\"22\":16000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool grow = c.from == kGrowFrom;
    StartDisk d(dir, c.from, c.sects, c.area, grow ? NwTwoVolumes(160, 20000) : NwTwoVolumes(20000, 40000), c.more);
    ASSERT_TRUE(d.ok);
    const std::string chains = d.Volumes(c.from, c.sects, kNwChains);
    const std::string pristine = dir.File("pristine.img");
    ASSERT_EQ(RunOk("cp --sparse=always " + Quote(d.image) + " " + Quote(pristine)).status, 0);
    const u32 newStart = c.from + c.sects - c.newSects;
    // One resize of a fresh copy: its status and the writes the disk took.
    auto resize = [&](const std::string& faults, ZKSTATUS* rc, u64* writes) {
      ASSERT_EQ(RunOk("cp --sparse=always " + Quote(pristine) + " " + Quote(d.image)).status, 0);
      NwEngine engine(dir, d.image, faults);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, c.from, c.newSects, &pi, &l));
      *rc = enResize(pi, l.get(), 0);
      *writes = platform::WritesDone(0);
    };
    // The writes of an uncut run (a budget no run reaches) give the cuts to try.
    ZKSTATUS rc = 1;
    u64 total = 0;
    ASSERT_NO_FATAL_FAILURE(resize("writes@0:1000000000", &rc, &total));
    ASSERT_EQ(rc, ZK_OK);
    ASSERT_GT(total, 1u);
    ASSERT_LT(total, 400u);
    bool done = false;
    for (const u64 n : SweepPoints(0, total, {}, 12)) {
      SCOPED_TRACE("writes " + std::to_string(n));
      rc = 1;
      u64 writes = 0;
      ASSERT_NO_FATAL_FAILURE(resize("writes@0:" + std::to_string(n), &rc, &writes));
      done = rc == ZK_OK;
      EXPECT_LE(writes, n);
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, n == total) << rc;
      const std::string entry = NwEntry(d.image);
      const u32 start = std::stoul(entry), sects = std::stoul(entry.substr(entry.find(',') + 1));
      ASSERT_TRUE((start == c.from && sects == c.sects) || (start == newStart && sects == c.newSects))
          << entry;
      if (done) {
        EXPECT_EQ(start, newStart);
      }
      const std::vector<std::string> q = NwVolumeQueries(d.Parts(start, sects), {"len(r)", kNwIntact, kNwChains});
      EXPECT_EQ(q[0], "2");
      EXPECT_EQ(q[1], "true");
      EXPECT_EQ(q[2], chains);
      // The header's data area lies inside the partition the entry shows.
      const std::string sizes = d.Query(start, sects,
                                        "[r['hotfix']['area'], r['hotfix']['data_size']] if 'hotfix' in r else "
                                        "[32, r['header_size'] - 32]");
      const u32 front = std::stoul(sizes.substr(1)), data = std::stoul(sizes.substr(sizes.find(',') + 1));
      EXPECT_LE(u64{front} + data, sects) << sizes;
    }
    EXPECT_TRUE(done);
  }
}

// A tail of 4000 sectors after the data area: the shrinking data area takes it
// in, and the new data area reaches to the partition's end.
TEST(NwResizeStart, AShrinkTakesInTheTail) {
  TempDir dir;
  StartDisk d(dir, kShrinkFrom, kShrinkSects, 2048, NwTwoVolumes(20000, 40000), ",\"tail\":4000");
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.Query(kShrinkFrom, kShrinkSects, "r['hotfix']['data_size']"),
            std::to_string((kShrinkSects & ~7u) - 2048 - 4000));
  const std::string chains = d.Volumes(kShrinkFrom, kShrinkSects, kNwChains);
  u32 newArea = 0, newData = 0;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kShrinkFrom, kShrinkTo, &pi, &l));
    EXPECT_EQ(l->tail, 4005u);
    for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
    EXPECT_LT(l->newDataSize, l->currentDataSize);
    newArea = l->newAreaSize & ~7u;
    newData = l->newDataSize;
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
  }
  NwExpectResized(dir, d, kShrinkStart, kShrinkTo, chains);
  EXPECT_EQ(d.Query(kShrinkStart, kShrinkTo, "[r['hotfix']['area'], r['hotfix']['data_size'], r['copies_agree']]"),
            "[" + std::to_string(newArea) + ", " + std::to_string(newData) + ", true]");
  // Less than a block of 8 sectors is left after the data area.
  EXPECT_LT(kShrinkTo - newArea - newData, 8u + 5u);
}

// Redirected blocks whose homes lie in free room: the entries follow the homes,
// which keep their place on the disk, and an entry whose home falls before the
// new data start goes; the spare still holds the home's data.
TEST(NwResizeStart, RedirectionsFollowTheirHomeBlocks) {
  // The data start moves up by the cut less the area given up.
  constexpr u32 kShrunk = 16000 - (kShrinkStart - kShrinkFrom + 1288 - 2048);
  struct Case {
    const char* name;
    u32 from, sects, to, keptAt;   // keptAt: the kept entry's new value
    const char* redirect;          // spare 21 and 22 (the first free ones)
  } cases[] = {
      {"shrinking", kShrinkFrom, kShrinkSects, kShrinkTo, kShrunk, "{\"21\":16000,\"22\":800}"},
      // The spare of the entry that goes is taken by the one after it.
      {"shrinking, the first entry going", kShrinkFrom, kShrinkSects, kShrinkTo, kShrunk,
       "{\"21\":800,\"22\":16000}"},
      {"growing", kGrowFrom, kGrowSects, 80004, 16000 + (kGrowFrom - (kEnd - 80004)), "{\"21\":16000}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool grow = c.from == kGrowFrom;
    StartDisk d(dir, c.from, c.sects, 2048, grow ? NwTwoVolumes(160, 20000) : NwTwoVolumes(20000, 40000),
                std::string(",\"redirect\":") + c.redirect);
    ASSERT_TRUE(d.ok);
    const std::string chains = d.Volumes(c.from, c.sects, kNwChains);
    const u32 newStart = c.from + c.sects - c.to;
    u32 newArea = 0;
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, c.from, c.to, &pi, &l));
      for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
      newArea = l->newAreaSize & ~7u;
      ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
    }
    NwExpectResized(dir, d, newStart, c.to, chains);
    EXPECT_EQ(d.Query(newStart, c.to, "[[i, v] for i, v, ok in r['redirected']]"),
              "[[21, " + std::to_string(c.keptAt) + "]]");
    EXPECT_EQ(d.Query(newStart, c.to, "r['copies_agree']"), "true");
    EXPECT_EQ(NwBlock(d.image, newStart, 21 * 8, 4660, 16000, 8), "data");
    EXPECT_EQ(NwBlock(d.image, newStart, newArea + c.keptAt, 4660, 16000, 8), "home");
  }
}

// Without an area, a new size whose data area would not end on the old end's
// 8-sector grid makes an area of 200 sectors and the remainder at the new front.
TEST(NwResizeStart, AShrinkWithoutAnAreaMakesOneAtTheNewFront) {
  TempDir dir;
  StartDisk d(dir, kShrinkFrom, kShrinkSects, 0, NwTwoVolumes(20000, 40000));
  ASSERT_TRUE(d.ok);
  const std::string chains = d.Volumes(kShrinkFrom, kShrinkSects, kNwChains);
  constexpr u32 newSects = 64253, newStart = kShrinkFrom + kShrinkSects - newSects, cut = newStart - kShrinkFrom;
  u32 newData = 0;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kShrinkFrom, newSects, &pi, &l));
    EXPECT_EQ(l->newAreaSize, 205u);
    for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
    newData = l->newDataSize;
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
    EXPECT_EQ(u32{pi->StartSect}, newStart);
    EXPECT_EQ(u32{pi->NetWareDataOffset}, 205u);
  }
  NwExpectResized(dir, d, newStart, newSects, chains);
  // The data area ends at the partition's end.
  EXPECT_EQ(205 + newData, newSects);
  const u32 moved = cut + 205 - 32;
  EXPECT_EQ(d.Query(newStart, newSects,
                    "[r['hotfix']['area'], r['hotfix']['data_size'], r['hotfix']['id'], r['mirror']['id'], "
                    "r['copies_agree'], r['redirected'], [e['vstart'] for e in r['entries']]]"),
            "[205, " + std::to_string(newData) + ", 4660, 4660, true, [], [" + std::to_string(20000 - moved) + ", " +
                std::to_string(40000 - moved) + "]]");
}

// A mirror pair (the primary on one disk, its member on another, both with
// room before them) grown at the front: the member follows, both sides hold
// the same table and area sizes, every pattern stays.
TEST(NwResizeStart, AMirrorMemberFollowsAGrowthAtTheFront) {
  TempDir dir;
  NwMirrorPair pair(dir, kImageBytes, kImageBytes, kGrowFrom, kGrowSects, NwTwoVolumes(160, 20000));
  ASSERT_TRUE(pair.ok);
  const std::string &a = pair.a, &b = pair.b;
  const std::string chains = pair.Side(a, 0x1111, kGrowFrom, kGrowSects, kNwChains);
  // Not a whole number of cylinders: the member takes the primary's size as it is.
  constexpr u32 newSects = 80004, newStart = kEnd - newSects;
  {
    NwEngine engine(dir, pair.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* primary = engine.At(kGrowFrom, 0);
    PART_INFO* member = engine.At(kGrowFrom, 1);
    ASSERT_TRUE(primary && member);
    ASSERT_EQ(primary->MemberFlags & 3, PIM_NW_MIRROR_2);
    ZKSTATUS rc = 0;
    auto l = NwLimits(primary, &rc);
    ASSERT_EQ(rc, ZK_OK);
    l->KeepEnd();
    l->SetSize(newSects, 0);
    ASSERT_EQ(l->LastStatus(), ZK_OK);
    ASSERT_EQ(l->NewStart(), newStart);
    ASSERT_EQ(enResize(primary, l.get(), 0), ZK_OK);
    EXPECT_EQ(u32{primary->StartSect}, newStart);
    EXPECT_EQ(u32{member->StartSect}, newStart);
    EXPECT_EQ(u32{member->NumSects}, newSects);
  }
  for (const auto& [image, id] : {std::pair{a, 0x1111}, std::pair{b, 0x2222}}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(NwEntry(image), std::to_string(newStart) + "," + std::to_string(newSects));
    EXPECT_EQ(pair.Side(image, id, newStart, newSects, kNwIntact), "true");
    EXPECT_EQ(pair.Side(image, id, newStart, newSects, kNwChains), chains);
  }
  const std::string q = "[r['volumes'], r['hotfix']['area'], r['hotfix']['data_size'], r['mirror']['list']]";
  EXPECT_EQ(NwQuery(a, newStart, newSects, q), NwQuery(b, newStart, newSects, q));
  NwExpectMirrorChecksClean(dir, pair.disks(), newStart);
}
