// NTFS entry points of the engine core.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsServices.h"

// NTFS time counts 100 ns ticks from 1601, so a second is 10,000,000 ticks and 1970 adds the fixed
// offset.
TEST(NtfsServices, TimeToNtfsTimeUsesTheStandardOffset) {
  EXPECT_EQ(TimeToNtfsTime(0), 116444736000000000ull);
  // 10^9 seconds after 1970 (2001-09-09 01:46:40 UTC).
  EXPECT_EQ(TimeToNtfsTime(1000000000u), 116444736000000000ull + 10000000000000000ull);
  // The largest 32-bit input: the product needs 64-bit arithmetic, and seconds read as signed
  // would land before 1970.
  EXPECT_EQ(TimeToNtfsTime(0xFFFFFFFFu), 116444736000000000ull + 0xFFFFFFFFull * 10000000ull);
}

TEST(NtfsServices, LabelOfAnotherKindComesFromItsOwnClass) {
  // A record of no known file system: the neutral object has no label.
  PART_INFO pi{};
  unsigned char label[514];
  // Non-zero fill, so the loop below proves that the call zeroes all 514 bytes, not just a
  // terminator.
  std::memset(label, 0x5A, sizeof label);
  EXPECT_EQ(ntfsGetVolumeLabel(&pi, label, sizeof label), 0u);
  for (unsigned char c : label) ASSERT_EQ(c, 0);
  EXPECT_EQ(ntfsGetVolumeLabel(&pi, label, 1), 4u);
  EXPECT_EQ(ntfsGetVolumeLabel(nullptr, label, sizeof label), 4u);
}

TEST(NtfsServices, UsageOfAnotherKindIsRefusedAndTouchesNothing) {
  PART_INFO pi{};
  // Distinct non-zero values make any write by the refused call show.
  u32 freeSects = 77, logSects = 88;
  EXPECT_EQ(ntfsEstimateFilesAndFreeSects(&pi, &freeSects, &logSects), 4u);
  EXPECT_EQ(freeSects, 77u);
  EXPECT_EQ(logSects, 88u);
  NTFS_PARTITION_FIGURES f;
  std::memset(&f, 0x5A, sizeof f);
  EXPECT_EQ(ntfsGetPartitionFigures(&pi, &f), 4u);
  EXPECT_EQ(static_cast<u32>(f.firstSector), 0x5A5A5A5Au);
}
