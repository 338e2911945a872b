// Alignment of FAT data for larger clusters on mkfs.fat volumes filled with mtools:
// the phase choice, the move map's shape, refusals before any write, and whole
// volumes aligned and checked by fsck.fat and mtools.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/fsbase/BadSect.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "fatmove_Content.h"

namespace {

using zktest::FatTestVolume;

// Lays files of chosen cluster counts on fresh FAT volumes and checks how their chains are
// regrouped for a larger cluster size. A group is R clusters, where R is the new sectors per
// cluster divided by the old, and the phase shifts where groups start, counted from cluster 2.
// Tests fill an image while the engine is stopped, then open it and ask the file system for a
// phase, a move map or a whole alignment. The engine is stopped again before the image is hashed,
// fingerprinted or given to fsck.
constexpr u32 kCluster = 1024;   // FAT16 -s 2

class FatAlign : public ::testing::Test {
 protected:
  void Make(const char* mkfs = "-F 16 -s 2", u32 sectors = 40000) { ASSERT_TRUE(vol.Make(mkfs, sectors, 0x06)); }
  // Files of the given cluster counts, copied in order onto a fresh volume (each
  // one lands right after the one before).
  void PutFiles(const std::vector<u32>& clusters) {
    // Sizes are exact multiples of kCluster, so a count of 3 gives 3072 bytes and fills three
    // clusters. This holds only on volumes with two 512-byte sectors per cluster, so tests with
    // other cluster sizes need another way to fill them.
    for (size_t i = 0; i < clusters.size(); ++i)
      ASSERT_TRUE(zktest::PutVolumeFile(vol, zktest::Cat({"F", std::to_string(i), ".BIN"}),
                                        zktest::PatternBytes(clusters[i] * kCluster, static_cast<unsigned>(i + 1))));
  }
  // A fatal ASSERT cannot be used in a function that returns a value, so callers must check the
  // result for null themselves.
  FAT_FILESYSTEM* Open() {
    EXPECT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    EXPECT_NE(fs, nullptr);
    return fs;
  }
  static void NewMap(FAT_VOLUME_INFO* v) {
    delete v->moveMap;
    // Cluster numbers start at 2, so two extra entries let the map be indexed directly by any
    // number up to MaxCluster.
    v->moveMap = new CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
    ASSERT_EQ(v->moveMap->MakeEmpty(true), 0u);
  }
  // A target of 0 means the cluster stays where it is, so only real moves enter the result and an
  // empty map means nothing moves.
  static std::map<u32, u32> Map(FAT_VOLUME_INFO* v) {
    std::map<u32, u32> m;
    for (u32 c = 2; c <= v->MaxCluster(); ++c)
      if (u32 t = v->moveMap->GetNextCluster(c)) m[c] = t;
    return m;
  }
  // Stops the engine before fsck reads the image. Volume pointers taken from Open must not be used
  // after this call.
  void ExpectClean() {
    vol.Stop();
    zktest::RunResult fsck = vol.Fsck();
    EXPECT_EQ(fsck.status, 0) << fsck.output;
  }

  FatTestVolume vol;
};

TEST_F(FatAlign, TheMapHasTheShapeThePiecesAsk) {
  struct Case {
    const char* what;
    std::vector<u32> files;   // cluster counts, laid out from cluster 2
    u32 newSpc;
    std::map<u32, u32> want;
  };
  // With two old sectors per cluster, newSpc 4 gives R = 2 and group starts 2, 4, 6. Files {3, 1}
  // occupy 2..4 and 5; the tail of the first file holds group 4..5, so cluster 5 goes to 6. In the
  // last case the files start at 2, 3 and 5. A target may itself be a cluster that moves: 3 goes
  // to 4 while 4 goes to 5.
  const Case cases[] = {
      {"chains on the grid, contiguous: nothing moves", {2, 4, 2}, 4, {}},
      {"R = 4 with whole groups: nothing moves", {4, 8}, 8, {}},
      {"R = 2, three clusters from a group start stay; the next file moves up", {3, 1}, 4, {{5, 6}}},
      {"files off the grid go to the lowest free groups", {1, 2, 2}, 4, {{3, 4}, {4, 5}, {5, 6}, {6, 7}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Make();
    PutFiles(k.files);
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    NewMap(v);
    ASSERT_EQ(fs->BuildAlignmentMap(k.newSpc, 0, 2, v->MaxCluster()), 0u);
    EXPECT_EQ(Map(v), k.want);
    vol.Stop();
  }
}

TEST_F(FatAlign, ThePhaseWithTheHighestScoreWinsAndTiesTakeTheLowest) {
  struct Case {
    const char* what;
    std::vector<u32> files;
    u32 newSpc;
    u32 want;
  };
  // Files {1, 2, 2, 2} start at clusters 2, 3, 5 and 7; phase 1 puts group starts on 3, 5 and 7
  // and misses only the first file. Files {3, 4, 4} start at 2, 5 and 9, and with R = 4 phase 3
  // hits both 5 and 9. Files {1, 1} fit one start under either phase, which makes the tie.
  const Case cases[] = {
      {"pairs from cluster 2", {2, 2, 2}, 4, 0},
      {"one odd file first, pairs after it", {1, 2, 2, 2}, 4, 1},
      {"equal scores", {1, 1}, 4, 0},
      {"R = 4, three clusters in front", {3, 4, 4}, 8, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Make();
    PutFiles(k.files);
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    const u64 prevBefore = fs->volumeInfo->prevLookups;
    EXPECT_EQ(fs->GetBestAlignmentOffset(k.newSpc), k.want);
    // Chain heads come from the head bitmap, not from predecessor searches.
    EXPECT_EQ(fs->volumeInfo->prevLookups, prevBefore);
    vol.Stop();
  }
}

TEST_F(FatAlign, MixedContentIsAlignedAndTheVolumeStaysWhole) {
  struct Case {
    const char* what;
    const char* mkfs;
    u32 sectors;
    u32 newSpc;
    u32 vacate;   // old clusters at the front that become system area
    unsigned type;
  };
  const Case cases[] = {
      {"FAT16 1 KB to 4 KB", "-F 16 -s 2", 40000, 8, 0, 0x06},
      {"FAT16 1 KB to 8 KB with the front vacated", "-F 16 -s 2", 40000, 16, 37, 0x06},
      {"FAT32 512 B to 4 KB, the root cluster follows", "-F 32 -s 1", 80000, 8, 0, 0x0B},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    ASSERT_TRUE(zktest::FillMixedContent(vol));
    const std::string before = zktest::ContentFingerprint(vol);
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const u32 kphase = fs->GetBestAlignmentOffset(k.newSpc);
    // AlignClusters takes its bounds in sectors, while the map and the alignment check take
    // clusters. Vacating 37 clusters of two sectors moves the first sector up by 74 and makes 39
    // the first allowed cluster.
    const u32 first = v->FirstDataSect() + k.vacate * v->sectorsPerCluster;
    // Only FAT32 keeps its root directory in a cluster chain that can move. On FAT16 the value
    // stays 0 and a null pointer is passed instead.
    u32 root = v->fatType == FAT_TYPE_32 ? v->rootCluster : 0;
    const u32 firstAllowed = 2 + k.vacate;
    // The data must start out unaligned, or the success checked after the call would prove
    // nothing.
    EXPECT_FALSE(fs->IsDataAligned(k.newSpc, kphase, firstAllowed, v->MaxCluster()));
    ASSERT_EQ(fs->AlignClusters(k.newSpc, kphase, first, v->totalSectors, root ? &root : nullptr), 0u);
    EXPECT_TRUE(fs->IsDataAligned(k.newSpc, kphase, firstAllowed, v->MaxCluster()));
    if (root) {
      EXPECT_EQ(v->rootCluster, root);
    }
    // An entry of 0 marks a free cluster, so no chain may be left in the vacated front.
    for (u32 c = 2; c < firstAllowed; ++c) EXPECT_EQ(v->GetNextCluster(c), 0u) << c;
    // A second alignment finds nothing to do.
    // It reads each link about twice (two passes) and searches no predecessor.
    NewMap(v);
    const u64 nextBefore = v->nextLookups, prevBefore = v->prevLookups;
    ASSERT_EQ(fs->BuildAlignmentMap(k.newSpc, kphase, firstAllowed, v->MaxCluster()), 0u);
    EXPECT_LE(v->nextLookups - nextBefore, 2ull * v->GetUsedClusterCount());
    EXPECT_EQ(v->prevLookups, prevBefore);
    EXPECT_TRUE(Map(v).empty());
    delete v->moveMap;
    // The map made for the second pass is dropped here, and the pointer is cleared so that the
    // volume does not keep a freed one when it is stopped.
    v->moveMap = nullptr;
    ExpectClean();
    EXPECT_EQ(zktest::ContentFingerprint(vol), before);
  }
}

TEST_F(FatAlign, AlignedDataIsNotWrittenAtAll) {
  Make();
  // The files start at clusters 2, 4 and 8, all group starts for R = 2, so no cluster has to move
  // and the image hash must stay the same.
  PutFiles({2, 4, 6});
  const std::string sha = zktest::Sha256(vol.Image());
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  ASSERT_EQ(fs->AlignClusters(4, 0, v->FirstDataSect(), v->totalSectors, nullptr), 0u);
  vol.Stop();
  EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
}

TEST_F(FatAlign, BadClustersKeepTheirGroupsEmpty) {
  Make();
  // With R = 4 these files need 1 + 1 + 1 + 2 = 5 groups. The first five groups start at 2, 6, 10,
  // 14 and 18, so the bad cluster sits in a group that the packing would otherwise reach.
  PutFiles({1, 3, 2, 5});
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // Cluster 18 is free; its group (18..21 for R = 4) must stay empty.
  BAD_SECT_LIST bad;
  ASSERT_EQ(bad.Add(v->ClusterToSector(18)), 0u);
  ASSERT_EQ(fs->AddBadSectors(&bad), 0u);
  ASSERT_EQ(fs->AlignClusters(8, 0, v->FirstDataSect(), v->totalSectors, nullptr), 0u);
  EXPECT_TRUE(FatIsBad(v->GetNextCluster(18)));
  for (u32 c : {19u, 20u, 21u}) EXPECT_EQ(v->GetNextCluster(c), 0u) << c;
  EXPECT_TRUE(fs->IsDataAligned(8, 0, 2, v->MaxCluster()));
  ExpectClean();
}

TEST_F(FatAlign, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* what;
    std::vector<u32> files;
    u32 newSpc;
    u32 badCluster;   // 0: none
    u32 vacate;
    u32 newSectors;   // 0: the volume's own
    ZKSTATUS want;
  };
  // Vacating 8 clusters clears 2..9, which includes bad cluster 7. Vacating 2 clears only 2..3,
  // but with R = 4 the group 2..5 starts there and holds bad cluster 5. In the third case 24
  // sectors leave 12 clusters, or six groups, while four files of three clusters need two groups
  // each, eight in all.
  const Case cases[] = {
      {"a bad cluster in the vacated front", {3, 1}, 4, 7, 8, 0, 509},
      {"a bad cluster in a group that starts in the vacated front", {2}, 8, 5, 2, 0, 509},
      {"no free group left below the new end", {3, 3, 3, 3}, 4, 0, 0, 24, 2008},
      {"a cluster size that is no multiple", {2}, 3, 0, 0, 0, 4},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Make();
    PutFiles(k.files);
    const std::string sha = zktest::Sha256(vol.Image());
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    // The bad cluster only in memory: the image must stay as it is.
    if (k.badCluster) {
      BAD_SECT_LIST bad;
      ASSERT_EQ(bad.Add(v->ClusterToSector(k.badCluster)), 0u);
      ASSERT_EQ(fs->AddBadSectors(&bad), 0u);
    }
    const u32 first = v->FirstDataSect() + k.vacate * v->sectorsPerCluster;
    // newSectors counts data sectors only; the size argument also covers the system area, so
    // FirstDataSect is added.
    const u32 size = k.newSectors ? v->FirstDataSect() + k.newSectors : v->totalSectors;
    EXPECT_EQ(fs->AlignClusters(k.newSpc, 0, first, size, nullptr), k.want);
    // A refused call must not leave a half-built move map on the volume.
    EXPECT_EQ(v->moveMap, nullptr);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
}

TEST_F(FatAlign, ACyclicChainEndsEveryWalk) {
  Make();
  PutFiles({4, 3});
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  // The second file (6..8) loops back from its last cluster to its second.
  ASSERT_GE(v->GetNextCluster(8), FAT_END_OF_CHAIN);
  // The chain now runs 6, 7, 8, 7, 8 and so on, with no end mark, so a walk that waits for one
  // would never return.
  v->SetNextCluster(8, 7);
  // With R = 2 the only phases are 0 and 1. Which one wins on a broken chain is left open; the
  // call just has to return a valid one.
  EXPECT_LE(fs->GetBestAlignmentOffset(4), 1u);
  NewMap(v);
  EXPECT_EQ(fs->BuildAlignmentMap(4, 0, 2, v->MaxCluster()), 2004u);
  EXPECT_FALSE(fs->IsDataAligned(4, 0, 2, v->MaxCluster()));
  // Cluster 7 now has two predecessors, 6 and 8, so a backward walk can circle as well. The result
  // is bounded by the cluster count instead of being fixed.
  EXPECT_LE(fs->GetClusterChainPosition(7), v->clusterCount + 1);
  // Nothing of this reaches the image.
  delete v->moveMap;
  v->moveMap = nullptr;
  vol.Stop();
}

TEST_F(FatAlign, TheChainPositionCountsPredecessors) {
  Make();
  PutFiles({5});
  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  // The file fills clusters 2..6, so the position counts from 0 at the head: cluster 4 has two
  // clusters before it and yields 2.
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(fs->GetClusterChainPosition(2 + i), i);
  vol.Stop();
}

}  // namespace
