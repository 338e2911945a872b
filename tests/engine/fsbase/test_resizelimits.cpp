// Size bounds by file-system kind and the plain limits object: clamping, rounding
// to the cylinder grid, the keep-end mode and the start range.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/ResizeLimits.h"

namespace {

constexpr u32 kCyl = 16065;

// Zeroes the record first, so fields not set here, Type among them, stay 0. MaxSize equals the
// length, and the tests read their expected maximum back from it.
PART_INFO Part(u8 kind, u32 start, u32 length, u32 used, u32 free) {
  PART_INFO pi;
  std::memset(&pi, 0, sizeof pi);
  pi.Kind = kind;
  pi.StartSect = start;
  pi.NumSects = length;
  pi.UsedSects = used;
  pi.FreeSects = free;
  pi.MaxSize = length;
  pi.SectsPerCyl = kCyl;
  // A start on a cylinder boundary gives a whole cylinder, not 0: start 63 gives 16002, start
  // 16065 gives 16065.
  pi.ToNextCyl = kCyl - start % kCyl;
  pi.FileCount = 0;
  return pi;
}

// The next point of the partition's grid at or above v.
u32 Up(const PART_INFO& pi, u32 v) {
  // A size on the grid makes the partition end on a cylinder boundary, so the grid begins at
  // ToNextCyl and not at 0. For the ext2 row, 340000 lies 323935 above the base 16065; that rounds
  // up to 21 cylinders, and the result is 353430.
  const u32 base = pi.ToNextCyl;
  return v <= base ? base : base + (v - base + kCyl - 1) / kCyl * kCyl;
}

TEST(ResizeMinMax, MinimumsByKind) {
  struct Row {
    const char* what;
    PART_INFO pi;
    u32 rawMinimum;
    // False where the raw figure must come back as it is: the full extended partition stays at
    // 400000, which Up would raise to 401625.
    bool rounded;
  } rows[] = {
      {"NTFS", Part(PK_NTFS, 63, 20000000, 1000000, 10000000), 1800000 + 62500, true},
      {"NTFS nearly empty", Part(PK_NTFS, 63, 200000, 100, 199900), 180 + 2048, true},
      {"ext2", Part(PK_EXT2, 16065, 900000, 320000, 580000), 320000 + 20000, true},
      {"ext3 full", Part(PK_EXT3, 16065, 500000, 500000, 0), 500000, true},
      {"HPFS without a count", Part(PK_HPFS, 63, 500000, 100000, 400000), 100000 + 500, true},
      {"empty extended", Part(PK_EXTENDED, 64260, 400000, 0, 400000), 1024, true},
      {"full extended", Part(PK_EXTENDED, 64260, 400000, 400000, 0), 400000, false},
      {"unformatted 0x07", Part(PK_UNFORMATTED, 63, 400000, 0, 400000), 1000, true},
  };
  // The unformatted row needs a partition type, which Part leaves at 0. The index is the row's
  // place in the table, so a row added above it must change this line too.
  rows[7].pi.Type = 0x07;
  for (Row& r : rows) {
    u32 mn = 0, mx = 0;
    ASSERT_EQ(GetResizeMinMax(&r.pi, &mn, &mx), 0u) << r.what;
    EXPECT_EQ(mn, r.rounded ? Up(r.pi, r.rawMinimum) : r.rawMinimum) << r.what;
    EXPECT_EQ(mx, r.pi.MaxSize) << r.what;
  }
  PART_INFO other = Part(PK_OTHER, 63, 1000, 0, 0);
  u32 mn = 0, mx = 0;
  EXPECT_EQ(GetResizeMinMax(&other, &mn, &mx), 1u);
  EXPECT_EQ(GetResizeMinMax(nullptr, &mn, &mx), 4u);
}

TEST(PartitionLimits, SetSizeClampsAndRoundsToTheNearestCylinder) {
  PART_INFO pi = Part(PK_EXT2, 16065, 100 * kCyl, 0, 0);
  pi.ToNextCyl = kCyl;
  PARTITION_LIMITS l;
  EXPECT_EQ(l.GetMode(), LIMITS_KEEP_START);
  l.Init(&pi, 10 * kCyl, 200 * kCyl, 100 * kCyl);
  // Half of 16065 is 8032.5, so 8032 sectors over goes down and 8033 goes up. The first two rows
  // show that clamping applies with rounding off.
  struct Row {
    u32 request, round, expected;
  } rows[] = {
      {1, 0, 10 * kCyl},                          // below the minimum
      {0xFFFFFFFF, 0, 200 * kCyl},                // above the maximum
      {50 * kCyl + 7, 0, 50 * kCyl + 7},
      {50 * kCyl + 7, 1, 50 * kCyl},              // nearest: down
      {50 * kCyl + 8033, 1, 51 * kCyl},           // the tie goes up
      {50 * kCyl + 8032, 1, 50 * kCyl},
  };
  for (const Row& r : rows) {
    l.SetSize(r.request, r.round);
    EXPECT_EQ(l.GetNewSize(), r.expected) << r.request << " " << r.round;
    EXPECT_EQ(l.GetNewStart(), pi.StartSect);
  }
  EXPECT_TRUE(l.IsChanged());
  // IsChanged compares with the size the partition began with, so going back to 100 cylinders
  // turns it off again.
  l.SetSize(100 * kCyl, 0);
  EXPECT_FALSE(l.IsChanged());
  PARTITION_LIMITS none;
  none.SetSize(5, 0);   // no partition: nothing happens
  EXPECT_EQ(none.GetNewSize(), 0u);
}

TEST(PartitionLimits, KeepEndMovesTheStart) {
  PART_INFO pi = Part(PK_EXT2, 10 * kCyl, 100 * kCyl, 0, 0);
  PARTITION_LIMITS l;
  l.Init(&pi, 10 * kCyl, 200 * kCyl, 100 * kCyl);
  // In cylinders: the start 10 may move down by 5 or up by 30, so it ranges from 5 to 40. The end
  // stays at 110, which makes the maximum 110 - 5 = 105, below Init's 200, and the minimum 110 -
  // 40 = 70.
  l.SetBounds(5 * kCyl, 30 * kCyl);
  EXPECT_EQ(l.GetLowestStart(), 5 * kCyl);
  EXPECT_EQ(l.GetHighestStart(), 40 * kCyl);
  EXPECT_EQ(l.KeepEnd(), 105 * kCyl);
  EXPECT_EQ(l.GetMode(), LIMITS_KEEP_END);
  EXPECT_EQ(l.GetMin(), 70 * kCyl);
  l.SetSize(80 * kCyl, 0);
  EXPECT_EQ(l.GetNewStart(), 30 * kCyl);
  EXPECT_EQ(l.GetNewStart() + l.GetNewSize(), 110 * kCyl);   // the end stays
  EXPECT_EQ(l.GetOriginalStart(), 10 * kCyl);
}

TEST(PartitionLimits, BoundsNeverWrap) {
  struct Row {
    const char* what;
    u32 start, size, before, after;
    u32 lowest, highest, min, max;
  } rows[] = {
      // Room before larger than the start: the lowest start is sector 0.
      {"room before past sector 0", 1000, 5000, 4000, 0, 0, 1000, 5000, 6000},
      // Highest start past the end: no negative minimum, the minimum stays at most the maximum.
      {"room after past the end", 1000, 5000, 0, 9000, 1000, 10000, 0, 5000},
      {"room after to the last sector", 0xFFFFF000u, 0x800, 0, 0x2000, 0xFFFFF000u, 0xFFFFFFFFu, 0, 0x800},
  };
  for (const Row& r : rows) {
    PART_INFO pi = Part(PK_EXT2, r.start, r.size, 0, 0);
    PARTITION_LIMITS l;
    // Init's minimum of 100 gives way to the one KeepEnd works out: 6000 - 1000 = 5000 in the
    // first row. In the second, 6000 - 10000 would wrap, so 0 is expected. In the third,
    // 0xFFFFF000 + 0x2000 exceeds 32 bits and the highest start is held at 0xFFFFFFFF.
    l.Init(&pi, 100, r.size, r.size);
    l.SetBounds(r.before, r.after);
    EXPECT_EQ(l.GetLowestStart(), r.lowest) << r.what;
    EXPECT_EQ(l.GetHighestStart(), r.highest) << r.what;
    EXPECT_EQ(l.KeepEnd(), r.max) << r.what;
    EXPECT_EQ(l.GetMin(), r.min) << r.what;
    EXPECT_LE(l.GetMin(), l.GetMax()) << r.what;
    // Asking for one sector pushes the start up as far as the limits allow, and it still may not
    // pass the old end. The sum is taken in 64 bits so that the check itself cannot wrap.
    l.SetSize(1, 0);
    EXPECT_LE(l.GetNewStart(), r.start + u64{r.size}) << r.what;
  }
}

}  // namespace
