// The in-memory FAT over a started engine's logical-I/O handle: a FAT32 and a
// FAT12 volume (each the second partition of its disk) load and write back
// byte for byte through zkLogRead and zkLogWrite.
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fat_ImageIo.h"
#include "fs/fat/FatGeometry.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"

using namespace zktest;

namespace {

PART_INFO* FindPart(u32 start) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->StartSect == start && pi->Kind != PK_FREE && pi->Kind != PK_EPBR) return pi;
  return nullptr;
}

struct Case {
  const char* args;
  u32 sectors;
};

}  // namespace

TEST(FatLogIo, LoadAndWriteBackThroughHandle) {
  for (const Case& c : {Case{"-F 32 -s 1", 81920}, Case{"-F 12 -s 2", 8000}}) {
    TempDir dir;
    std::string img = dir.File("disk.img");
    const u32 start = 4096;
    ASSERT_TRUE(MakeFatPartition(img, start, c.sectors, c.args));
    std::string host = dir.File("f");
    ASSERT_TRUE(WriteFile(host, std::string(50000, 'x')));
    ASSERT_TRUE(McopyIn(img, start, host, "/X.BIN"));
    ASSERT_TRUE(MarkPreferenceSector(img));
    FsckFatCounts fsck;
    ASSERT_TRUE(FsckFatCountsOf(img, start, c.sectors, fsck));
    const std::string whole = Sha256(img);

    SetDiskEnvironment(dir, img);
    EngineSession engine;
    ASSERT_EQ(engine.created(), ZK_OK);
    ASSERT_EQ(engine.Start(), ZK_OK);
    PART_INFO* pi = FindPart(start);
    ASSERT_NE(pi, nullptr);
    u32 h = 99;
    ASSERT_EQ(zkLogOpen(pi, &h), ZK_OK);
    u8 boot[512];
    ASSERT_EQ(zkLogRead(h, 0, boot, 1), ZK_OK);
    FAT_VOLUME_INFO vi;
    ASSERT_EQ(vi.ParseBootSector(boot), ZK_OK);
    ASSERT_EQ(vi.fat->ReadFat(h, vi.firstFatSector + vi.activeFat * vi.sectorsPerFat), ZK_OK);
    EXPECT_EQ(vi.clusterCount, fsck.total);
    EXPECT_EQ(vi.GetUsedClusterCount(), fsck.used);
    for (u32 i = 0; i < vi.fatCount; ++i) {
      ASSERT_EQ(vi.fat->WriteEntireFat(h, vi.fatType, vi.firstFatSector + i * vi.sectorsPerFat, vi.sectorsPerFat), ZK_OK);
      ASSERT_EQ(vi.fat->UpdateFat(h, vi.firstFatSector + i * vi.sectorsPerFat, i + 1 == vi.fatCount), ZK_OK);
    }
    // A FAT larger than the partition is refused by the handle's bounds.
    FAT_BLOCKS tooBig(FAT_TYPE_32, c.sectors * 128 + 1000);
    EXPECT_EQ(tooBig.ReadFat(h, 0), 56u);
    EXPECT_EQ(zkLogClose(h), ZK_OK);
    EXPECT_EQ(Sha256(img), whole) << c.args;
  }
}
