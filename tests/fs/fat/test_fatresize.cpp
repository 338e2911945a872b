// The resize slot of a FAT volume: clusters whose sectors the caller copied are
// re-placed in the FAT and the directories before the volume is rebuilt.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/fsbase/FsBase.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "TestSupport.h"
#include "fatfiles_Volume.h"
#include "progress_Recorder.h"

namespace {

TEST(FatResize, CopiedClustersAreFollowedByTheFatAndTheDirectories) {
  for (const auto& k : {zktest::kFatKinds[1], zktest::kFatKinds[2]}) {
    SCOPED_TRACE(k.name);
    zktest::FatTestVolume vol;
    ASSERT_TRUE(vol.Make(k.mkfs, k.sectors, k.type));
    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 512);
    ASSERT_TRUE(zktest::MmdIn(vol.Image(), vol.kStart, "/SUB"));
    ASSERT_TRUE(zktest::WriteFile(vol.Dir().File("big"), big));
    ASSERT_TRUE(zktest::McopyIn(vol.Image(), vol.kStart, vol.Dir().File("big"), "/SUB/BIG.BIN"));
    ASSERT_TRUE(vol.Start());
    FAT_FILESYSTEM* fs = vol.TakeFs();
    ASSERT_NE(fs, nullptr);
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    const u32 spc = v->sectorsPerCluster;
    // Every used cluster (the root's on FAT32, SUB's, all of BIG.BIN's) is copied
    // to the top of the volume.
    std::vector<u32> used;
    for (u32 c = 2; c <= v->MaxCluster(); ++c)
      if (v->GetNextCluster(c) != 0) used.push_back(c);
    ASSERT_GT(used.size(), 3u);
    FILE_EXTENTS from, to;
    std::vector<u8> buf(spc * 512);
    u32 target = v->MaxCluster() - static_cast<u32>(used.size()) - 10;
    const u32 h = static_cast<u32>(fs->handle);
    std::vector<u32> sources;
    for (u32 c : used) {
      ASSERT_EQ(zkLogRead(h, v->ClusterToSector(c), buf.data(), spc), 0u);
      ASSERT_EQ(zkLogWrite(h, v->ClusterToSector(target), buf.data(), spc), 0u);
      ASSERT_EQ(from.Add(v->ClusterToSector(c), spc), 0u);
      ASSERT_EQ(to.Add(v->ClusterToSector(target), spc), 0u);
      sources.push_back(c);
      ++target;
    }
    // The volume keeps its size: the rebuild after the re-placing changes nothing else.
    {
      zktest::ProgressRecorder shown;
      EXPECT_EQ(fs->Resize(0, k.sectors, &from, &to), 0u);
      EXPECT_EQ(shown.texts.count("Changing structures"), 1u);
      EXPECT_GE(shown.maxPercent, 25u);   // past the re-placing and the directories
    }
    // The rebuilt layout may give the FATs a sector more than mkfs.fat did: the old
    // places inside the new system area are no clusters any more.
    FAT_VOLUME_INFO* nv = fs->volumeInfo;
    const u32 newFirstData = nv->FirstDataSect();
    std::vector<u32> oldPlaces;
    for (u32 i = 0; i < from.GetCount(); ++i)
      if (from.GetRuns()[i].start >= newFirstData) oldPlaces.push_back(from.GetRuns()[i].start);
    EXPECT_GE(oldPlaces.size() + 2, sources.size());
    for (u32 s : oldPlaces) EXPECT_EQ(nv->GetNextCluster(nv->SectorToCluster(s)), 0u) << s;
    vol.Stop();
    zktest::RunResult after = zktest::FsckFat(vol.Image(), vol.kStart, k.sectors);
    EXPECT_EQ(after.status, 0) << after.output;
    // The old copies are overwritten: only the new places hold the data now.
    const std::string junk(spc * 512, '\x6B');
    for (u32 s : oldPlaces) ASSERT_TRUE(zktest::WriteSectors(vol.Image(), vol.kStart + s, junk));
    zktest::RunResult before = zktest::FsckFat(vol.Image(), vol.kStart, k.sectors);
    EXPECT_EQ(before.status, 0) << before.output;
    std::string got;
    ASSERT_TRUE(zktest::McopyOut(vol.Image(), vol.kStart, "/SUB/BIG.BIN", got));
    EXPECT_TRUE(got == big);
  }
}

TEST(FatResize, MovedFromWithoutMovedToIsRefused) {
  zktest::FatTestVolume vol;
  ASSERT_TRUE(vol.Make("-F 16 -s 2", 40000, 0x06));
  ASSERT_TRUE(vol.Start());
  FAT_FILESYSTEM* fs = vol.TakeFs();
  ASSERT_NE(fs, nullptr);
  FILE_EXTENTS from, to;
  ASSERT_EQ(from.Add(fs->volumeInfo->FirstDataSect(), 4), 0u);
  EXPECT_EQ(fs->Resize(0, 40000, &from, nullptr), ZK_BAD_PARAMETER);
  // Lists of different lengths, or a run in the system area: nothing changes.
  ASSERT_EQ(to.Add(fs->volumeInfo->FirstDataSect() + 100, 2), 0u);
  EXPECT_EQ(fs->Resize(0, 40000, &from, &to), ZK_BAD_PARAMETER);
  FILE_EXTENTS system;
  ASSERT_EQ(system.Add(1, 4), 0u);
  EXPECT_EQ(fs->Resize(0, 40000, &system, &from), ZK_BAD_PARAMETER);
}

}  // namespace
