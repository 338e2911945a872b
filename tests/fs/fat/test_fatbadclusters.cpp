// Bad clusters of a FAT volume: marking from sector lists, listing, read tests,
// and the evacuation of a cluster range through the move map.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFlatImage.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "progress_Recorder.h"

namespace {

using zktest::FatTestVolume;

// A FAT16 volume with a tail after its last cluster and one file of three clusters.
class FatBadClusters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vol.Make("-F 16 -s 4 -a", 40032, 0x06));
    ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("data"), std::string(5000, 'd')));
    ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("data"), "/DATA.BIN"));
    Open();
  }
  void Open(const std::string& faults = "") {
    vol.Stop();
    ASSERT_TRUE(vol.Start(faults));
    fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    v = fs->volumeInfo;
    fatStart = v->firstFatSector;
  }
  u32 FirstSector(u32 cluster) const { return v->ClusterToSector(cluster); }
  u32 TailSector() const { return v->FirstDataSect() + v->clusterCount * v->sectorsPerCluster; }
  // The FAT16 entry of the cluster as the first FAT copy on the image holds it.
  // (It may be asked with the engine stopped.)
  unsigned DiskEntry(u32 cluster) const {
    std::string s = zktest::ReadSectors(vol.Image(), vol.kStart + fatStart + cluster / 256, 1);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + (cluster % 256) * 2;
    return p[0] | (p[1] << 8);
  }
  static std::vector<u32> Sectors(const BAD_SECT_LIST& l) {
    return std::vector<u32>(l.GetSectors(), l.GetSectors() + l.GetCount());
  }
  FatTestVolume vol;
  FAT_FILESYSTEM* fs = nullptr;
  FAT_VOLUME_INFO* v = nullptr;   // the open volume's; gone once it stops
  u32 fatStart = 0;
};

TEST_F(FatBadClusters, SetAndGetRoundTripTheListedFreeClustersOnly) {
  ASSERT_LT(TailSector(), v->totalSectors) << "the volume needs a tail";
  const u32 used = 2;   // DATA.BIN's first cluster
  ASSERT_NE(v->GetNextCluster(used), 0u);
  const u32 freeA = 40, freeB = 41 + 100;
  BAD_SECT_LIST list;
  const u32 start = vol.kStart;
  for (u32 s : {start + FirstSector(freeA) + 3, start + FirstSector(freeB), start + FirstSector(used) + 1,
                start + 1, start + TailSector(), start - 1, start + FirstSector(freeA)})
    ASSERT_EQ(list.Add(s), 0u);
  ASSERT_EQ(fs->SetBadSectors(&list), 0u);
  Open();
  BAD_SECT_LIST got;
  ASSERT_EQ(fs->GetBadSectors(&got), 0u);
  std::vector<u32> want;
  for (u32 c : {freeA, freeB})
    for (u32 k = 0; k < v->sectorsPerCluster; ++k) want.push_back(FirstSector(c) + k);
  EXPECT_EQ(Sectors(got), want);
  vol.Stop();
  EXPECT_EQ(DiskEntry(freeA), 0xFFF7u);
  EXPECT_EQ(DiskEntry(freeB), 0xFFF7u);
  EXPECT_NE(DiskEntry(used), 0xFFF7u);
  std::string data;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/DATA.BIN", data));
  EXPECT_EQ(data, std::string(5000, 'd'));
  zktest::RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  // A new list replaces the old marks.
  Open();
  BAD_SECT_LIST other;
  ASSERT_EQ(other.Add(start + FirstSector(freeB)), 0u);
  ASSERT_EQ(fs->SetBadSectors(&other), 0u);
  vol.Stop();
  EXPECT_EQ(DiskEntry(freeA), 0u);
  EXPECT_EQ(DiskEntry(freeB), 0xFFF7u);
}

TEST_F(FatBadClusters, AddStopsAtTheFirstSectorThatCannotBeMarked) {
  struct Case {
    const char* what;
    std::vector<u32> sectors;   // partition-relative; 0xFFFF0000 + c: first sector of cluster c
    ZKSTATUS want;
    std::vector<u32> markedAfter;
  };
  const u32 C = 0xFFFF0000u;
  const Case cases[] = {
      {"system area", {1}, ZK_FS_AREA, {}},
      {"data in the cluster", {C + 50, C + 2, C + 51}, ZK_LINK_TO_BAD, {50}},
      {"free clusters and a bad one again", {C + 60, C + 61, C + 60}, ZK_OK, {60, 61}},
      {"the tail is passed over", {0xFFFFFFFEu, C + 70}, ZK_OK, {70}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fs->ClearBadSectors(), ZK_OK);
    BAD_SECT_LIST list;
    for (u32 s : c.sectors) {
      const u32 sector = s == 0xFFFFFFFEu ? TailSector() : s >= C ? FirstSector(s - C) : s;
      ASSERT_EQ(list.Add(sector), 0u);
    }
    EXPECT_EQ(fs->AddBadSectors(&list), c.want);
    std::vector<u32> marked;
    for (u32 cl = 2; cl <= v->MaxCluster(); ++cl)
      if (FatIsBad(v->GetNextCluster(cl))) marked.push_back(cl);
    EXPECT_EQ(marked, c.markedAfter);
  }
  EXPECT_EQ(fs->AddBadSectors(nullptr), ZK_BAD_PARAMETER);
  EXPECT_EQ(fs->SetBadSectors(nullptr), ZK_BAD_PARAMETER);
  EXPECT_EQ(fs->GetBadSectors(nullptr), ZK_BAD_PARAMETER);
}

TEST_F(FatBadClusters, ReadTestListsTheUnreadableSectorOfAMarkedCluster) {
  BAD_SECT_LIST none;
  EXPECT_EQ(fs->TestBadClusters(&none), 0u);   // no bad cluster: nothing to divide by
  EXPECT_EQ(none.GetCount(), 0u);
  const u32 marked = 90;
  BAD_SECT_LIST mark;
  ASSERT_EQ(mark.Add(vol.kStart + FirstSector(marked)), 0u);
  ASSERT_EQ(fs->SetBadSectors(&mark), 0u);
  const u32 failing = vol.kStart + FirstSector(marked) + 2;
  Open("read@0:" + std::to_string(failing));
  BAD_SECT_LIST found;
  zktest::ProgressRecorder shown;
  ASSERT_EQ(fs->TestBadClusters(&found), 0u);
  EXPECT_EQ(Sectors(found), std::vector<u32>{failing - vol.kStart});
  EXPECT_EQ(shown.texts.count("Checking for bad sectors"), 1u);
  EXPECT_EQ(shown.maxPercent, 100u);
}

TEST_F(FatBadClusters, MapWithBadListMarksTheListedFreeClustersOfTheTarget) {
  const u32 start = vol.kStart;
  struct Case {
    const char* what;
    std::vector<u32> sectors;   // partition-relative
    ZKSTATUS want;
  };
  const Case cases[] = {
      {"free cluster and the tail", {FirstSector(300) + 1, TailSector()}, ZK_OK},
      {"system area", {2}, ZK_FS_AREA},
      {"data moved out first", {FirstSector(2)}, ZK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(fs->ClearBadSectors(), ZK_OK);
    BAD_SECT_LIST list;
    for (u32 s : c.sectors) ASSERT_EQ(list.Add(start + s), 0u);
    USAGE_BITMAP* map = nullptr;
    EXPECT_EQ(fs->GenerateBitmapWithBadList(&map, &list, vol.Part()), c.want);
    if (c.want != ZK_OK) continue;
    ASSERT_NE(map, nullptr);
    const u32 bad = c.sectors[0] == FirstSector(2) ? 2 : 300;
    EXPECT_TRUE(FatIsBad(v->GetNextCluster(bad)));
    EXPECT_EQ(v->GetBadClusterCount(), 1u);
    EXPECT_EQ(map->IsSet(FirstSector(2)), bad != 2);   // DATA.BIN, unless moved out
    EXPECT_TRUE(map->IsSet(0));                  // the system area
  }
  // The moved file reads back whole.
  vol.Stop();
  std::string data;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/DATA.BIN", data));
  EXPECT_EQ(data, std::string(5000, 'd'));
  zktest::RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  Open();
  EXPECT_EQ(fs->GenerateBitmapWithBadList(nullptr, nullptr, vol.Part()), ZK_BAD_PARAMETER);
}

TEST_F(FatBadClusters, SectorRangeUse) {
  EXPECT_TRUE(fs->IsSectorRangeInUse(0, 1));
  EXPECT_TRUE(fs->IsSectorRangeInUse(FirstSector(2), 1));
  EXPECT_FALSE(fs->IsSectorRangeInUse(FirstSector(200), 8));
  v->SetNextCluster(150, 0xFFFFFFFF);
  EXPECT_TRUE(fs->IsSectorRangeInUse(FirstSector(100) + 1, FirstSector(150) - FirstSector(100)));
  EXPECT_FALSE(fs->IsSectorRangeInUse(FirstSector(100) + 1, FirstSector(150) - FirstSector(100) - 1));
  EXPECT_FALSE(fs->IsSectorRangeInUse(TailSector(), 1));
}

// Evacuation on the in-memory FAT; nothing is written.
TEST_F(FatBadClusters, EvacuationEdgeCases) {
  const u32 last = v->MaxCluster();
  // Only free and bad clusters in the range: nothing to move.
  v->SetNextCluster(500, FAT_BAD_CLUSTER_SET);
  EXPECT_EQ(fs->EvacuateClusters(400, 600), 0u);
  EXPECT_EQ(v->moveMap, nullptr);
  EXPECT_EQ(v->fat->GetReservedTotal(), 0u);
  EXPECT_EQ(fs->EvacuateClusters(10, 9), ZK_INVALID_CLUSTER);

  // 10 used clusters in the range, 9 free outside it: 2008 before anything changes.
  std::vector<u32> before;
  for (u32 c = 2; c <= last; ++c) {
    if (v->GetNextCluster(c) == 0) v->SetNextCluster(c, 0xFFFFFFFF);
  }
  for (u32 c = 100; c < 109; ++c) v->SetNextCluster(c, 0);
  for (u32 c = 1000; c < 1010; ++c) v->SetNextCluster(c, 0xFFFFFFFF);
  for (u32 c = 1010; c < 1020; ++c) v->SetNextCluster(c, 0);
  for (u32 c = 0; c <= last; ++c) before.push_back(v->GetNextCluster(c));
  EXPECT_EQ(fs->EvacuateClusters(1000, 1019), ZK_LIMITS);
  std::vector<u32> after;
  for (u32 c = 0; c <= last; ++c) after.push_back(v->GetNextCluster(c));
  EXPECT_EQ(after, before);
  EXPECT_EQ(v->moveMap, nullptr);
  EXPECT_EQ(v->fat->GetReservedTotal(), 0u);

  // With room the clusters move, but no directory entry names these chains: the
  // move stops before the old chain starts are freed, and the reservations go with
  // the map.
  v->SetNextCluster(109, 0);
  ZKSTATUS rc = fs->EvacuateClusters(1000, 1019);
  EXPECT_EQ(rc, ZK_STATUS_4003);
  for (u32 c = 1000; c < 1010; ++c) EXPECT_NE(v->GetNextCluster(c), 0u) << c;
  EXPECT_EQ(v->moveMap, nullptr);
  EXPECT_EQ(v->fat->GetReservedTotal(), 0u);
}

TEST_F(FatBadClusters, MoveMapSendsUsedClustersToFreeOnesOutsideTheRange) {
  delete v->moveMap;
  v->moveMap = new CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
  ASSERT_EQ(v->moveMap->MakeEmpty(true), 0u);
  // DATA.BIN is clusters 2..3; move them out of 2..10 (the search starts after 10).
  v->SetNextCluster(5, FAT_BAD_CLUSTER_SET);
  ASSERT_EQ(fs->MapClustersOutOfRange(0, 10), 0u);
  EXPECT_EQ(v->moveMap->GetNextCluster(2), 11u);
  EXPECT_EQ(v->moveMap->GetNextCluster(3), 12u);
  EXPECT_EQ(v->moveMap->GetNextCluster(5), 0u);   // bad clusters stay
  EXPECT_TRUE(v->fat->IsReserved(11));
  EXPECT_TRUE(v->fat->IsReserved(7));
  v->FreeReservedClusters(2, v->MaxCluster());
  delete v->moveMap;
  v->moveMap = nullptr;
}

}  // namespace

namespace {

TEST(FatPartitionProbes, CompressedVolumeFileAndEvacuationWithTheFlatImage) {
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 4", 40000, 0x06));
  const std::string host = vol.Dir().File("data");
  ASSERT_TRUE(zktest::WriteFile(host, std::string(5000, 'd')));
  ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, host, "/DATA.BIN"));
  ASSERT_TRUE(vol.Start());
  u32 found = 7;
  EXPECT_EQ(zkHasCompressedVolumeFile(vol.Part(), &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(zkHasCompressedVolumeFile(vol.Part(), nullptr), ZK_BAD_PARAMETER);

  // A range of free clusters: nothing moves, the flat image comes back.
  FLAT_FAT_IMAGE image{};
  ASSERT_EQ(zkEvacuateClusters(vol.Part(), 500, 600, &image), 0u);
  ASSERT_NE(image.fatImage, nullptr);
  EXPECT_EQ(image.fatBits, 16u);
  EXPECT_EQ(image.fatImage[0], 0xFFF8u);   // the media mark as the image holds it
  // DATA.BIN: 5,000 bytes in three 2 KiB clusters.
  EXPECT_EQ(image.fatImage[2], 3u);
  EXPECT_EQ(image.fatImage[3], 4u);
  EXPECT_EQ(image.fatImage[4], 0xFFFFu);
  // Clusters in use move out of the range; the image shows the chain elsewhere.
  ASSERT_EQ(zkEvacuateClusters(vol.Part(), 2, 10, &image), 0u);
  ASSERT_NE(image.fatImage, nullptr);
  for (u32 c = 2; c <= 10; ++c) EXPECT_EQ(image.fatImage[c], 0u) << c;
  // A range whose first cluster is above its last fails: the image is released.
  EXPECT_NE(zkEvacuateClusters(vol.Part(), 20, 10, &image), 0u);
  EXPECT_EQ(image.fatImage, nullptr);
  EXPECT_EQ(image.fatEntries, 0u);
  vol.Stop();
  std::string back;
  ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/DATA.BIN", back));
  EXPECT_EQ(back, std::string(5000, 'd'));
  zktest::RunResult fsck = zktest::FsckFat(vol.Image(), vol.kStart, 40000);
  EXPECT_EQ(fsck.status, 0) << fsck.output;

  ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, host, "/STACVOL.DSK"));
  ASSERT_TRUE(vol.Start());
  EXPECT_EQ(zkHasCompressedVolumeFile(vol.Part(), &found), 0u);
  EXPECT_EQ(found, 1u);
}

}  // namespace
