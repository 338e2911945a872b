// The start-up's kept FAT image: the used-cluster count keeps the bytes it read, a
// FAT load through the cache gives what a load from the disk gives, and after any
// write to the disk the kept bytes are not served (the load sees the new FAT).
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatStartCache.h"
#include "fs/fat/FatTable.h"
#include "fs/fat/FatUsedScan.h"
#include "support/TestSupport.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

// Drops the cache whatever the test's end.
struct ArmedCache {
  ArmedCache() { fatfs::ArmFatStartCache(); }
  ~ArmedCache() { fatfs::DropFatStartCache(); }
};

// The FAT bytes of sectors with cluster c's entry set to the end of a chain.
void MarkEnd(std::string& bytes, u8 type, u32 c) {
  if (type == FAT_TYPE_32) {
    bytes.replace(4 * c, 4, std::string("\xFF\xFF\xFF\x0F", 4));
  } else if (type == FAT_TYPE_16) {
    bytes.replace(2 * c, 2, std::string("\xFF\xFF", 2));
  } else {
    const size_t at = c * 3 / 2;
    if (c & 1) {
      bytes[at] = static_cast<char>(static_cast<u8>(bytes[at]) | 0xF0);
      bytes[at + 1] = static_cast<char>(0xFF);
    } else {
      bytes[at] = static_cast<char>(0xFF);
      bytes[at + 1] = static_cast<char>(static_cast<u8>(bytes[at + 1]) | 0x0F);
    }
  }
}

class FatStartCacheKinds : public ::testing::TestWithParam<FatKind> {};

TEST_P(FatStartCacheKinds, ServesTheCountedFatUntilAWrite) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  for (int i = 0; i < 6; ++i) {
    const std::string host = v.Dir().File(Cat({"f", std::to_string(i)}));
    ASSERT_TRUE(WriteFile(host, std::string(static_cast<size_t>(3000) * i * i + 1, 'x')));
    ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/File " + std::to_string(i) + ".bin"));
  }
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* vi = fs->volumeInfo;
  const u32 loaded = vi->GetUsedClusterCount();
  EXPECT_GT(loaded, 6u);
  const u32 first = vi->firstFatSector + static_cast<u32>(vi->activeFat) * vi->sectorsPerFat;
  const u32 sectors = FatSectorsFor(vi->fatType, vi->clusterCount + 2);
  const u32 freeCluster = vi->FirstFreeCluster();
  ASSERT_GE(freeCluster, 2u);
  {
    ArmedCache armed;
    u32 used = 0;
    ASSERT_EQ(fatfs::CountUsedClustersOnDisk(fs, &used), 0u);
    EXPECT_EQ(used, loaded);
    fatfs::FAT_START_IO io(fs->pi, static_cast<u32>(fs->handle));
    const u8* kept = io.View(first, sectors);
    ASSERT_NE(kept, nullptr);
    const std::string disk = ReadSectors(v.Image(), v.kStart + first, sectors);
    ASSERT_EQ(disk.size(), static_cast<size_t>(sectors) * 512);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept), disk.size()), disk);
    // Past the kept sectors the handle reads.
    EXPECT_EQ(io.View(first + sectors - 1, 2), nullptr);
    ASSERT_EQ(fs->ReadFat(), 0u);
    EXPECT_EQ(vi->GetUsedClusterCount(), loaded);
    EXPECT_EQ(vi->GetNextCluster(freeCluster), 0u);

    // A write to the disk (here the FAT itself, as another pass might): the kept
    // bytes are stale and the next load reads the disk.
    std::string changed = disk;
    MarkEnd(changed, vi->fatType, freeCluster);
    const u32 at = (vi->fatType == FAT_TYPE_32 ? 4 * freeCluster
                    : vi->fatType == FAT_TYPE_16 ? 2 * freeCluster
                                                 : freeCluster * 3 / 2) / 512;
    ASSERT_EQ(phyWrite(fs->pi->Disk, fs->pi->StartSect + first + at, changed.data() + 512 * at, 2),
              0u);
    EXPECT_EQ(io.View(first, sectors), nullptr);
    ASSERT_EQ(fs->ReadFat(), 0u);
    EXPECT_EQ(vi->GetUsedClusterCount(), loaded + 1);
    const u32 next = vi->GetNextCluster(freeCluster);
    EXPECT_TRUE(FatIsEndOrBad(next) && !FatIsBad(next)) << std::hex << next;
  }
  // Dropped, and not armed: nothing is kept.
  u32 used = 0;
  ASSERT_EQ(fatfs::CountUsedClustersOnDisk(fs, &used), 0u);
  EXPECT_EQ(used, loaded + 1);
  fatfs::FAT_START_IO io(fs->pi, static_cast<u32>(fs->handle));
  EXPECT_EQ(io.View(first, 1), nullptr);
  v.ReleaseFs();
}

// After the start-up (held, no longer armed) the kept bytes serve the volume's next
// FAT load and then go; a count made then keeps nothing.
TEST_P(FatStartCacheKinds, AHeldImageServesOneLoadThenGoes) {
  const FatKind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  const std::string host = v.Dir().File("f");
  ASSERT_TRUE(WriteFile(host, std::string(20000, 'x')));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/File.bin"));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* vi = fs->volumeInfo;
  const u32 loaded = vi->GetUsedClusterCount();
  const u32 first = vi->firstFatSector + static_cast<u32>(vi->activeFat) * vi->sectorsPerFat;
  const u32 sectors = FatSectorsFor(vi->fatType, vi->clusterCount + 2);
  ArmedCache armed;
  u32 used = 0;
  ASSERT_EQ(fatfs::CountUsedClustersOnDisk(fs, &used), 0u);
  EXPECT_EQ(used, loaded);
  fatfs::HoldFatStartCache();
  EXPECT_FALSE(fatfs::FatStartCacheArmed());
  EXPECT_TRUE(fatfs::FatStartCacheHolds());
  fatfs::FAT_START_IO io(fs->pi, static_cast<u32>(fs->handle));
  EXPECT_NE(io.View(first, sectors), nullptr);
  // The load that the held bytes serve gives what the disk holds, and uses them up.
  ASSERT_EQ(fs->ReadFat(), 0u);
  EXPECT_EQ(vi->GetUsedClusterCount(), loaded);
  EXPECT_EQ(io.View(first, sectors), nullptr);
  EXPECT_FALSE(fatfs::FatStartCacheHolds());
  // Not armed: a count keeps nothing, and the next load reads the disk.
  ASSERT_EQ(fatfs::CountUsedClustersOnDisk(fs, &used), 0u);
  EXPECT_EQ(used, loaded);
  EXPECT_FALSE(fatfs::FatStartCacheHolds());
  ASSERT_EQ(fs->ReadFat(), 0u);
  EXPECT_EQ(vi->GetUsedClusterCount(), loaded);
  v.ReleaseFs();
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatStartCacheKinds, ::testing::ValuesIn(kFatKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
