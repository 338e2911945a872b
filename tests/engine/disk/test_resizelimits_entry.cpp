// The engine's resize-limits entries over real partitions: FAT volumes get the FAT
// limits object, other kinds with a size rule the plain one, every object its
// start range from the free room around the partition.
#include <gtest/gtest.h>

#include <string>

#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatfiles_Volume.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "partops/PartOpsServices.h"

using namespace zktest;

namespace {

void ExpectStartRange(PART_INFO* pi, PARTITION_LIMITS* l) {
  MOVE_INFO m{};
  ASSERT_EQ(enGetMoveInfo(pi, &m), 0u);
  EXPECT_EQ(l->GetOriginalStart(), pi->StartSect);
  EXPECT_EQ(l->GetLowestStart(), pi->StartSect - m.RoomBefore);
  EXPECT_EQ(l->GetHighestStart(), pi->StartSect + m.RoomAfter);
  EXPECT_LE(l->GetMin(), l->GetMax());
}

TEST(ResizeLimitsEntry, FatPartitionsGetTheFatLimits) {
  for (const FatKind& k : kFatKinds) {
    FatTestVolume vol;
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type)) << k.name;
    const std::string host = vol.Dir().File("f");
    ASSERT_TRUE(WriteFile(host, std::string(5000, 'f')));
    for (const char* name : {"/A.TXT", "/B.TXT", "/C.TXT"}) ASSERT_TRUE(McopyIn(vol.Image(), FatTestVolume::kStart, host, name));
    ASSERT_TRUE(vol.Start()) << k.name;
    PART_INFO* pi = vol.Part();
    for (u32 walk : {0u, 1u}) {
      PARTITION_LIMITS* l = nullptr;
      ASSERT_EQ(enGetResizeLimits(pi, &l, walk), 0u) << k.name;
      FAT_LIMITS* fat = dynamic_cast<FAT_LIMITS*>(l);
      ASSERT_NE(fat, nullptr) << k.name;
      ExpectStartRange(pi, l);
      EXPECT_LE(l->GetMax(), pi->MaxSize) << k.name;   // capped at the partition's room
      EXPECT_GT(l->GetMin(), 0u) << k.name;
      EXPECT_EQ(fat->GetFatType(), k.type == 0x0B ? 3 : k.type == 0x01 ? 1 : 2) << k.name;
      EXPECT_EQ(fat->GetRootEntriesInUse(), 3u) << k.name;
      delete l;
    }
    // The no-fail form looks for "EA DATA. SF" first: without one the largest FAT32
    // sizes are no longer bound by the current volume (FAT12/16 ones no lower).
    PARTITION_LIMITS* plain = nullptr;
    PARTITION_LIMITS* nf = nullptr;
    ASSERT_EQ(enGetResizeLimits(pi, &plain, 0), 0u);
    EXPECT_EQ(enGetNoFailResizeLimits(pi, &nf, 0), 0u);
    FAT_LIMITS* nfat = dynamic_cast<FAT_LIMITS*>(nf);
    FAT_LIMITS* pfat = dynamic_cast<FAT_LIMITS*>(plain);
    ASSERT_NE(nfat, nullptr);
    ASSERT_NE(pfat, nullptr);
    bool wider = false;
    for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
      EXPECT_GE(nfat->Tables().max16[i], pfat->Tables().max16[i]) << k.name << " " << i;
      wider |= nfat->Tables().max32[i] > pfat->Tables().max32[i] ||
               nfat->Tables().max16[i] > pfat->Tables().max16[i];
    }
    EXPECT_TRUE(wider) << k.name;
    delete plain;
    delete nf;

    RESIZE_ROOT_INFO info{};
    ASSERT_EQ(enGetResizeRootInfo(pi, &info), 0u) << k.name;
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(info.entriesInUse, 3u) << k.name;
    EXPECT_EQ(info.entries, k.type == 0x0B ? 0u : fs->volumeInfo->rootEntries) << k.name;
    EXPECT_EQ(info.smallestEntries, 512u);
    EXPECT_EQ(info.largestEntries, 1024u);
    EXPECT_EQ(info.entriesPerCluster, fs->clusterBytes / 32) << k.name;
    vol.ReleaseFs();
  }
}

TEST(ResizeLimitsEntry, OtherKindsGetThePlainLimits) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_TRUE(MakeImage(image, 120ull << 20, "label: dos\n2048,40960,82\n81920,,5\n100000,20480,83\n"));
  ASSERT_TRUE(MkSwap(image, 2048, 40960, ""));
  ASSERT_TRUE(MkfsExt(image, 100000, 20480, "-t ext2"));
  ASSERT_TRUE(MarkPreferenceSector(image));
  SetDiskEnvironment(dir, image);
  EngineSession session;
  ASSERT_EQ(session.Start(), 0u);
  DISK_INFO* di = FindDiskInfo(0);
  ASSERT_NE(di, nullptr);
  u32 plain = 0, refused = 0;
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    PARTITION_LIMITS* l = nullptr;
    u32 mn = 0, mx = 0;
    const ZKSTATUS rule = GetResizeMinMax(pi, &mn, &mx);
    const ZKSTATUS rc = enGetResizeLimits(pi, &l, 0);
    if (rule != 0) {
      // No size rule for this kind (free areas, EPBRs): no object.
      EXPECT_EQ(rc, rule) << unsigned(pi->Kind);
      EXPECT_EQ(l, nullptr);
      ++refused;
      continue;
    }
    ASSERT_EQ(rc, 0u) << unsigned(pi->Kind);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(dynamic_cast<FAT_LIMITS*>(l), nullptr);
    EXPECT_EQ(l->GetMin(), mn);
    EXPECT_EQ(l->GetMax(), mx);
    EXPECT_EQ(l->GetNewSize(), pi->NumSects);
    ExpectStartRange(pi, l);
    RESIZE_ROOT_INFO info{};
    EXPECT_EQ(enGetResizeRootInfo(pi, &info), 4u);   // not a FAT volume
    ++plain;
    delete l;
  }
  EXPECT_EQ(plain, 3u);   // the swap area, the extended partition and ext2
  EXPECT_GT(refused, 0u);
  PARTITION_LIMITS* l = nullptr;
  EXPECT_EQ(enGetResizeLimits(nullptr, &l, 0), 4u);
  EXPECT_EQ(enGetResizeLimits(di->FirstPi, nullptr, 0), 4u);
  EXPECT_EQ(enGetResizeRootInfo(nullptr, nullptr), 4u);
}

}  // namespace
