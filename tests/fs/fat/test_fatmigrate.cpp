// The FAT rebuild for a new geometry on real volumes: the cluster size of mkfs.fat
// volumes filled with mtools is halved after the area the larger FAT needs has been
// emptied, and fsck.fat and mtools judge the result; refusals leave the image as it
// was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/fsbase/BadSect.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "fatmove_Content.h"
#include "progress_Recorder.h"

namespace {

using zktest::FatTestVolume;
using zktest::RunResult;

struct HalvingCase {
  const char* name;
  const char* mkfs;
  u32 sectors;
  unsigned type;
};

const HalvingCase kHalvingCases[] = {
    {"FAT16", "-F 16 -s 4", 40000, 0x06},
    {"FAT32", "-F 32 -s 2", 140000, 0x0B},
};

// The layout of the same volume with half the cluster size, its data area starting
// on the old grid, so that every old cluster begins a new one.
FAT_VOLUME_INFO* HalvedLayout(const FAT_VOLUME_INFO* o) {
  auto* n = new FAT_VOLUME_INFO;
  const u32 c = o->sectorsPerCluster / 2;
  const ZKSTATUS rc = n->CalcLayout(o->firstFatSector, FAT_SECTOR_BYTES, o->totalSectors, c, o->FirstDataSect() % c,
                                    o->fatCount, o->rootEntries, o->fatType == FAT_TYPE_32, false);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(n->fatType, o->fatType);
  EXPECT_GE(n->FirstDataSect(), o->FirstDataSect());
  EXPECT_EQ((n->FirstDataSect() - o->FirstDataSect()) % c, 0u);
  return n;
}

class FatMigrate : public ::testing::TestWithParam<HalvingCase> {
 protected:
  void SetUp() override {
    const HalvingCase& k = GetParam();
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    ASSERT_TRUE(zktest::FillMixedContent(vol));
  }

  FAT_FILESYSTEM* Open(const std::string& faults = "") {
    EXPECT_TRUE(vol.Start(faults));
    FAT_FILESYSTEM* fs = vol.TakeFs();
    EXPECT_NE(fs, nullptr);
    return fs;
  }

  // Empties the old clusters that the larger FATs (and the moved root) cover and
  // those past the new last cluster; the image is then written back.
  void EmptyNewSystemArea() {
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* o = fs->volumeInfo;
    FAT_VOLUME_INFO* n = HalvedLayout(o);
    const u32 head = o->SectorToCluster(n->FirstDataSect() - 1);
    if (head >= 2) {
      ASSERT_EQ(fs->EvacuateClusters(2, head), 0u);
    }
    u32 tail = o->MaxCluster() + 1;
    while (tail > 2 && (fs->MapCluster(n, tail - 1) == 0 || fs->MapCluster(n, tail - 1) + 1 > n->MaxCluster())) --tail;
    if (tail <= o->MaxCluster()) {
      ASSERT_EQ(fs->EvacuateClusters(tail, o->MaxCluster()), 0u);
    }
    delete n;
    vol.Stop();
    RunResult fsck = vol.Fsck();
    ASSERT_EQ(fsck.status, 0) << fsck.output;
  }

  // The listing without its free-space line (smaller clusters waste less, larger
  // FATs take more) and every file's md5.
  std::string Fingerprint() {
    std::string f = zktest::ContentFingerprint(vol);
    EXPECT_NE(f.find("copy status 0\n"), std::string::npos) << f;
    const size_t at = f.find(" bytes free\n");
    EXPECT_NE(at, std::string::npos) << f;
    if (at != std::string::npos) {
      const size_t from = f.rfind('\n', at);
      f.erase(from, at + 11 - from);
    }
    return f;
  }

  FatTestVolume vol;
};

TEST_P(FatMigrate, HalvingTheClusterSizeKeepsEveryFile) {
  const std::string before = Fingerprint();
  EmptyNewSystemArea();
  ASSERT_EQ(Fingerprint(), before);

  FAT_FILESYSTEM* fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* o = fs->volumeInfo;
  const u32 oldSpc = o->sectorsPerCluster;
  // A lost chain of two clusters and a bad cluster, both among the free ones.
  u32 lost = 0;
  for (u32 c = o->MaxCluster() / 2; c + 3 < o->MaxCluster() && !lost; ++c)
    if (o->GetNextCluster(c) == 0 && o->GetNextCluster(c + 1) == 0 && o->GetNextCluster(c + 2) == 0) lost = c;
  ASSERT_NE(lost, 0u);
  o->SetNextCluster(lost, lost + 1);
  o->SetNextCluster(lost + 1, FAT_END_OF_CHAIN);
  const u32 badOld = lost + 2;
  o->SetNextCluster(badOld, FAT_BAD_CLUSTER_SET);
  ASSERT_EQ(fs->FlushFat(), 0u);
  FAT_VOLUME_INFO* n = HalvedLayout(o);
  const u32 lostNew = fs->MapCluster(n, lost);
  const u32 badNew = fs->MapCluster(n, badOld);
  const u32 newFirstData = n->FirstDataSect();
  ASSERT_NE(lostNew, 0u);
  ASSERT_NE(badNew, 0u);
  {
    zktest::ProgressRecorder recorder;
    ASSERT_EQ(fs->MigrateGeometry(n, nullptr), 0u);
    EXPECT_EQ(recorder.texts.count("Changing structures"), 1u);
  }
  EXPECT_EQ(fs->volumeInfo, n);
  EXPECT_EQ(fs->volumeInfo->sectorsPerCluster, oldSpc / 2);
  vol.Stop();

  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(Fingerprint(), before);

  fs = Open();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  EXPECT_EQ(v->sectorsPerCluster, oldSpc / 2);
  EXPECT_EQ(v->FirstDataSect(), newFirstData);
  // The lost chain is free; both halves of the bad cluster are bad.
  for (u32 c = lostNew; c < lostNew + 4; ++c) EXPECT_EQ(v->GetNextCluster(c), 0u) << c;
  EXPECT_TRUE(FatIsBad(v->GetNextCluster(badNew)));
  EXPECT_TRUE(FatIsBad(v->GetNextCluster(badNew + 1)));
  EXPECT_EQ(v->GetBadClusterCount(), 2u);
  const u32 fatStart = v->firstFatSector, fatSectors = v->sectorsPerFat;
  vol.Stop();
  EXPECT_TRUE(zktest::ReadSectors(vol.Image(), vol.kStart + fatStart, fatSectors) ==
              zktest::ReadSectors(vol.Image(), vol.kStart + fatStart + fatSectors, fatSectors));
}

// Whatever refuses the rebuild does so before the first write: the image stays
// byte for byte as it was and the volume keeps its old record.
TEST_P(FatMigrate, RefusalsComeBeforeAnyWrite) {
  struct Case {
    const char* what;
    bool emptied;   // the new system area emptied first
    ZKSTATUS want;
    // Prepares the volume in memory (nothing written) and gives the bad-sector list.
    std::function<void(FAT_FILESYSTEM*, FAT_VOLUME_INFO* n, BAD_SECT_LIST*)> prepare;
  };
  const Case cases[] = {
      {"entries whose data lies where the larger FAT goes", false, ZK_INVALID_CLUSTER,
       [](FAT_FILESYSTEM*, FAT_VOLUME_INFO*, BAD_SECT_LIST*) {}},
      {"a chain that runs in a circle", true, ZK_INVALID_CLUSTER,
       [](FAT_FILESYSTEM* fs, FAT_VOLUME_INFO*, BAD_SECT_LIST*) {
         // The last cluster of the longest chain links back to its first.
         FAT_VOLUME_INFO* v = fs->volumeInfo;
         u32 best = 0, bestLength = 0;
         for (u32 h = v->fat->GetNextChainHead(2); h != FAT_NONE && h <= v->MaxCluster(); h = v->fat->GetNextChainHead(h + 1)) {
           u32 length = 0;
           if (v->GetChainLength(h, &length) == 0 && length > bestLength) {
             best = h;
             bestLength = length;
           }
         }
         ASSERT_GT(bestLength, 2u);
         u32 last = best;
         while (!FatIsEndOrBad(v->GetNextCluster(last))) last = v->GetNextCluster(last);
         v->SetNextCluster(last, best);
       }},
      {"a listed bad sector before the data area", true, ZK_FS_AREA,
       [](FAT_FILESYSTEM* fs, FAT_VOLUME_INFO*, BAD_SECT_LIST* bad) {
         ASSERT_EQ(bad->Add(fs->volumeInfo->firstFatSector + 1), 0u);
       }},
      {"a listed bad sector in a cluster that holds data", true, ZK_LINK_TO_BAD,
       [](FAT_FILESYSTEM* fs, FAT_VOLUME_INFO*, BAD_SECT_LIST* bad) {
         FAT_VOLUME_INFO* v = fs->volumeInfo;
         const u32 used = v->fat->GetNextChainHead(2);
         ASSERT_NE(used, FAT_NONE);
         ASSERT_EQ(bad->Add(v->ClusterToSector(used)), 0u);
       }},
  };
  const std::string before = Fingerprint();
  bool emptied = false;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.emptied && !emptied) {
      EmptyNewSystemArea();
      emptied = true;
    }
    const std::string sha = zktest::Sha256(vol.Image());
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* o = fs->volumeInfo;
    const u32 spc = o->sectorsPerCluster;
    FAT_VOLUME_INFO* n = HalvedLayout(o);
    BAD_SECT_LIST bad;
    k.prepare(fs, n, &bad);
    EXPECT_EQ(fs->MigrateGeometry(n, bad.GetCount() ? &bad : nullptr), k.want);
    EXPECT_EQ(fs->volumeInfo, o);
    EXPECT_EQ(o->sectorsPerCluster, spc);
    EXPECT_EQ(fs->dirTree, nullptr);
    vol.Stop();
    EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
  }
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  EXPECT_EQ(Fingerprint(), before);
}

// A write that fails once the new record is taken does not end the rebuild: the
// remaining steps still run (the boot sector gets the new geometry) and the
// failure is what the caller gets.
TEST_P(FatMigrate, AFailedFatWriteIsReturnedAndTheRestStillRuns) {
  EmptyNewSystemArea();
  u32 failAt = 0, newSpc = 0;
  {
    FAT_FILESYSTEM* fs = Open();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* n = HalvedLayout(fs->volumeInfo);
    // The first sector of the second new FAT copy: only the FAT write-back writes there.
    failAt = vol.kStart + n->firstFatSector + n->sectorsPerFat;
    newSpc = n->sectorsPerCluster;
    delete n;
    vol.Stop();
  }
  FAT_FILESYSTEM* fs = Open("write@0:" + std::to_string(failAt));
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* n = HalvedLayout(fs->volumeInfo);
  EXPECT_NE(fs->MigrateGeometry(n, nullptr), 0u);
  vol.Stop();
  const std::string boot = zktest::ReadSectors(vol.Image(), vol.kStart, 1);
  EXPECT_EQ(static_cast<u8>(boot[13]), newSpc);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatMigrate, ::testing::ValuesIn(kHalvingCases),
                         [](const ::testing::TestParamInfo<HalvingCase>& i) { return std::string(i.param.name); });

// Growing clusters: a bad cluster whose larger new cluster would also hold data
// stops the change before anything is written.
TEST(FatMigrateGrow, ABadClusterBesideDataRefusesLargerClusters) {
  const zktest::FatKind& kind = zktest::kFatKinds[1];   // FAT16, 2 sectors per cluster
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make(kind.mkfs, kind.sectors, kind.type));
  ASSERT_TRUE(zktest::FillMixedContent(vol));
  auto doubled = [](const FAT_VOLUME_INFO* o) {
    auto* n = new FAT_VOLUME_INFO;
    const u32 c = o->sectorsPerCluster * 2;
    EXPECT_EQ(n->CalcLayout(o->firstFatSector, FAT_SECTOR_BYTES, o->totalSectors, c, o->FirstDataSect() % c,
                            o->fatCount, o->rootEntries, false, false),
              0u);
    EXPECT_EQ(n->fatType, o->fatType);
    return n;
  };
  // A free cluster that shares its larger new cluster with a used one is marked
  // bad. When the last used cluster ends a pair, one more file of one cluster
  // makes one that begins a pair.
  u32 bad = 0;
  for (int attempt = 0; attempt < 2 && !bad; ++attempt) {
    if (attempt) {
      ASSERT_TRUE(zktest::PutVolumeFile(vol, "/One cluster.txt", std::string(500, 'x')));
    }
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* o = fs->volumeInfo;
    FAT_VOLUME_INFO* n = doubled(o);
    for (u32 f = 2; f <= o->MaxCluster() && !bad; ++f) {
      if (o->GetNextCluster(f) != 0) continue;
      const u32 e = fs->MapCluster(n, f);
      if (e < 2) continue;
      const u32 first = n->ClusterToSector(e);
      for (u32 x = o->SectorToCluster(first); x <= o->SectorToCluster(first + n->sectorsPerCluster - 1); ++x)
        if (x != f && x >= 2 && x <= o->MaxCluster() && o->GetNextCluster(x) != 0 && !FatIsBad(o->GetNextCluster(x)))
          bad = f;
    }
    delete n;
    if (bad) {
      o->SetNextCluster(bad, FAT_BAD_CLUSTER_SET);
      ASSERT_EQ(fs->FlushFat(), 0u);
    }
    vol.Stop();
  }
  ASSERT_NE(bad, 0u);
  const std::string sha = zktest::Sha256(vol.Image());

  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* o = fs->volumeInfo;
  FAT_VOLUME_INFO* n = doubled(o);
  EXPECT_EQ(fs->MigrateGeometry(n, nullptr), ZK_LINK_TO_BAD);
  EXPECT_EQ(fs->volumeInfo, o);
  vol.Stop();
  EXPECT_EQ(zktest::Sha256(vol.Image()), sha);
}

// Doubling the cluster size of a volume whose chains already start on the new grid
// and run in pairs: every second old cluster is linked, and a directory's last
// cluster gets empty blocks for the part the larger cluster adds.
TEST(FatMigrateGrow, DoublingLinksEverySecondClusterAndPadsDirectories) {
  const zktest::FatKind& kind = zktest::kFatKinds[1];   // FAT16, 1 KiB clusters
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make(kind.mkfs, kind.sectors, kind.type));
  // Clusters 2-9, 10-11 and the directory at 12: every chain starts a pair.
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/Eight clusters.bin", zktest::PatternBytes(8 * 1024, 1)));
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/TWO.BIN", zktest::PatternBytes(1500, 2)));
  ASSERT_TRUE(zktest::MmdIn(vol.Image(), vol.kStart, "/A directory"));
  const std::string before = zktest::ContentFingerprint(vol);
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* o = fs->volumeInfo;
  ASSERT_TRUE(FatIsEndOrBad(o->GetNextCluster(12)) && !FatIsBad(o->GetNextCluster(12)) && o->GetNextCluster(13) == 0 &&
              o->GetNextCluster(9) != 0 && o->GetNextCluster(11) != 0)
      << "the chains are not at clusters 2-9, 10-11 and 12";
  auto* n = new FAT_VOLUME_INFO;
  const u32 c = o->sectorsPerCluster * 2;
  ASSERT_EQ(n->CalcLayout(o->firstFatSector, FAT_SECTOR_BYTES, o->totalSectors, c, o->FirstDataSect() % c, o->fatCount,
                          o->rootEntries, false, false),
            0u);
  ASSERT_EQ(n->fatType, o->fatType);
  ASSERT_LE(n->FirstDataSect(), o->FirstDataSect());
  ASSERT_EQ((o->FirstDataSect() - n->FirstDataSect()) % c, 0u);
  const u32 fileNew = fs->MapCluster(n, 2);
  const u32 dirNew = fs->MapCluster(n, 12);
  const u32 dirPad = o->ClusterToSector(13);   // the sectors the larger cluster adds
  ASSERT_EQ(fs->MapCluster(n, 3), fileNew);
  ASSERT_EQ(zktest::Run("printf 'stale' | dd of=" + zktest::Quote(vol.Image()) + " bs=512 seek=" +
                        std::to_string(vol.kStart + dirPad) + " conv=notrunc status=none").status, 0);
  ASSERT_EQ(fs->MigrateGeometry(n, nullptr), 0u);
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  std::string after = zktest::ContentFingerprint(vol);
  // Larger clusters leave less free space; all else is as before.
  auto dropFree = [](std::string f) {
    const size_t at = f.find(" bytes free\n");
    if (at != std::string::npos) f.erase(f.rfind('\n', at), at + 11 - f.rfind('\n', at));
    return f;
  };
  EXPECT_EQ(dropFree(after), dropFree(before));
  ASSERT_TRUE(vol.Start());
  fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  EXPECT_EQ(v->sectorsPerCluster, c);
  // Eight old clusters became a chain of four, linked one after another.
  u32 length = 0;
  ASSERT_EQ(v->GetChainLength(fileNew, &length), 0u);
  EXPECT_EQ(length, 4u);
  for (u32 k = 0; k < 3; ++k) EXPECT_EQ(v->GetNextCluster(fileNew + k), fileNew + k + 1);
  EXPECT_TRUE(FatIsEndOrBad(v->GetNextCluster(dirNew)));
  vol.Stop();
  // The added part of the directory's cluster holds no stale entries.
  EXPECT_EQ(zktest::ReadSectors(vol.Image(), vol.kStart + dirPad, 2), std::string(1024, '\0'));
}

// A FAT32 volume becoming FAT16 with clusters twice as large: the root chain's
// entries end in the fixed root area and the volume has no root cluster.
TEST(FatMigrateGrow, Fat32BecomesFat16WithAFixedRoot) {
  const zktest::FatKind& kind = zktest::kFatKinds[2];   // FAT32, 512-byte clusters
  FatTestVolume vol;
  ASSERT_TRUE(vol.Make(kind.mkfs, kind.sectors, kind.type));
  // The root chain at 2, cluster 3 left free, then chains of pairs from 4 on.
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/PLACE.HLD", "x"));
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/Eight clusters.bin", zktest::PatternBytes(8 * 512, 1)));
  ASSERT_TRUE(zktest::PutVolumeFile(vol, "/TWO.BIN", zktest::PatternBytes(700, 2)));
  ASSERT_EQ(vol.Mtools("mdel ::/PLACE.HLD").status, 0);
  const std::string before = zktest::ContentFingerprint(vol);
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FAT_VOLUME_INFO* o = fs->volumeInfo;
  ASSERT_EQ(o->rootCluster, 2u);
  ASSERT_TRUE(o->GetNextCluster(3) == 0 && o->GetNextCluster(4) == 5 && o->GetNextCluster(12) == 13)
      << "the chains are not at clusters 4-11 and 12-13";
  auto* n = new FAT_VOLUME_INFO;
  const u32 c = o->sectorsPerCluster * 2;
  ASSERT_EQ(n->CalcLayout(o->firstFatSector, FAT_SECTOR_BYTES, o->totalSectors, c, o->FirstDataSect() % c, o->fatCount,
                          512, false, false),
            0u);
  ASSERT_EQ(n->fatType, FAT_TYPE_16);
  ASSERT_EQ((o->FirstDataSect() - n->FirstDataSect()) % c, 0u);
  ASSERT_EQ(fs->MigrateGeometry(n, nullptr), 0u);
  EXPECT_EQ(fs->volumeInfo->rootCluster, 0u);
  vol.Stop();
  RunResult fsck = vol.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  auto dropFree = [](std::string f) {
    const size_t at = f.find(" bytes free\n");
    if (at != std::string::npos) f.erase(f.rfind('\n', at), at + 11 - f.rfind('\n', at));
    return f;
  };
  EXPECT_EQ(dropFree(zktest::ContentFingerprint(vol)), dropFree(before));
  RunResult info = vol.Mtools("minfo ::");
  EXPECT_NE(info.output.find("FAT16"), std::string::npos) << info.output;
}

}  // namespace
