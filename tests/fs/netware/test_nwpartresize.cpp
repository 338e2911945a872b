// The partition-level resize of NetWare partitions through the engine (its
// NetWare option set): the limits and the segment plan, the resize at the end
// and at the start with and without a redirection area, the refusals before
// any write, and cuts; checked with nwgen.py's reader and sfdisk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Cancel.h"
#include "nw_Gen.h"
#include "nw_Resize.h"
#include "partops/Resize.h"
#include "platform/Faults.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

// Whole cylinders of the 255 x 63 grid the host layer gives the images, so that
// the limits' rounding lands where a user's would.
constexpr u32 kCyl = 16065;
constexpr u32 kStart = kCyl;
constexpr u32 kSects = 5 * kCyl;
// Cylinder 0 lies before the partition, cylinders 1 to 5 are in it and two stay free behind it.
// That is why it can grow in place to 7 cylinders and no further.
constexpr u64 kImageBytes = 8ull * kCyl * 512;

// One partition of five cylinders at the first, with an area of `area`
// sectors or the header.
struct Disk : NwResizeDisk {
  Disk(const TempDir& dir, u32 area, const std::string& vols)
      : NwResizeDisk(dir, kImageBytes, kStart, kSects, area, vols) {}
};

}  // namespace

// The limits are checked before any size is asked for, once with a 2048-sector area and once with
// the header alone. The expected figures come from the image's reader and from sums done here, not
// from the limits themselves.
TEST(NwPartResize, LimitsFollowTheSegmentsAndTheArea) {
  for (u32 area : {2048u, 0u}) {
    SCOPED_TRACE("area " + std::to_string(area));
    TempDir dir;
    Disk d(dir, area, NwTwoVolumes());
    ASSERT_TRUE(d.ok);
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
    // Segment starts count from the data start. It lies right behind the area, or behind 32
    // sectors where there is none.
    const u32 dataStart = area ? area : 32;
    // Without an area the data runs to the partition's end, 80325 - 32 = 80293 sectors; with one,
    // the size comes from what the image records.
    const u32 dataSize = area ? std::stoul(d.Query(kStart, kSects, "r['hotfix']['data_size']")) : kSects - 32;
    EXPECT_EQ(l->currentAreaSize, area);
    // The limits keep the data size in whole 8-sector blocks: 80293 sectors give 80288.
    EXPECT_EQ(l->currentDataSize, dataSize & ~7u);
    EXPECT_EQ(l->newDataSize, l->currentDataSize);
    // The tail is taken from the unrounded data size, so without an area it is 0 and not the 5
    // sectors the rounding drops.
    EXPECT_EQ(l->tail, kSects - dataStart - dataSize);
    // This end counts from the partition's start, not from the data start: 2048 + 36000 = 38048
    // with the area, 36032 without.
    EXPECT_EQ(l->segmentsEnd, dataStart + 20000 + 16000);
    EXPECT_EQ(l->CurrentSize(), kSects);
    // The minimum: the system sectors and each segment's minimum, on the grid.
    u32 minimum = dataStart + 160;
    for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
      u32 m = 0;
      ASSERT_EQ(s->GetMinimumSize(&m), ZK_OK);
      minimum += m;
    }
    // Rounded up, since rounding down would cut below what the segments need: a need of 16066
    // sectors, one over a cylinder, gives 32130.
    EXPECT_EQ(l->Minimum(), (minimum + kCyl - 1) / kCyl * kCyl);
    EXPECT_EQ(l->Maximum(), u32{pi->MaxSize});
    EXPECT_EQ(u32{pi->MaxSize}, 7 * kCyl);
    // Limits nobody has changed must already pass their own validation, or a refusal in a later
    // test would prove nothing.
    EXPECT_EQ(l->Validate(nullptr), ZK_OK);
  }
}

// Each case plans through the limits, checks the plan, runs it, and then compares the disk with
// the plan. An error in the figures therefore shows apart from an error in carrying them out.
TEST(NwPartResize, EnResizeAtTheEndKeepsEveryFile) {
  struct Case {
    const char* name;
    u32 area;
    u32 cylinders;
    u32 newArea;
  } cases[] = {
      // 2048 sectors of area want 1288 at four cylinders: the 760 given up are
      // not whole 32-sector blocks of SYS, so 1312 stay (the data start moves by
      // 23 blocks).
      {"shrink with an area cut by a remainder", 2048, 4, 1312},
      {"grow with an area", 2048, 6, 2048},
      {"shrink without an area", 0, 4, 0},
      {"grow without an area", 0, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Disk d(dir, c.area, NwTwoVolumes());
    ASSERT_TRUE(d.ok);
    // The file chains are read before the engine opens the image, as the reference for the
    // comparison after the resize.
    const std::string files = d.Volumes(kStart, kSects, kNwChains);
    const u32 newSects = c.cylinders * kCyl;
    u32 newData = 0;
    {
      // The block ends the engine before the image is read again from outside.
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
      l->KeepStart();
      l->SetSize(newSects, 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      EXPECT_EQ(l->NewSize(), newSects);
      EXPECT_EQ(l->newAreaSize, c.newArea);
      const u32 used = c.newArea ? c.newArea : 32;
      newData = l->newDataSize;
      // Data sizes go down to whole 8-sector blocks. Four cylinders are 64260 sectors: less 1312
      // that is 62948, so 62944; less the 32 header sectors it is 64228, so 64224.
      EXPECT_EQ(newData, (newSects - used) / 8 * 8);
      // The free room after the segments takes the cut: no segment moves.
      for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
      ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
      EXPECT_EQ(u32{pi->NumSects}, newSects);
      // The engine's own record of the data start must follow the area too, as later reads through
      // this PART_INFO depend on it.
      EXPECT_EQ(u32{pi->NetWareDataOffset}, c.area ? c.newArea : 32);
    }
    NwExpectResized(dir, d, kStart, newSects, files);
    if (c.area) {
      EXPECT_EQ(d.Query(kStart, newSects, "[r['hotfix']['area'], r['hotfix']['data_size'], r['copies_agree']]"),
                Cat({"[", std::to_string(c.newArea), ", ", std::to_string(newData), ", true]"}));
    } else {
      // With no area there is no hotfix record to compare, so the partition size stored in the
      // header is checked instead.
      EXPECT_EQ(d.Query(kStart, newSects, "r['header_size']"), std::to_string(newSects));
    }
    // The segments stay where they were on the disk.
    const u32 shift = c.area - c.newArea;
    EXPECT_EQ(d.Query(kStart, newSects, "[e['vstart'] for e in r['entries']]"),
              Cat({"[", std::to_string(160 + shift), ", ", std::to_string(20000 + shift), "]"}));
  }
}

namespace {

// The result is compared as a plain string, so a call before a resize and one after it must differ
// only in the start and size passed in.
std::string FileChains(const Disk& d, u32 start, u32 sects) {
  return d.Volumes(start, sects, kNwChains);
}

}  // namespace

// The size is read by a separate look at the image before the engine opens and after it has gone,
// so it has to come from the disk and not from the engine's memory.
TEST(NwPartResize, ANewSizeShowsInALaterZkaccessRun) {
  TempDir dir;
  Disk d(dir, 2048, NwTwoVolumes());
  ASSERT_TRUE(d.ok);
  // Five cylinders are 80325 sectors, or 39.2 MiB, shown as 39. The spaces around the number keep
  // it from matching digits inside a longer one.
  EXPECT_NE(NwPartitionInfoLine(dir, d.image).find(" 39 "), std::string::npos) << NwPartitionInfoLine(dir, d.image);
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
    l->SetSize(4 * kCyl, 1);
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
  }
  // 4 cylinders: 31 MiB.
  const std::string info = NwPartitionInfoLine(dir, d.image);
  EXPECT_NE(info.find(" 31 "), std::string::npos) << info;
  EXPECT_EQ(info.find(" 39 "), std::string::npos) << info;
}

TEST(NwPartResize, GapsAsLargeAsTheCutMoveSegmentsOnly) {
  TempDir dir;
  // DATA lies far up; the room between the segments takes the whole cut.
  const std::string vols =
      "[{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0,160,16000]],\"files\":[{\"name\":\"A\",\"blocks\":20}]},"
      "{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0,70000,8000]],"
      "\"files\":[{\"name\":\"X\",\"blocks\":40},{\"name\":\"Y\",\"blocks\":3}]}]";
  Disk d(dir, 0, vols);
  ASSERT_TRUE(d.ok);
  // Taken with the old start and size; the same query after the resize has to give the same text
  // although DATA then lies elsewhere.
  const std::string files = FileChains(d, kStart, kSects);
  const u32 newSects = 4 * kCyl;
  u32 newStart = 0;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
    // Four cylinders leave 64224 sectors of data, but DATA ends at 70000 + 8000 = 78000. It has to
    // move, and the gap between 16160 and 70000 is large enough to take it whole.
    l->SetSize(newSects, 1);
    ASSERT_EQ(l->LastStatus(), ZK_OK);
    // The list runs in the order of the segments' places, SYS at 160 before DATA at 70000; the
    // checks below rely on that.
    VOLUME_SEGMENT* sys = pi->NetWareVolumes;
    ASSERT_TRUE(sys && sys->nextInPartition);
    VOLUME_SEGMENT* data = sys->nextInPartition;
    // No record for a slot means that the plan leaves its segment alone.
    EXPECT_EQ(l->GetSegmentRecord(sys->slot), nullptr);
    SEGMENT_RESIZE_RECORD* r = l->GetSegmentRecord(data->slot);
    ASSERT_TRUE(r);
    // Whole, into the room after SYS, clear of its old place.
    EXPECT_EQ(r->newLength, r->currentLength);
    EXPECT_EQ(r->mode, NW_RESIZE_RELOCATE);
    // The earliest free sector is the one after SYS, 160 + 16000 = 16160.
    EXPECT_GE(r->newStart, 160u + 16000u);
    EXPECT_LE(r->newStart + r->newLength, l->newDataSize);
    // Segment starts are kept on 8-sector block bounds.
    EXPECT_EQ(r->newStart % 8, 0u);
    // Whatever other records the plan holds, none may shorten its segment: room was there without
    // cutting any.
    for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k)
      if (SEGMENT_RESIZE_RECORD* any = l->GetSegmentRecord(k)) {
        EXPECT_GE(any->newLength, any->currentLength);
      }
    // Kept outside the block because the record goes away with the limits, while the table on disk
    // is compared with it afterwards.
    newStart = r->newStart;
    EXPECT_EQ(l->Validate(nullptr), ZK_OK);
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
  }
  NwExpectResized(dir, d, kStart, newSects, files);
  EXPECT_EQ(d.Query(kStart, newSects, "[e['vstart'] for e in r['entries']]"),
            "[160, " + std::to_string(newStart) + "]");
}

// PlanSegmentResize is called directly here, without SetSize, to see what it does with a data size
// that cannot be met: it must raise newDataSize to fit its plan instead of leaving the impossible
// figure.
TEST(NwPartResize, APlanEndingPastTheAskedDataSizeMakesTheDataSize) {
  TempDir dir;
  Disk d(dir, 2048, NwTwoVolumes());
  ASSERT_TRUE(d.ok);
  NwEngine engine(dir, d.image);
  PART_INFO* pi = nullptr;
  std::unique_ptr<NETWARE_LIMITS> l;
  ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  // Far below what the segments' minimums allow: the plan cuts every segment
  // to its minimum and reports where it ends.
  l->newDataSize = 1000;
  ASSERT_EQ(fs->PlanSegmentResize(l.get(), 0), ZK_OK);
  // 64-bit sums, so that adding 32-bit starts and lengths cannot wrap and make a bad plan look
  // good.
  u64 lastEnd = 0, minimums = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
    u32 m = 0;
    ASSERT_EQ(s->GetMinimumSize(&m), ZK_OK);
    minimums += m;
    SEGMENT_RESIZE_RECORD* r = l->GetSegmentRecord(s->slot);
    ASSERT_TRUE(r);
    EXPECT_GE(r->newLength, m);
    // With so little room asked for, no segment may keep its full length, though none may go below
    // its minimum.
    EXPECT_LT(r->newLength, s->GetLength());
    lastEnd = std::max<u64>(lastEnd, u64{r->newStart} + r->newLength);
  }
  EXPECT_GT(l->newDataSize, 1000u);
  EXPECT_EQ(l->newDataSize % 8, 0u);
  EXPECT_GE(l->newDataSize, lastEnd);
  // The data size is the last segment's end rounded up to a whole block and no more: an end of
  // 20003 would give 20008.
  EXPECT_LT(l->newDataSize, lastEnd + 8);
  // The first 160 sectors of the data area lie before the segments, so the plan cannot end earlier
  // than these plus the minimums.
  EXPECT_GE(lastEnd, 160 + minimums);
  // A data size the partition does not hold is refused before any write.
  const std::string before = Sha256(d.image);
  // As large as the whole partition, the data area would leave no sector for the redirection area
  // before it.
  l->newDataSize = l->NewSize();
  EXPECT_EQ(fs->Resize(l.get(), 0, nullptr), ZK_BAD_LIMITS);
  CloseNetWareFs(&fs);
  EXPECT_EQ(Sha256(d.image), before);
}

// Each case starts from a good plan for four cylinders and changes one thing in it, so the status
// names that change. The image must then be the same byte for byte.
TEST(NwPartResize, BadLimitsAndRecordsAreRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    std::string vols;
    // Shapes the limits after SetSize; returns the call's status.
    std::function<ZKSTATUS(PART_INFO*, NETWARE_LIMITS*)> run;
    ZKSTATUS expected;
  } cases[] = {
      {"a data area larger than the partition", NwTwoVolumes(),
       [](PART_INFO* pi, NETWARE_LIMITS* l) {
         l->newDataSize = l->NewSize();
         return enResize(pi, l, 0);
       },
       ZK_BAD_LIMITS},
      {"a record starting inside the segment before it", NwTwoVolumes(),
       [](PART_INFO* pi, NETWARE_LIMITS* l) {
         // SetSize leaves both segments without records here, as the free room takes the cut, so
         // the case puts in one of its own.
         VOLUME_SEGMENT* data = pi->NetWareVolumes->nextInPartition;
         auto* r = new SEGMENT_RESIZE_RECORD(data, NW_RESIZE_KEEP_START);
         r->newStart = 8000;
         // The record is handed over to the limits; the case does not delete it.
         l->SetSegmentRecord(data->slot, r);
         return enResize(pi, l, 0);
       },
       ZK_BAD_SEGMENT_LIMITS},
      {"a record ending past the new data area", NwTwoVolumes(),
       [](PART_INFO* pi, NETWARE_LIMITS* l) {
         VOLUME_SEGMENT* data = pi->NetWareVolumes->nextInPartition;
         auto* r = new SEGMENT_RESIZE_RECORD(data, NW_RESIZE_KEEP_START);
         // Start plus length comes to newDataSize + 8, one block past the end of the data area.
         r->newLength = l->newDataSize - r->newStart + 8;
         l->SetSegmentRecord(data->slot, r);
         return enResize(pi, l, 0);
       },
       ZK_BAD_SEGMENT_LIMITS},
      {"a segment resize of an empty slot", NwTwoVolumes(),
       [](PART_INFO* pi, NETWARE_LIMITS* l) { return enNetWareResizeSegment(pi, l, 0, 5); },
       ZK_SEGMENT_NOT_FOUND},
      {"a segment resize without a record", NwTwoVolumes(),
       [](PART_INFO* pi, NETWARE_LIMITS* l) { return enNetWareResizeSegment(pi, l, 0, 1); },
       ZK_SEGMENT_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Disk d(dir, 2048, c.vols);
    ASSERT_TRUE(d.ok);
    const std::string before = Sha256(d.image);
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
      // The cases above follow nextInPartition without testing it, so two segments must be there
      // first.
      ASSERT_TRUE(pi->NetWareVolumes && pi->NetWareVolumes->nextInPartition);
      l->SetSize(4 * kCyl, 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      EXPECT_EQ(c.run(pi, l.get()), c.expected);
      // A refusal must also leave the size in the engine's memory as it was.
      EXPECT_EQ(u32{pi->NumSects}, kSects);
    }
    EXPECT_EQ(Sha256(d.image), before);
  }
}

// SYS holds sectors 160 to 16159 of the data area and DATA's entry is made to start at 12000, so
// the two share more than 4000 sectors. A resize that moved either one would write over the other.
TEST(NwPartResize, OverlappingSegmentsFailThePreCheck) {
  TempDir dir;
  // DATA's entry claims sectors SYS holds.
  Disk d(dir, 2048,
         "[{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0,160,16000]],\"files\":[{\"name\":\"A\",\"blocks\":20}]},"
         "{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0,30000,8000]],\"files\":[{\"name\":\"X\",\"blocks\":4}],"
         "\"entry\":{\"vstart\":12000}}]");
  ASSERT_TRUE(d.ok);
  const std::string before = Sha256(d.image);
  {
    NwEngine engine(dir, d.image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_TRUE(pi);
    ZKSTATUS rc = 0;
    PARTITION_LIMITS* base = nullptr;
    rc = enGetResizeLimits(pi, &base, 0);
    // Takes over whatever the call returned, so the limits are freed on each way out; a null
    // pointer does no harm here.
    std::unique_ptr<PARTITION_LIMITS> owned(base);
    // The overlap may be found while the limits are made or only by the resize. Both are accepted
    // as long as the status is the same, so the resize is tried only when limits came back.
    if (rc == ZK_OK) {
      ASSERT_TRUE(dynamic_cast<NETWARE_LIMITS*>(base));
      base->SetSize(4 * kCyl, 1);
      rc = enResize(pi, base, 0);
    }
    EXPECT_EQ(rc, ZK_BAD_SEGMENT_START);
    EXPECT_EQ(u32{pi->NumSects}, kSects);
  }
  EXPECT_EQ(Sha256(d.image), before);
}

// Shrinks that give up free room and part of the area, at the end and at the
// start, cut after every number of writes: each cut fails, and the partition the
// table then shows holds every file, with its area and its volume table.
TEST(NwPartResize, CutShrinksKeepEveryPattern) {
  struct Case {
    const char* name;
    u32 sysStart, dataStart;
    bool atStart;
    u32 newSects;
  } cases[] = {
      {"at the end", 160, 20000, false, 4 * kCyl},
      {"at the start", 20000, 40000, true, 64256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // For the cut at the start the segments lie at 20000 and 40000, which leaves the front free.
    // The cut takes 80325 - 64256 = 16069 sectors and SYS begins at 2048 + 20000 = 22048, beyond
    // it.
    Disk clean(dir, 2048, NwTwoVolumes(c.sysStart, c.dataStart));
    ASSERT_TRUE(clean.ok);
    const std::string files = FileChains(clean, kStart, kSects);
    // Each run works on a new copy of this image, so that what one cut left behind cannot help or
    // harm the next.
    const std::string pristine = dir.File("pristine.img");
    ASSERT_EQ(RunOk("cp --sparse=always " + Quote(clean.image) + " " + Quote(pristine)).status, 0);
    // A resize at the start keeps the end: 16065 + 80325 - 64256 = 32134.
    const u32 newStart = c.atStart ? kStart + kSects - c.newSects : kStart;
    // One resize of a fresh copy: its status and the writes the disk took.
    auto resize = [&](const std::string& faults, ZKSTATUS* rc, u64* writes) {
      ASSERT_EQ(RunOk("cp --sparse=always " + Quote(pristine) + " " + Quote(clean.image)).status, 0);
      NwEngine engine(dir, clean.image, faults);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
      if (c.atStart) l->KeepEnd();
      // The second argument goes with the side that moves: 0 after KeepEnd, 1 when the start
      // stays.
      l->SetSize(c.newSects, c.atStart ? 0 : 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      *rc = enResize(pi, l.get(), 0);
      *writes = platform::WritesDone(0);
    };
    // The writes of an uncut run (a budget no run reaches) give the cuts to try.
    ZKSTATUS rc = 1;
    u64 total = 0;
    // A fatal check inside the lambda leaves only the lambda. Without this wrapper the test would
    // go on with a count that was never set.
    ASSERT_NO_FATAL_FAILURE(resize("writes@0:1000000000", &rc, &total));
    ASSERT_EQ(rc, ZK_OK);
    // A bound on the writes keeps the sweep short and catches a resize that begins to write far
    // more than such a plan needs.
    ASSERT_LT(total, 400u);
    bool done = false;
    for (const u64 n : SweepPoints(0, total, {}, 20)) {
      SCOPED_TRACE("writes " + std::to_string(n));
      // Set to a failure first, so that a run that never reaches enResize does not count as a
      // success.
      rc = 1;
      u64 writes = 0;
      ASSERT_NO_FATAL_FAILURE(resize("writes@0:" + std::to_string(n), &rc, &writes));
      // After the loop this holds the result of the last point, so the check below the loop asks
      // that the sweep ended with an uncut, successful run.
      done = rc == ZK_OK;
      // Success comes only with every write the uncut run made.
      EXPECT_EQ(done, n == total) << rc;
      EXPECT_LE(writes, n);
      const std::string entry = NwEntry(clean.image);
      const u32 start = std::stoul(entry), sects = std::stoul(entry.substr(entry.find(',') + 1));
      // The table may show the old place or the new one and nothing in between, such as a new size
      // with the old start.
      ASSERT_TRUE((start == kStart && sects == kSects) || (start == newStart && sects == c.newSects)) << entry;
      EXPECT_EQ(clean.Volumes(start, sects, kNwIntact), "true");
      EXPECT_EQ(FileChains(clean, start, sects), files);
      // The header's data area lies inside the partition the table shows.
      const std::string sizes = clean.Query(start, sects, "[r['hotfix']['area'], r['hotfix']['data_size']]");
      // The query gives text like "[1312, 62944]". Reading starts after the bracket and after the
      // comma, and stoul stops at the first character that is not a digit.
      const u32 area = std::stoul(sizes.substr(1)), data = std::stoul(sizes.substr(sizes.find(',') + 1));
      EXPECT_LE(u64{area} + data, sects) << sizes;
      if (done) {
        EXPECT_EQ(sects, c.newSects);
      }
    }
    EXPECT_TRUE(done);
  }
}

namespace {

// A mirror pair of the partition at kStart (the member's disk `memberImageBytes`).
struct MirrorPair : NwMirrorPair {
  MirrorPair(const TempDir& dir, u64 memberImageBytes)
      : NwMirrorPair(dir, kImageBytes, memberImageBytes, kStart, kSects, NwTwoVolumes()) {}
};

}  // namespace

// Only the primary is passed to enResize; the partition on the second disk has to be changed by
// the same call.
TEST(NwPartResize, AMirrorMemberFollowsThePrimary) {
  TempDir dir;
  MirrorPair pair(dir, kImageBytes);
  ASSERT_TRUE(pair.ok);
  const std::string files = pair.Side(pair.a, 0x1111, kStart, kSects, kNwChains);
  const u32 newSects = 4 * kCyl;
  {
    NwEngine engine(dir, pair.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* primary = engine.At(kStart, 0);
    PART_INFO* member = engine.At(kStart, 1);
    ASSERT_TRUE(primary && member);
    // These checks settle which side is which before the resize, as the rest of the test depends
    // on the partition on disk 0 being the one that leads.
    ASSERT_EQ(primary->MemberFlags & 3, PIM_NW_MIRROR_2);
    ASSERT_EQ(member->MemberFlags & 3, PIM_NW_MIRROR_1);
    ZKSTATUS rc = 0;
    auto l = NwLimits(primary, &rc);
    ASSERT_EQ(rc, ZK_OK);
    l->SetSize(newSects, 1);
    ASSERT_EQ(l->LastStatus(), ZK_OK);
    ASSERT_EQ(enResize(primary, l.get(), 0), ZK_OK);
    EXPECT_EQ(u32{primary->NumSects}, newSects);
    EXPECT_EQ(u32{member->NumSects}, newSects);
  }
  for (const auto& [image, id] : {std::pair{pair.a, 0x1111}, std::pair{pair.b, 0x2222}}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(NwEntry(image), std::to_string(kStart) + "," + std::to_string(newSects));
    EXPECT_EQ(pair.Side(image, id, kStart, newSects, kNwIntact), "true");
    // Both sides are compared with the text taken from the first one, so this also shows that the
    // two hold the same files.
    EXPECT_EQ(pair.Side(image, id, kStart, newSects, kNwChains),
              files);
  }
  // Both sides hold the same table and the same area sizes.
  const std::string q = "[r['volumes'], r['hotfix']['area'], r['hotfix']['data_size']]";
  EXPECT_EQ(NwQuery(pair.a, kStart, newSects, q), NwQuery(pair.b, kStart, newSects, q));
  NwExpectMirrorChecksClean(dir, pair.disks(), kStart);
}

TEST(NwPartResize, AMirrorMemberLimitsThePrimary) {
  TempDir dir;
  // The member's disk ends a cylinder earlier: it can grow to 6 cylinders only.
  MirrorPair pair(dir, kImageBytes - u64{kCyl} * 512);
  ASSERT_TRUE(pair.ok);
  const std::string before = Sha256(pair.a) + Sha256(pair.b);
  {
    NwEngine engine(dir, pair.disks());
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* primary = engine.At(kStart, 0);
    PART_INFO* member = engine.At(kStart, 1);
    ASSERT_TRUE(primary && member);
    ASSERT_EQ(u32{primary->MaxSize}, 7 * kCyl);
    ASSERT_EQ(u32{member->MaxSize}, 6 * kCyl);
    ZKSTATUS rc = 0;
    auto l = NwLimits(primary, &rc);
    ASSERT_EQ(rc, ZK_OK);
    // The smaller of the two maxima counts: 7 cylinders for the primary, 6 for the member.
    EXPECT_EQ(l->Maximum(), 6 * kCyl);
    // A plan the member cannot take is refused before anything is written.
    l->SetMaximum(7 * kCyl);
    l->SetSize(7 * kCyl, 1);
    ASSERT_EQ(l->LastStatus(), ZK_OK);
    // The data area is set to fill the asked size in whole blocks, so the plan is sound for the
    // primary and fails only on the member's room.
    l->newDataSize = (l->NewSize() - l->newAreaSize) & ~7u;
    EXPECT_EQ(enResize(primary, l.get(), 0), ZK_NO_ROOM);
    EXPECT_EQ(u32{primary->NumSects}, kSects);
    EXPECT_EQ(u32{member->NumSects}, kSects);
  }
  EXPECT_EQ(Sha256(pair.a) + Sha256(pair.b), before);
}

TEST(NwPartResize, EnResizeAtTheStartWithoutAnArea) {
  TempDir dir;
  Disk d(dir, 0, NwTwoVolumes(20000, 40000));
  ASSERT_TRUE(d.ok);
  const std::string files = FileChains(d, kStart, kSects);
  // The cut is 80325 - 64256 = 16069 sectors, so the new start is 32134. The end, 96390, does not
  // change.
  const u32 newSects = 64256, end = kStart + kSects, newStart = end - newSects, cut = newStart - kStart;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kStart, newSects, &pi, &l));
    EXPECT_EQ(l->NewStart(), newStart);
    EXPECT_EQ(l->newAreaSize, 0u);
    for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
    EXPECT_EQ(u32{pi->StartSect}, newStart);
    EXPECT_EQ(u32{pi->NumSects}, newSects);
  }
  NwExpectResized(dir, d, newStart, newSects, files);
  // The 32 header sectors move along with the start, so each segment start falls by the full cut:
  // 20000 becomes 3931 and 40000 becomes 23931.
  EXPECT_EQ(d.Query(newStart, newSects, "[r['header_size'], [e['vstart'] for e in r['entries']]]"),
            "[" + std::to_string(newSects) + ", [" + std::to_string(20000 - cut) + ", " +
                std::to_string(40000 - cut) + "]]");
}

// A resize whose plan moves a segment, the user asking to cancel all along: while
// the new place is read-tested the cancel ends it with nothing written; without
// the test the first write comes before any poll and the resize completes.
TEST(NwPartResize, ACancelIsTakenOnlyBeforeTheFirstWrite) {
  // DATA ends at 78000, past the data area of four cylinders, so the plan has to move it and there
  // is a new place to read-test.
  const std::string vols =
      "[{\"name\":\"SYS\",\"shift\":5,\"segs\":[[0,160,16000]],\"files\":[{\"name\":\"A\",\"blocks\":20}]},"
      "{\"name\":\"DATA\",\"shift\":3,\"segs\":[[0,70000,8000]],"
      "\"files\":[{\"name\":\"X\",\"blocks\":40},{\"name\":\"Y\",\"blocks\":3}]}]";
  for (u32 flags : {RESIZE_FLAG_TEST_BAD, 0u}) {
    SCOPED_TRACE(flags);
    TempDir dir;
    Disk d(dir, 0, vols);
    ASSERT_TRUE(d.ok);
    const std::string before = Sha256(d.image);
    const std::string files = FileChains(d, kStart, kSects);
    ZKSTATUS rc = 0;
    {
      NwEngine engine(dir, d.image);
      PART_INFO* pi = nullptr;
      std::unique_ptr<NETWARE_LIMITS> l;
      ASSERT_NO_FATAL_FAILURE(NwOpenLimits(engine, kStart, &pi, &l));
      l->SetSize(4 * kCyl, 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      ASSERT_NE(g_EnginePreferences, nullptr);
      // Made only after the limits are planned, so the request to cancel meets the resize alone.
      NwAlwaysCancel cancel;
      rc = enResize(pi, l.get(), flags);
    }
    if (flags) {
      EXPECT_EQ(rc, ZK_CANCELED);
      EXPECT_EQ(Sha256(d.image), before);
    } else {
      EXPECT_EQ(rc, ZK_OK);
      NwExpectResized(dir, d, kStart, 4 * kCyl, files);
    }
  }
}

TEST(NwPartResize, EnResizeAtTheStartWithAnArea) {
  TempDir dir;
  Disk d(dir, 2048, NwTwoVolumes(20000, 40000));
  ASSERT_TRUE(d.ok);
  const std::string files = FileChains(d, kStart, kSects);
  const u32 newSects = 64256, newStart = kStart + kSects - newSects, cut = newStart - kStart;
  u32 newArea = 0, newData = 0;
  {
    NwEngine engine(dir, d.image);
    PART_INFO* pi = nullptr;
    std::unique_ptr<NETWARE_LIMITS> l;
    ASSERT_NO_FATAL_FAILURE(NwStartLimits(engine, kStart, newSects, &pi, &l));
    EXPECT_EQ(l->NewStart(), newStart);
    for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) EXPECT_EQ(l->GetSegmentRecord(k), nullptr) << k;
    // The area keeps its low bits: whole blocks of it go.
    newArea = l->newAreaSize & ~7u;
    newData = l->newDataSize;
    EXPECT_LT(newArea, 2048u);
    ASSERT_EQ(enResize(pi, l.get(), 0), ZK_OK);
    EXPECT_EQ(u32{pi->StartSect}, newStart);
    EXPECT_EQ(u32{pi->NumSects}, newSects);
  }
  NwExpectResized(dir, d, newStart, newSects, files);
  // The data start moves from kStart + 2048 to newStart + newArea, and the segment starts fall by
  // that distance. An area of 1288, say, gives 16069 + 1288 - 2048 = 15309, and 20000 becomes
  // 4691. Adding before subtracting keeps the unsigned sum from wrapping.
  const u32 moved = cut + newArea - 2048;
  // Both ids must come through unchanged while the area is rewritten at the new start.
  EXPECT_EQ(d.Query(newStart, newSects,
                    "[r['hotfix']['area'], r['hotfix']['data_size'], r['hotfix']['id'], r['mirror']['id'], "
                    "r['copies_agree'], [e['vstart'] for e in r['entries']]]"),
            "[" + std::to_string(newArea) + ", " + std::to_string(newData) + ", 4660, 4660, true, [" +
                std::to_string(20000 - moved) + ", " + std::to_string(40000 - moved) + "]]");
}

TEST(NwPartResize, TheSizeOnlyFormAndTheSegmentFigures) {
  TempDir dir;
  Disk d(dir, 2048, NwTwoVolumes());
  ASSERT_TRUE(d.ok);
  const std::string files = FileChains(d, kStart, kSects);
  const std::string before = Sha256(d.image);
  {
    NwEngine engine(dir, d.image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_TRUE(pi);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
    EXPECT_EQ(fs->HighestSegmentEnd(), 2048u + 20000 + 16000);
    // The shift changes the starts held in memory: 160 becomes 152 and the highest end 38048
    // becomes 38040.
    fs->ShiftSegmentStarts(-8);
    EXPECT_EQ(pi->NetWareVolumes->StartSector(), 152u);
    EXPECT_EQ(fs->HighestSegmentEnd(), 2048u + 20000 + 16000 - 8);
    // Undone before the resize below, which works on these same segments.
    fs->ShiftSegmentStarts(8);
    EXPECT_EQ(pi->NetWareVolumes->StartSector(), 160u);
    // The size-only form takes no further arguments.
    int context = 0;
    // With either pointer set, the call returns 1 and the image stays as it was.
    EXPECT_EQ(fs->Resize(kSects, 4 * kCyl, &context, nullptr), 1u);
    EXPECT_EQ(fs->Resize(kSects, 4 * kCyl, nullptr, &context), 1u);
    EXPECT_EQ(Sha256(d.image), before);
    EXPECT_EQ(fs->Resize(kSects, 4 * kCyl, nullptr, nullptr), ZK_OK);
    EXPECT_EQ(u32{pi->NumSects}, 4 * kCyl);
    CloseNetWareFs(&fs);
  }
  NwExpectResized(dir, d, kStart, 4 * kCyl, files);
}

TEST(NwPartResize, FormatWritesFreshAreasAndTheGivenTable) {
  TempDir dir;
  Disk d(dir, 0, NwTwoVolumes());
  ASSERT_TRUE(d.ok);
  NwEngine engine(dir, d.image);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_TRUE(pi);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  // A table naming one segment of a volume "NEW".
  u8 entry[NW_ENTRY_BYTES] = {};
  // One table entry built by hand: the name's length and its characters first, then the start and
  // the size of the segment as 32-bit values.
  entry[0] = 3;
  std::memcpy(entry + 1, "NEW", 3);
  entry[20] = 3;
  entry[21] = 1;
  NwPut32(entry + 24, 160);
  NwPut32(entry + 28, 800);
  VOLUME_SEGMENT one(nullptr, entry, 0);
  u8 table[512];
  ASSERT_EQ(BuildVolumeTableSector(&one, table), 1u);
  u32 area = 0;
  ASSERT_EQ(fs->Format(0, 8, &area, table), ZK_OK);
  // With 0 as the first argument the area gets its default size. 80325 sectors hold 10040 whole
  // blocks; the function gives the blocks for that many, and 8 sectors each make the length.
  EXPECT_EQ(area, DefaultRedirectionBlocks(kSects / 8) * 8);
  EXPECT_EQ(fs->DataStart(), area);
  // The two volumes the disk had before must be gone from the table, with only NEW in it.
  EXPECT_EQ(d.Query(kStart, kSects, "[r['hotfix']['area'], r['data_start'], r['volumes']]"),
            "[" + std::to_string(area) + ", " + std::to_string(area) + ", [[\"NEW\", 0, 0, 160, 800]]]");
  CloseNetWareFs(&fs);
}

// A mirror pair shrunk to the limits' minimum, at the end and at the start:
// both segments move, the member after the primary, and neither side's tables
// land on the other's data.
TEST(NwPartResize, AMirrorPairFollowsAShrinkToTheMinimum) {
  for (const bool atStart : {false, true}) {
    SCOPED_TRACE(atStart ? "at the start" : "at the end");
    TempDir dir;
    MirrorPair pair(dir, kImageBytes);
    ASSERT_TRUE(pair.ok);
    // Read from one side before the resize and compared with both sides afterwards.
    const std::string files = pair.Side(pair.a, 0x1111, kStart, kSects, kNwPatterns);
    u32 newSects = 0, newStart = 0;
    {
      NwEngine engine(dir, pair.disks());
      ASSERT_EQ(engine.started(), ZK_OK);
      PART_INFO* primary = engine.At(kStart, 0);
      PART_INFO* member = engine.At(kStart, 1);
      ASSERT_TRUE(primary && member);
      ZKSTATUS rc = 0;
      auto l = NwLimits(primary, &rc);
      ASSERT_EQ(rc, ZK_OK);
      if (atStart)
        l->KeepEnd();
      else
        l->KeepStart();
      l->SetSize(l->GetMin(), atStart ? 0 : 1);
      ASSERT_EQ(l->LastStatus(), ZK_OK);
      // At the minimum there is no free room left to take the cut, so both segments need a record.
      // Without that the test would not exercise any move.
      for (u32 k = 0; k < 2; ++k) ASSERT_TRUE(l->GetSegmentRecord(k)) << k;
      // The size is taken from the limits after SetSize, as the checks on disk need the size
      // really planned.
      newSects = l->NewSize();
      newStart = atStart ? kStart + kSects - newSects : kStart;
      ASSERT_EQ(enResize(primary, l.get(), 0), ZK_OK);
      EXPECT_EQ(u32{member->NumSects}, newSects);
    }
    for (const auto& [image, id] : {std::pair{pair.a, 0x1111}, std::pair{pair.b, 0x2222}}) {
      SCOPED_TRACE(image);
      EXPECT_EQ(NwEntry(image), std::to_string(newStart) + "," + std::to_string(newSects));
      EXPECT_EQ(pair.Side(image, id, newStart, newSects, kNwHealthy), "true");
      EXPECT_EQ(pair.Side(image, id, newStart, newSects, kNwPatterns), files);
    }
    const std::string q = "[r['volumes'], r['hotfix']['area'], r['hotfix']['data_size']]";
    EXPECT_EQ(NwQuery(pair.a, newStart, newSects, q), NwQuery(pair.b, newStart, newSects, q));
    NwExpectMirrorChecksClean(dir, pair.disks(), newStart);
  }
}
