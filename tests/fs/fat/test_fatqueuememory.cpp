// The patch of a queued directory cluster when a chain start it names moves: the
// start-cluster halves follow the FAT type, and on FAT12/16 bytes 20-21 hold the
// EA handle, which is neither compared nor changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatMover.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"

namespace {

// The sectors the queue reads, in memory.
class SectorBytes : public FAT_SECTOR_IO {
 public:
  explicit SectorBytes(u32 sectors) : bytes(static_cast<size_t>(sectors) * 512, 0) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    if ((static_cast<u64>(sector) + count) * 512 > bytes.size()) return 27;
    std::memcpy(buffer, &bytes[sector * 512ull], count * 512ull);
    return 0;
  }
  ZKSTATUS Write(u32, const void*, u32) override { return 29; }
  std::vector<u8> bytes;
};

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void Put16(u8* p, u32 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

TEST(FatQueueMemory, StartClusterHalvesFollowTheFatType) {
  struct Case {
    const char* what;
    size_t kind;       // into kFatKinds
    bool wideTree;     // the tree holds 32-bit start clusters on FAT12/16
    u32 oldStart, newStart;
    u16 bytes20;       // what bytes 20-21 hold before the patch
    u16 want26, want20;
  };
  const Case cases[] = {
      {"FAT12 with an EA handle", 0, false, 0x123, 0x456, 0x0007, 0x456, 0x0007},
      {"FAT16 with an EA handle", 1, false, 0x1234, 0x2345, 0x0009, 0x2345, 0x0009},
      {"FAT16 with wide start clusters", 1, true, 0x10005, 0x20009, 0x0001, 0x0009, 0x0002},
      {"FAT32", 2, false, 0x10005, 0x20009, 0x0001, 0x0009, 0x0002},
      {"FAT32, another start cluster named", 2, false, 0x10006, 0x20009, 0x0001, 0x0005, 0x0001},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const zktest::FatKind& kind = zktest::kFatKinds[k.kind];
    zktest::FatTestVolume vol;
    ASSERT_TRUE(vol.Make(kind.mkfs, kind.sectors, kind.type));
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    if (k.wideTree) {
      fs->dirTree = new FAT_DIR_BLOCKS(fs, v->totalSectors);
      fs->dirTree->wideClustersIn16 = 1;
    }
    const u32 spc = v->sectorsPerCluster;
    const u32 source = v->ClusterToSector(10);
    // The entry lies in the cluster's last sector, slot 3.
    const u32 entrySector = source + spc - 1;
    SectorBytes disk(v->ClusterToSector(40));
    u8* e = &disk.bytes[entrySector * 512ull + 3 * 32];
    std::memcpy(e, "FILE    TXT", 11);
    e[11] = 0x20;
    Put16(e + 20, k.bytes20);
    Put16(e + 26, 0x0005);   // the low half every case's old start has
    if (k.oldStart != 0x10005 && k.oldStart != 0x10006) Put16(e + 26, k.oldStart);

    Mover* mover = new Mover(&disk, spc * 512);
    ASSERT_EQ(mover->Init(4), 0u);
    ASSERT_EQ(mover->AddJob(source, v->ClusterToSector(20), v->ClusterToSector(30)), 1u);
    ASSERT_EQ(mover->ReadSources(), 0u);
    EXECUTOR_FAT executor(fs);
    executor.UseMover(mover);
    // After the first stage the tree names the entry at the temporary cluster.
    const u32 list[] = {v->ClusterToSector(30) + spc - 1, 3, 0};
    executor.UpdateQueueMemory(k.oldStart, k.newStart, list);

    const u8* q = mover->FindJobBuffer(v->ClusterToSector(30), spc - 1);
    ASSERT_NE(q, nullptr);
    q += 3 * 32;
    EXPECT_EQ(Get16(q + 26), k.want26);
    EXPECT_EQ(Get16(q + 20), k.want20);
    executor.Release();
  }
}

}  // namespace
