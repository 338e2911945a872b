// Permitted operations: the mask of each partition kind, and the conditions that
// add or take away single bits (hiding, remote disks, room to move, cluster size).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/ZkLib.h"
#include "platform/Config.h"
#include "support/TestSupport.h"
#include "support/pi_Disk.h"

using namespace zktest;

namespace {

constexpr u8 kPlainType = 0xDA;   // needs no sector reads

class Bare {
 public:
  explicit Bare(u32 sectors) : di_(NewBareDisk(sectors)) {}
  ~Bare() { DeleteBareDisk(di_); }
  DISK_INFO* get() const { return di_; }

 private:
  DISK_INFO* di_;
};

// A record of a kind and type, made on the disk and then recomputed.
PART_INFO* Record(DISK_INFO* di, u8 type, u8 kind, u32 start = 2048, u32 length = 8192, u8 boot = 0) {
  PART_INFO* pi = nullptr;
  // Created with the plain type so that no sector is read, then given the wanted type and kind by
  // hand. ComputeLegalOps has to run after that, because the flags NewPi left belong to the plain
  // type.
  if (NewPi(di, 0, nullptr, boot, start, length, kPlainType, 0, 0, 1, &pi) != ZK_OK) return nullptr;
  pi->Type = type;
  pi->Kind = kind;
  pi->Flags &= ~PI_NO_USAGE;
  EXPECT_EQ(ComputeLegalOps(pi), ZK_OK);
  return pi;
}

// The switch set for one test.
class Switches {
 public:
  // The set is installed globally for the life of this object. The destructor puts back null
  // rather than an earlier set, so two of these must not overlap.
  Switches() : set_(new SWITCH_SET()) { g_switchSet = set_; }
  ~Switches() {
    g_switchSet = nullptr;
    delete set_;
  }
  void Set(u32 id) {
    // Enable comes before Set, which is then expected to succeed.
    set_->Enable(id);
    EXPECT_EQ(set_->Set(id, nullptr), ZK_OK);
  }

 private:
  SWITCH_SET* set_;
};

}  // namespace

TEST(LegalOpsMasks, EachKindHasItsMask) {
  struct Case {
    const char* name;
    u8 type, kind;
    u32 mask;
  } cases[] = {
      {"ext2", 0x83, PK_EXT2, 0xEB210000},
      {"ext3", 0x83, PK_EXT3, 0xEB210000},
      {"Linux swap", 0x82, PK_LINUX_SWAP, 0xEB000000},
      {"NTFS", 0x07, PK_NTFS, 0xFB650000},
      {"HPFS", 0x07, PK_HPFS, 0xEB250000},
      {"FAT (boot sector unreadable for the cluster test)", 0x06, PK_FAT, 0xFB750000},
      {"FAT32", 0x0C, PK_FAT32, 0xFB750000},
      {"hidden FAT32", 0x1C, PK_FAT32, 0xFB790000},
      {"unformatted", 0x07, PK_UNFORMATTED, 0xAB240000},
      {"bad table", 0x00, PK_BAD_TABLE, 0x40200000},
      {"dynamic", 0x42, PK_DYNAMIC, 0x02000000},
      {"extended without logicals", 0x05, PK_EXTENDED, 0x8A000000},
      {"free space", 0x00, PK_FREE, 0x84000000},
      {"other", kPlainType, PK_OTHER, 0x83200000},
      {"boot manager", 0x0A, PK_BOOT_MANAGER, 0x83200000},
      {"NetWare with the option off", 0x65, PK_NETWARE, 0x83040000},
      {"Dell utility", 0xDE, PK_FAT, 0xCA100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh disk for each row, so that no record of an earlier row takes up the room around this
    // one.
    Bare disk(4000000);
    PART_INFO* pi = Record(disk.get(), c.type, c.kind);
    ASSERT_NE(pi, nullptr);
    // The whole mask is compared, so an extra bit fails as surely as a missing one. For example,
    // hiding FAT32 trades 0x00040000 for 0x00080000 and leaves the rest alone.
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK, c.mask) << std::hex << (pi->Flags & PI_LEGAL_OPS_MASK);
  }
}

TEST(LegalOpsMasks, SwitchesRemoteDisksAndBounds) {
  {
    SCOPED_TRACE("MUP lets any kind move");
    Switches sw;
    sw.Set(SW_MUP);
    Bare disk(4000000);
    PART_INFO* pi = Record(disk.get(), kPlainType, PK_OTHER);
    // The plain mask 0x83200000 from the table above plus the single bit 0x20000000.
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK, 0xA3200000u);
    EXPECT_TRUE(zkCanMovePartition(pi));
  }
  {
    SCOPED_TRACE("remote disk");
    Bare disk(4000000);
    // Set before Record, which computes the mask as it makes the partition.
    disk.get()->Flags |= DI_REMOTE;
    PART_INFO* pi = Record(disk.get(), 0x07, PK_NTFS);
    // The local NTFS mask 0xFB650000 without the bits 0x38410000. With RDBG, in the next block,
    // all of them are back.
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK, 0xC3240000u);
  }
  {
    SCOPED_TRACE("remote disk with RDBG");
    Switches sw;
    sw.Set(SW_RDBG);
    Bare disk(4000000);
    disk.get()->Flags |= DI_REMOTE;
    PART_INFO* pi = Record(disk.get(), 0x07, PK_NTFS);
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK, 0xFB650000u);
  }
  {
    SCOPED_TRACE("beyond the end of the disk");
    Bare disk(4000000);
    // 3999000 + 8192 = 4007192, which is 7192 sectors past the end of the disk. The ext2 mask
    // 0xEB210000 loses 0x69010000 for it.
    PART_INFO* pi = Record(disk.get(), 0x83, PK_EXT2, 3999000, 8192);
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK, 0x82200000u);
  }
  {
    SCOPED_TRACE("the active primary of the boot disk is not hideable, unless DPC");
    Bare disk(4000000);
    disk.get()->Flags |= DI_BIOS_BOOT;
    PART_INFO* pi = Record(disk.get(), 0x07, PK_NTFS, 2048, 8192, 0x80);
    EXPECT_EQ(pi->Flags & LOP_HIDEABLE, 0u);
    EXPECT_EQ(pi->Flags & LOP_ACTIVATABLE, 0u);
    // Created only now, so that the first mask was computed without DPC. Flags are stored in the
    // record and do not follow a switch until ComputeLegalOps runs again.
    Switches sw;
    sw.Set(SW_DPC);
    ASSERT_EQ(ComputeLegalOps(pi), ZK_OK);
    EXPECT_NE(pi->Flags & LOP_HIDEABLE, 0u);
  }
  {
    SCOPED_TRACE("an extended partition holding a logical cannot be deleted");
    Bare disk(4000000);
    PART_INFO* ext = Record(disk.get(), 0x05, PK_EXTENDED, 16065, 100000);
    PART_INFO* logical = nullptr;
    // Starts at 16128, 63 sectors into the extended partition at 16065. It is made after ext was
    // computed, so ext must be recomputed to take account of it.
    ASSERT_EQ(NewPi(disk.get(), 0, nullptr, 0, 16128, 8000, kPlainType, 16065, 0, 1, &logical), ZK_OK);
    ASSERT_EQ(ComputeLegalOps(ext), ZK_OK);
    EXPECT_EQ(ext->Flags & LOP_DELETABLE, 0u);
    EXPECT_NE(logical->Flags & LOP_DELETABLE, 0u);
  }
  {
    SCOPED_TRACE("no room before or after: no move");
    Bare disk(4000000);
    // The three records touch: 63 + 16002 = 16065, where the middle one starts, and 16065 + 16065
    // = 32130, where the last one starts. The middle one is recomputed because its right neighbour
    // did not exist when Record computed it.
    Record(disk.get(), kPlainType, PK_OTHER, 63, 16002);
    PART_INFO* middle = Record(disk.get(), 0x83, PK_EXT2, 16065, 16065);
    Record(disk.get(), kPlainType, PK_OTHER, 32130, 16065);
    ASSERT_EQ(ComputeLegalOps(middle), ZK_OK);
    EXPECT_EQ(middle->Flags & LOP_MOVE, 0u);
    // The same size and kind with free sectors on both sides, which shows that the neighbours took
    // the move bit away and not the kind.
    PART_INFO* alone = Record(disk.get(), 0x83, PK_EXT2, 100000, 16065);
    EXPECT_NE(alone->Flags & LOP_MOVE, 0u);
  }
  {
    SCOPED_TRACE("fault-tolerant set members keep only their bits");
    Bare disk(4000000);
    PART_INFO* pi = Record(disk.get(), 0x87, PK_NTFS);
    // No bit outside 0x845E0000 may survive. The LOP_ANY check that follows keeps an empty mask
    // from passing too.
    EXPECT_EQ(pi->Flags & PI_LEGAL_OPS_MASK & ~0x845E0000u, 0u);
    EXPECT_NE(pi->Flags & LOP_ANY, 0u);
  }
}

TEST(LegalOpsMasks, SmallClustersOnAReadableFat16) {
  // One value on each side of the limit of 32 sectors per cluster: 4 gives 2 KB clusters and has
  // the bit, 64 gives 32 KB clusters and does not.
  for (u8 spc : {4, 64}) {
    SCOPED_TRACE(spc);
    TempDir dir;
    const std::string image = dir.File("d.img");
    ASSERT_TRUE(MakeImage(image, 8u << 20, "label: dos\n2048,8192,6\n"));
    std::string boot(512, '\0');
    // Bytes 11 and 12 are the sector size, low byte first: 0x0200 = 512. Byte 13 is the sectors
    // per cluster, and 55 AA at 510 is the boot sector signature.
    boot[11] = 0x00;
    boot[12] = 0x02;
    boot[13] = static_cast<char>(spc);
    boot[510] = 0x55;
    boot[511] = static_cast<char>(0xAA);
    ASSERT_TRUE(WriteSectors(image, 2048, boot));
    PiDisk disk(image);
    ASSERT_TRUE(disk.ok());
    PART_INFO* pi = nullptr;
    // Unlike Record, this passes the real type, so the kind checked next comes from NewPi and is
    // not set by hand.
    ASSERT_EQ(NewPi(disk.di(), 0, nullptr, 0, 2048, 8192, 0x06, 0, 0, 1, &pi), ZK_OK);
    // The unary plus makes a temporary, so the macro's reference parameter does not bind to the
    // field itself.
    EXPECT_EQ(+pi->Kind, PK_FAT);
    // Only these bits are required here; the small-cluster bit differs between the two rounds and
    // is checked separately.
    EXPECT_EQ(pi->Flags & 0x79510000u, 0x79510000u);
    EXPECT_EQ((pi->Flags & LOP_FAT16_SMALL_CLUSTERS) != 0, spc < 32);
  }
}

TEST(LegalOpsMasks, CopyCandidatesNeedAFittingFreeArea) {
  Bare disk(4000000);
  g_DiskList = disk.get();
  PART_INFO* part = Record(disk.get(), 0x83, PK_EXT2, 16065, 16065);
  // 32130 free sectors hold the 16065 of the partition, while the 1000 of the next area do not.
  // The areas are added after Record, so the mask must be computed again before the checks.
  ASSERT_EQ(AddFreeSpaceEntry(64260, 32130, disk.get(), 0), ZK_OK);
  ASSERT_EQ(AddFreeSpaceEntry(200000, 1000, disk.get(), 0), ZK_OK);   // too small
  ASSERT_EQ(ComputeLegalOps(part), ZK_OK);
  EXPECT_NE(part->Flags & LOP_HAS_COPY_TARGET, 0u);
  u32 marked = 0;
  // Counting the marked records as well as checking their start proves that the small area was
  // passed over.
  for (PART_INFO* r = disk.get()->FirstPi; r; r = r->Next) {
    if (r->Kind == PK_FREE && (r->Flags & PI_COPY_CANDIDATE)) {
      ++marked;
      EXPECT_EQ(+r->StartSect, 64260u);
    }
  }
  EXPECT_EQ(marked, 1u);
  // Runs before the disk is deleted at the end of the scope, so the global list does not keep a
  // pointer to it.
  g_DiskList = nullptr;
}

TEST(LegalOpsMasks, TypeSets) {
  for (u8 t : {0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E, 0x3D, 0x84}) EXPECT_TRUE(IsHiddenPartitionType(t));
  for (u8 t : {0x01, 0x06, 0x07, 0x0C, 0x65, 0x83}) EXPECT_FALSE(IsHiddenPartitionType(t));
  EXPECT_EQ(ToHiddenPartitionType(0x06, 1), 0x16);
  EXPECT_EQ(ToHiddenPartitionType(0x0C, 1), 0x1C);
  // 0x65 has a hidden type of its own, where 0x06 and 0x0C just gain 0x10. A type without a hidden
  // form, such as 0x83, comes back unchanged.
  EXPECT_EQ(ToHiddenPartitionType(0x65, 1), 0x3D);
  EXPECT_EQ(ToHiddenPartitionType(0x83, 1), 0x83);
  EXPECT_EQ(ToHiddenPartitionType(0x06, 0), 0x06);
  EXPECT_TRUE(IsTypeOfKind(0x07, PK_NTFS));
  EXPECT_TRUE(IsTypeOfKind(0x07, PK_HPFS));
  // IsTypeOfKind is the narrower test: it rejects 0x82 for swap, which IsTypeValidForKind accepts.
  EXPECT_FALSE(IsTypeOfKind(0x82, PK_LINUX_SWAP));
  EXPECT_TRUE(IsTypeValidForKind(0x82, PK_LINUX_SWAP));
  EXPECT_TRUE(IsTypeValidForKind(0x83, PK_EXT3));
  EXPECT_TRUE(IsTypeValidForKind(0x1B, PK_NTFS));   // every hidden type
  EXPECT_FALSE(IsTypeValidForKind(0x83, PK_FAT));
}

TEST(LegalOpsMasks, FatResizeNeedsACylinderOfRoomPastTheOccupiedSectors) {
  TempDir dir;
  const std::string image = dir.File("d.img");
  // The first partition ends at 2048 + 8192 = 10240, exactly where the second starts. The second
  // ends at 18432 and has free space up to the third at 40960.
  ASSERT_TRUE(MakeImage(image, 64u << 20, "label: dos\n2048,8192,6\n10240,8192,6\n40960,8192,83\n"));
  ASSERT_TRUE(MkfsFat(image, 2048, 8192, "-n FIRST"));
  ASSERT_TRUE(MkfsFat(image, 10240, 8192, "-n SECOND"));
  // The environment is set before ReloadConfig, and both come before zkLibOpen, so that the
  // library opens this image.
  setenv("ZK_STATE", dir.File("state").c_str(), 1);
  setenv("ZK_DISKS", image.c_str(), 1);
  platform::ReloadConfig();
  ASSERT_EQ(zkLibOpen(), ZK_OK);
  DISK_INFO* di = g_DiskList;
  ASSERT_NE(di, nullptr);
  EXPECT_EQ(UpdateLegalOps(di), ZK_OK);   // with the maximum sizes the free areas gave
  PART_INFO* first = nullptr;
  PART_INFO* second = nullptr;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    if (pi->StartSect == 2048) first = pi;
    if (pi->StartSect == 10240) second = pi;
  }
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The FAT layer counted the boot area, the FATs and the root directory.
  EXPECT_GT(+first->OccupiedSects, 0u);
  EXPECT_LT(+first->OccupiedSects, 200u);
  EXPECT_EQ(+first->UsedSects, +first->OccupiedSects);
  EXPECT_EQ(+first->MaxSize, 8192u);
  EXPECT_EQ(first->Flags & LOP_RESIZE, 0u);      // the next partition follows at once
  // From its start to the third partition: 40960 - 10240 = 30720. That is 22528 more than its
  // present size, above the 16065 sectors of a 255 by 63 cylinder.
  EXPECT_EQ(+second->MaxSize, 30720u);
  EXPECT_NE(second->Flags & LOP_RESIZE, 0u);     // a cylinder and more of room
  EXPECT_EQ(zkLibClose(), ZK_OK);
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // paths.
  unsetenv("ZK_DISKS");
  unsetenv("ZK_STATE");
}
