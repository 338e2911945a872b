// A segment's resize record: the size rounded to whole blocks and clamped, the
// start kept block-aligned, and the bounds a segment gives the record on its
// partition, checked against nwgen.py's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "nw_Gen.h"

using namespace zktest;

namespace {

// A free-standing segment entry: shift, start sector, length.
struct Entry {
  // The entry is zero-filled first, so a byte the constructor does not set reads as 0. The shift
  // sits at offset 20, the start at 24 and the length at 28, the last two as 32-bit values in
  // sectors.
  u8 bytes[NW_ENTRY_BYTES] = {};
  Entry(u32 shift, u32 start, u32 length) {
    bytes[0] = 3;
    std::memcpy(bytes + 1, "SYS", 3);
    bytes[20] = static_cast<u8>(shift);
    bytes[21] = 1;
    NwPut32(bytes + 24, start);
    NwPut32(bytes + 28, length);
  }
};

}  // namespace

// A fresh record allows no change at all: minimum and maximum both equal the segment's length,
// lowest and highest start both equal its start. Bounds must be widened before a new size or start
// can take effect.
TEST(NwSegmentRecord, ConstructorAndResetTakeTheSegmentsOwnFigures) {
  Entry e(3, 203, 2400);
  VOLUME_SEGMENT s(nullptr, e.bytes, 0);
  SEGMENT_RESIZE_RECORD r(&s, NW_RESIZE_KEEP_END);
  EXPECT_EQ(r.segment, &s);
  EXPECT_EQ(r.mode, NW_RESIZE_KEEP_END);
  for (u32 v : {r.currentLength, r.newLength, r.minimumSize, r.maximumSize}) EXPECT_EQ(v, 2400u);
  for (u32 v : {r.currentStart, r.newStart, r.lowestStart, r.highestStart}) EXPECT_EQ(v, 203u);
  // The bounds are opened up so that 4000 lies between minimum and maximum. Left at 2400 and 2400,
  // SetNewSize would clamp back to 2400 and the length checks after Reset would prove nothing.
  r.minimumSize = 1;
  r.maximumSize = 9000;
  r.lowestStart = 10;
  r.highestStart = 900;
  r.SetNewSize(4000);
  r.SetNewStart(500, 0);
  // Reset goes back to the segment's own start and length for the plan and the bounds alike, but
  // leaves the mode as it was.
  r.Reset();
  for (u32 v : {r.currentLength, r.newLength, r.minimumSize, r.maximumSize}) EXPECT_EQ(v, 2400u);
  for (u32 v : {r.currentStart, r.newStart, r.lowestStart, r.highestStart}) EXPECT_EQ(v, 203u);
  EXPECT_EQ(r.mode, NW_RESIZE_KEEP_END);
}

// The second constructor takes its plan from another record but its segment from the argument, so
// c must point to t and not to s. The two entries have the same start, length and shift, which
// keeps the plan meaningful for both.
TEST(NwSegmentRecord, CopyForAMirrorPartnerCarriesThePlan) {
  Entry e(4, 400, 3200), f(4, 400, 3200);
  VOLUME_SEGMENT s(nullptr, e.bytes, 2), t(nullptr, f.bytes, 2);
  SEGMENT_RESIZE_RECORD r(&s, NW_RESIZE_KEEP_START);
  r.lowestStart = 160;
  r.highestStart = 640;
  r.minimumSize = 800;
  r.maximumSize = 4800;
  // Blocks are 16 sectors here, so 1601 rounds to 1600 and a start of 401 falls back to 400. The
  // copy must hold these rounded values, not the ones asked for.
  r.SetNewSize(1601);
  r.SetNewStart(401, 0);
  // The mode is changed only after the size and start are set, so the copy has to take the
  // record's present mode rather than the one it was constructed with.
  r.mode = NW_RESIZE_RELOCATE;
  SEGMENT_RESIZE_RECORD c(&t, r);
  EXPECT_EQ(c.segment, &t);
  EXPECT_EQ(c.mode, r.mode);
  EXPECT_EQ(c.currentLength, r.currentLength);
  EXPECT_EQ(c.currentStart, r.currentStart);
  EXPECT_EQ(c.lowestStart, r.lowestStart);
  EXPECT_EQ(c.highestStart, r.highestStart);
  EXPECT_EQ(c.minimumSize, r.minimumSize);
  EXPECT_EQ(c.maximumSize, r.maximumSize);
  EXPECT_EQ(c.newLength, 1600u);
  EXPECT_EQ(c.newStart, 400u);
}

// Rounding comes first and clamping second, so a bound that is not a whole number of blocks is
// used as it stands: a request of 100 with minimum 803 gives 803. When the start may move with the
// size, the highest start shifts by the old length minus the new one: 500 + 2400 - 1000 = 1900.
// The last case asks for the largest 32-bit value, where adding half a block in 32 bits would wrap
// to a tiny size.
TEST(NwSegmentRecord, NewSizeIsRoundedToTheNearestBlockWithinTheBounds) {
  struct Case {
    const char* name;
    u32 shift, mode, minimum, maximum, highest, n;
    u32 length, newHighest;
  } cases[] = {
      {"below half a block rounds down", 3, NW_RESIZE_KEEP_END, 800, 4000, 500, 1003, 1000, 1900},
      {"half a block rounds up", 3, NW_RESIZE_KEEP_END, 800, 4000, 500, 1004, 1008, 1892},
      {"a whole block stays", 3, NW_RESIZE_KEEP_END, 800, 4000, 500, 1000, 1000, 1900},
      {"below the minimum takes the minimum", 3, NW_RESIZE_KEEP_END, 803, 4000, 500, 100, 803, 2097},
      {"above the maximum takes the maximum", 3, NW_RESIZE_KEEP_END, 800, 4004, 500, 9999, 4004, 0},
      {"rounding up past the maximum is clamped", 3, NW_RESIZE_KEEP_END, 800, 4005, 2000, 4005, 4005, 395},
      {"a large block rounds up", 7, NW_RESIZE_BOTH, 128, 4096, 500, 1000, 1024, 1876},
      {"a large block rounds down", 7, NW_RESIZE_BOTH, 128, 4096, 500, 1087, 1024, 1876},
      {"growing moves the highest start down", 3, NW_RESIZE_BOTH, 800, 8000, 3000, 4000, 4000, 1400},
      {"the start staying keeps the highest start", 3, NW_RESIZE_KEEP_START, 800, 8000, 3000, 1000, 1000, 3000},
      {"moved whole keeps the highest start", 3, NW_RESIZE_RELOCATE, 800, 8000, 3000, 1000, 1000, 3000},
      {"the highest start never goes below 0", 3, NW_RESIZE_KEEP_END, 800, 8000, 100, 4000, 4000, 0},
      {"the largest request", 3, NW_RESIZE_KEEP_END, 800, 0xFFFFFFF8u, 0, 0xFFFFFFFFu, 0xFFFFFFF8u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e(c.shift, 200, 2400);
    VOLUME_SEGMENT s(nullptr, e.bytes, 0);
    SEGMENT_RESIZE_RECORD r(&s, c.mode);
    r.minimumSize = c.minimum;
    r.maximumSize = c.maximum;
    // The highest start must be set before SetNewSize, because that call adjusts the value it
    // finds there. In the KEEP_START and RELOCATE cases it has to come back unchanged.
    r.highestStart = c.highest;
    r.SetNewSize(c.n);
    EXPECT_EQ(r.newLength, c.length);
    EXPECT_EQ(r.highestStart, c.newHighest);
    EXPECT_GE(r.newLength, c.minimum);
    EXPECT_LE(r.newLength, c.maximum);
    EXPECT_EQ(r.currentLength, 2400u);
  }
}

// The expected start equals the asked start less the shift, moved by whole blocks toward the
// current start 203, with the shift added back. For 500 and shift 5: 495 lies 292 past 203, 36
// whole blocks make 288, so 491 + 5 = 496. For 100 and no shift, 103 below holds 12 blocks, giving
// 203 - 96 = 107. Clamping comes last and may break the alignment, as with 300 and 400.
TEST(NwSegmentRecord, NewStartKeepsTheBlockAlignmentShiftedAndClamped) {
  struct Case {
    const char* name;
    u32 lowest, highest, s;
    s32 shift;
    u32 start;
    bool clamped;
  } cases[] = {
      {"above the start, moved down onto the alignment", 0, 5000, 500, 0, 499, false},
      {"below the start, moved up onto the alignment", 0, 5000, 100, 0, 107, false},
      {"already aligned", 0, 5000, 507, 0, 507, false},
      {"the current start itself", 0, 5000, 203, 0, 203, false},
      {"shifted by 5", 0, 5000, 500, 5, 496, false},
      {"shifted by -3", 0, 5000, 500, -3, 496, false},
      {"shifted by a whole block", 0, 5000, 500, 8, 499, false},
      {"shifted below the start", 0, 5000, 100, -5, 102, false},
      {"clamped to the lowest start", 300, 5000, 100, 0, 300, true},
      {"clamped to the highest start", 0, 400, 500, 0, 400, true},
      {"a start that would fall below 0", 0, 5000, 0, -210, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e(3, 203, 2400);
    VOLUME_SEGMENT s(nullptr, e.bytes, 0);
    SEGMENT_RESIZE_RECORD r(&s, NW_RESIZE_KEEP_END);
    r.lowestStart = c.lowest;
    r.highestStart = c.highest;
    // With s = 0 and shift -210 the sum is 203 - 210 = -7, which must end at 0 and not wrap to a
    // huge unsigned start.
    r.SetNewStart(c.s, c.shift);
    EXPECT_EQ(r.newStart, c.start);
    EXPECT_GE(r.newStart, c.lowest);
    EXPECT_LE(r.newStart, c.highest);
    if (!c.clamped) {
      // The new start lies where the old one does in its block, plus the shift,
      // and within one block of the asked start.
      const s64 d = static_cast<s64>(r.newStart) - 203 - c.shift;
      // The remainder is taken twice because % keeps the sign of a negative left operand, and d is
      // negative whenever the start moves down.
      EXPECT_EQ(((d % 8) + 8) % 8, 0);
      // Both values are unsigned, so the smaller is subtracted from the larger; the other order
      // would wrap and fail the check.
      EXPECT_LT(r.newStart > c.s ? r.newStart - c.s : c.s - r.newStart, 8u);
    }
  }
}

namespace {

constexpr u32 kStart = 2048;
constexpr u32 kSects = 12288;

// The start and length here are the ones the partition table is built with, so the generator and
// the engine look at the same sectors. An area of 0 also adds the header field.
std::string Parts(const std::string& image, u32 area) {
  return "[{\"image\":\"" + image + "\",\"start\":" + std::to_string(kStart) + ",\"sects\":" +
         std::to_string(kSects) + ",\"id\":4660,\"area\":" + std::to_string(area) +
         (area ? "" : ",\"header\":1") + "}]";
}

// Three volumes on one partition with gaps between their segments; block sizes
// 8, 32 and 16 sectors so that the gaps are not whole blocks of every segment.
std::string ThreeVolumes(const std::string& image, u32 area) {
  // The segments cover 200 to 2600, 3000 to 6200 and 7008 to 11008. The gap of 400 before MIDDLE
  // is 12.5 of its 32-sector blocks, and the 808 after it is 25 blocks and 8 sectors, so a limit
  // that forgets to round to blocks shows up.
  return "{\"parts\":" + Parts(image, area) +
         ",\"vols\":["
         "{\"name\":\"FIRST\",\"shift\":3,\"segs\":[[0,200,2400]],\"files\":[{\"name\":\"A\",\"blocks\":30}]},"
         "{\"name\":\"MIDDLE\",\"shift\":5,\"segs\":[[0,3000,3200]],\"files\":[{\"name\":\"B\",\"blocks\":12}]},"
         "{\"name\":\"LAST\",\"shift\":4,\"segs\":[[0,7008,4000]],\"files\":[{\"name\":\"C\",\"blocks\":40}]}]}";
}

// The expression must yield a plain number: std::stoul throws on other text, which fails the test.
u32 Num(const std::string& image, const std::string& expr) {
  return static_cast<u32>(std::stoul(NwQuery(image, kStart, kSects, expr)));
}

// The smallest value at or above low, and the largest at or below high, that
// lie where `start` lies in its block.
s64 AlignedUp(s64 low, s64 start, s64 spb) {
  // Stepping one sector at a time keeps the expected value independent of any rounding formula,
  // and it ends within one block. AlignedUp(2600, 3000, 32) gives 2616, which is 12 blocks below
  // 3000. Signed 64-bit values are needed since x - start is often negative.
  s64 x = low;
  while (((x - start) % spb + spb) % spb) ++x;
  return x;
}
s64 AlignedDown(s64 high, s64 start, s64 spb) {
  // The mirror of AlignedUp: AlignedDown(3808, 3000, 32) gives 3800, 25 blocks above 3000.
  s64 x = high;
  while (((x - start) % spb + spb) % spb) --x;
  return x;
}

}  // namespace

TEST(NwSegmentLimits, FirstMiddleAndLastSegmentsInEachMode) {
  // Both partition layouts are run because the end of the data area, which bounds the last
  // segment, is found differently: from the hotfix data with an area, from the partition size
  // without one.
  for (u32 area : {248u, 0u}) {
    SCOPED_TRACE("area " + std::to_string(area));
    TempDir dir;
    const std::string image = dir.File("a.img");
    ASSERT_TRUE(MakeImage(image, 8u << 20,
                          "label: dos\n" + std::to_string(kStart) + "," + std::to_string(kSects) + ",65\n"));
    ASSERT_TRUE(MarkPreferenceSector(image));
    ASSERT_TRUE(NwMakeVolumes(ThreeVolumes(image, area)));
    NwEngine engine(dir, image);
    ASSERT_EQ(engine.started(), ZK_OK);
    PART_INFO* pi = engine.At(kStart);
    ASSERT_TRUE(pi);
    NETWARE_FILESYSTEM* fs = nullptr;
    ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
    ASSERT_EQ(fs->DataStart(), Num(image, "r[\"data_start\"]"));
    const s64 dataSize = area ? Num(image, "r[\"hotfix\"][\"data_size\"]") : kSects - 32;
    ASSERT_EQ(fs->LogicalDataSize(), dataSize);

    // Each entry's start, length and shift, read once.
    std::vector<s64> table;
    {
      // The reply is a flat list, so each pass takes one separator, the opening bracket or a
      // comma, and then one number; the closing bracket ends the loop.
      std::stringstream in(NwQuery(image, kStart, kSects,
                                   "[x for e in r[\"entries\"] for x in (e[\"vstart\"], e[\"len\"], e[\"shift\"])]"));
      char c = 0;
      s64 v = 0;
      while (in >> c && c != ']' && in >> v) table.push_back(v);
    }
    ASSERT_EQ(table.size(), 9u);
    const u32 count = 3;
    VOLUME_SEGMENT* s = pi->NetWareVolumes;
    // The first segment has no neighbour below it, so its room begins at sector 160 rather than 0.
    s64 previousEnd = 160;
    // The segment list and the table advance together, so this relies on both being in order of
    // start sector.
    for (u32 k = 0; k < count; ++k, s = s->nextInPartition) {
      ASSERT_TRUE(s);
      const s64 start = table[3 * k], length = table[3 * k + 1];
      const s64 spb = s64{1} << table[3 * k + 2];
      // The room ends at the next entry's start, or at the end of the data for the last segment,
      // where there is no next entry to read.
      const s64 roomEnd = k + 1 < count ? table[3 * k + 3] : dataSize;
      // Only whole blocks of this segment's own size count as room. For MIDDLE that is 384 of the
      // 400 sectors before it and 800 of the 808 after, so with both ends free it may grow to 3200
      // + 384 + 800 = 4384.
      const s64 before = (start - previousEnd) / spb * spb;
      const s64 after = (roomEnd - start - length) / spb * spb;
      char name[16];
      s->GetName(name);
      const std::string vol = std::string("r[\"") + name + "\"]";
      // Free blocks times the block size, taken off the length, leaves the sectors in use; a
      // minimum below that would cut into data.
      const u32 usedSectors = static_cast<u32>(
          length - spb * std::stol(NwVolumeQuery(Parts(image, area), vol + "[\"seg_free\"][0]")));
      u32 minimum = 0;
      ASSERT_EQ(s->GetMinimumSize(&minimum), ZK_OK);
      EXPECT_GE(minimum, usedSectors);
      EXPECT_LE(minimum, length);

      // The highest start is worked out for the present length, even in modes that allow resizing;
      // SetNewSize moves it later when the length changes. KEEP_START and RELOCATE pin the start
      // on both sides, and RELOCATE also allows no growth.
      struct Mode {
        u32 mode;
        s64 lowest, highest, maximum;
      } modes[] = {
          {NW_RESIZE_BOTH, AlignedUp(previousEnd, start, spb), AlignedDown(roomEnd - length, start, spb),
           length + before + after},
          {NW_RESIZE_KEEP_START, start, start, length + after},
          {NW_RESIZE_KEEP_END, AlignedUp(previousEnd, start, spb), AlignedDown(roomEnd - length, start, spb),
           length + before},
          {NW_RESIZE_RELOCATE, start, start, length},
      };
      for (const Mode& m : modes) {
        SCOPED_TRACE(std::string(name) + " mode " + std::to_string(m.mode));
        SEGMENT_RESIZE_RECORD r(s, m.mode);
        EXPECT_EQ(r.currentStart, start);
        EXPECT_EQ(r.currentLength, length);
        // GetLimits fills in the bounds by the record's mode, so each mode gets a fresh record.
        ASSERT_EQ(s->GetLimits(&r, fs), ZK_OK);
        EXPECT_EQ(r.lowestStart, m.lowest);
        EXPECT_EQ(r.highestStart, m.highest);
        EXPECT_EQ(r.maximumSize, m.maximum);
        EXPECT_EQ(r.minimumSize, minimum);
        EXPECT_GE(r.lowestStart, previousEnd);
        EXPECT_LE(r.highestStart + length, roomEnd);
        // The plan is untouched by the bounds.
        EXPECT_EQ(r.newStart, start);
        EXPECT_EQ(r.newLength, length);
      }
      // The next segment's room begins where this one ends.
      previousEnd = start + length;
    }
    CloseNetWareFs(&fs);
  }
}

TEST(NwSegmentLimits, AFailingMinimumResetsTheRecord) {
  TempDir dir;
  const std::string image = dir.File("a.img");
  ASSERT_TRUE(MakeImage(image, 8u << 20,
                        "label: dos\n" + std::to_string(kStart) + "," + std::to_string(kSects) + ",65\n"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  ASSERT_TRUE(NwMakeVolumes(ThreeVolumes(image, 248)));
  NwEngine engine(dir, image);
  ASSERT_EQ(engine.started(), ZK_OK);
  PART_INFO* pi = engine.At(kStart);
  ASSERT_TRUE(pi);
  NETWARE_FILESYSTEM* fs = nullptr;
  ASSERT_EQ(OpenNetWareFs(pi, &fs), ZK_OK);
  // A segment without a partition has no volume to take its figures from.
  Entry e(3, 11200, 400);
  VOLUME_SEGMENT lone(nullptr, e.bytes, 5);
  SEGMENT_RESIZE_RECORD r(&lone, NW_RESIZE_BOTH);
  // Bounds unlike the segment's own are put in first, so that finding 400 in both afterwards shows
  // that the failing GetLimits reset them.
  r.minimumSize = 8;
  r.maximumSize = 5000;
  // The file system passed in is a properly opened one, so the error comes from the segment
  // itself.
  EXPECT_EQ(lone.GetLimits(&r, fs), ZK_NO_SEGMENT);
  for (u32 v : {r.currentLength, r.newLength, r.minimumSize, r.maximumSize}) EXPECT_EQ(v, 400u);
  for (u32 v : {r.currentStart, r.newStart, r.lowestStart, r.highestStart}) EXPECT_EQ(v, 11200u);
  CloseNetWareFs(&fs);
}
