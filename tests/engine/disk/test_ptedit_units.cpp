// Partition-table editing: rounding, slot choice, the 64-bit bounds, the logical
// entry's LBA against its own EPBR, and the saved sectors for undo.
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/PtEdit.h"
#include "support/TestSupport.h"
#include "support/pi_Disk.h"
#include "test_ptedit_fixture.h"

using namespace zktest;
using ptedit_test::LibSession;

TEST(PtEditUnits, RoundToCylinder) {
  // Below the base: the base, in every mode.
  for (u32 mode : {ROUND_UP, ROUND_DOWN, ROUND_NEAREST}) {
    // The value 10 lies below the base of 63 and is raised to it; there is no boundary further
    // down to round to.
    EXPECT_EQ(RoundToCylinder(63, 16065, 10, mode), 63u);
    EXPECT_EQ(RoundToCylinder(63, 16065, 63 + 2 * 16065, mode), 63u + 2 * 16065);   // exact
  }
  // One sector past the base is enough to go up a whole cylinder, to 16128; rounding down returns
  // to the base.
  EXPECT_EQ(RoundToCylinder(63, 16065, 64, ROUND_UP), 63u + 16065);
  EXPECT_EQ(RoundToCylinder(63, 16065, 64, ROUND_DOWN), 63u);
  EXPECT_EQ(RoundToCylinder(0, 100, 149, ROUND_NEAREST), 100u);
  EXPECT_EQ(RoundToCylinder(0, 100, 150, ROUND_NEAREST), 200u);   // half rounds up
  // Never wraps past 2^32.
  EXPECT_EQ(RoundToCylinder(0, 16065, 0xFFFFFFF0u, ROUND_UP), 0xFFFFFFFFu);
  EXPECT_EQ(RoundEndToCylinder(0, 16065, 100, ROUND_UP), 16065u);
  // The third argument counts sectors from the start, and it is the end that is aligned: 63 +
  // 16002 = 16065 is already a boundary. For 20000 the end is 20063, so the count becomes 16002
  // going down or 32067 going up.
  EXPECT_EQ(RoundEndToCylinder(63, 16065, 16002, ROUND_DOWN), 16002u);
  EXPECT_EQ(RoundEndToCylinder(63, 16065, 20000, ROUND_DOWN), 16002u);
  EXPECT_EQ(RoundEndToCylinder(63, 16065, 20000, ROUND_UP), 16002u + 16065);
  EXPECT_EQ(RoundUpToMultiple(1, 2048), 2048u);
  EXPECT_EQ(RoundUpToMultiple(4096, 2048), 4096u);
}

TEST(PtEditUnits, ChooseFreeSlotAndBounds) {
  DISK_INFO* di = NewBareDisk(4000000);
  EXPECT_EQ(ChooseFreeSlot(di, 2), 2);
  // Slots run from 0 to 3, so 9 cannot be honoured and the lowest free one is returned.
  EXPECT_EQ(ChooseFreeSlot(di, 9), 0);
  PART_INFO* pi = nullptr;
  ASSERT_EQ(NewPi(di, 0, nullptr, 0, 2048, 2048, 0xDA, 0, 2, 1, &pi), ZK_OK);
  // The record made above is enough to make slot 2 count as taken.
  EXPECT_EQ(ChooseFreeSlot(di, 2), 0);
  EXPECT_EQ(ChooseFreeSlot(di, 3), 3);
  // Nothing is made that ends past the disk or past 2^32.
  EXPECT_EQ(CreatePartition(di, 0x83, 0xFFFFFF00u, 0x200, 0, 0), ZK_BAD_PARAMETER);
  // 3999000 + 8192 = 4007192 lies past the disk's 4000000 sectors, though it fits in 32 bits.
  EXPECT_EQ(CreatePartition(di, 0x83, 3999000, 8192, 0, 0), ZK_BAD_PARAMETER);
  EXPECT_EQ(CreatePartition(di, 0x83, 2048, 0, 0, 0), ZK_NO_SECTORS);
  EXPECT_EQ(ResizePartitionEntry(pi, 0xFFFFFFFFu), ZK_TOO_LARGE);
  PART_INFO* copy = ClonePartInfo(pi);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->Flags & PI_PRIVATE, 0u);
  // Only a private copy may be freed this way; pi still belongs to the disk's own list, so it is
  // refused.
  EXPECT_EQ(FreePartInfoClone(&pi), ZK_NOT_A_COPY);
  EXPECT_EQ(FreePartInfoClone(&copy), ZK_OK);
  DeleteBareDisk(di);
}

TEST(PtEditUnits, LogicalEntryCountsFromItsOwnEpbr) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,,5\n,8192,83\n,8192,83\n"));
  const std::string before = Sha256(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  for (PART_INFO* pi = lib.disk0()->FirstPi; pi; pi = pi->Next) {
    if (pi->Kind != PK_LINUX && pi->Kind != PK_EPBR) continue;
    // A record without a slot has no table entry that could be rewritten.
    if (pi->Slot == PI_NO_SLOT) continue;
    SCOPED_TRACE(pi->StartSect);
    // Rewriting an entry as it stands changes no byte of the image.
    ASSERT_EQ(WritePartitionTableEntry(lib.disk0(), pi->TableSect, pi->Slot, pi->StartSect,
                                       pi->StartSect + pi->NumSects - 1, 0, pi->Type),
              ZK_OK);
    // This call takes the sector after the end, the one above the last sector itself: 20480
    // against 20479 for the logical at 12288.
    ASSERT_EQ(zkUpdatePt(pi, pi->StartSect, pi->StartSect + pi->NumSects), ZK_OK);
  }
  lib.Close();
  // A start counted from the wrong base would show here: the logical at 22528 must keep 2048 in
  // its entry, its distance from the EPBR at 20480.
  EXPECT_EQ(Sha256(image), before);
}

TEST(PtEditUnits, SavedSectorsUndoADelete) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,c\n10240,,5\n,8192,83\n,8192,83\n,8192,7\n"));
  const std::string before = Sha256(image);
  LibSession lib(dir, image);
  ASSERT_EQ(lib.status, ZK_OK);
  // Saving has to begin before the delete, since the old sector contents are gone once it has
  // written.
  ASSERT_EQ(SECTOR_BACKUP_LIST::Begin(), ZK_OK);
  PART_INFO* middle = lib.At(22528, PK_LINUX);
  ASSERT_NE(middle, nullptr);
  ASSERT_EQ(DeletePartitionEntry(&middle, 1), ZK_OK);
  EXPECT_GE(SECTOR_BACKUP_LIST::Count(), 2u);
  // Shows that the delete reached the image; otherwise the final comparison would pass without any
  // undo.
  EXPECT_NE(Sha256(image), before);
  ASSERT_EQ(SECTOR_BACKUP_LIST::RestoreAll(), ZK_OK);
  SECTOR_BACKUP_LIST::Clear();
  EXPECT_EQ(SECTOR_BACKUP_LIST::End(), ZK_OK);
  EXPECT_FALSE(SECTOR_BACKUP_LIST::IsActive());
  lib.Close();
  EXPECT_EQ(Sha256(image), before);
}
