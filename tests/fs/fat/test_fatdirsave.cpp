// The in-memory directory tree saved through the file-access interface and loaded
// back, its structure check over clean and damaged mkfs.fat volumes, and the
// progress of its reading and writing (cancel, the every-100-blocks update).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/core/ErrorList.h"
#include "engine/core/Progress.h"
#include "engine/fileaccess/FileAccess.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "support/TestSupport.h"
#include "support/disk_Engine.h"
#include "support/fatcheck_Fixtures.h"
#include "support/fatfiles_Volume.h"

using namespace zktest;

namespace {

using Kind = FatKind;
constexpr const auto& kKinds = kFatKinds;

void FillTree(FatTestVolume& v) {
  const std::string host = v.Dir().File("small");
  ASSERT_TRUE(WriteFile(host, "contents\n"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Sub Dir"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/Sub Dir/inner"));
  ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/EMPTY"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/Top Level File.txt"));
  ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/Sub Dir/inner/x.txt"));
  for (int i = 0; i < 25; ++i)
    ASSERT_TRUE(McopyIn(v.Image(), v.kStart, host, "/Sub Dir/long file name " + std::to_string(i) + ".txt"));
}

std::vector<u32> Blocks(FAT_DIR_BLOCKS& t) {
  std::vector<u32> out;
  for (u32 b = t.FirstBlockNumber(); b != BLOCK_NONE; b = t.NextBlockNumber(b)) out.push_back(b);
  return out;
}

void ExpectSameTree(FAT_DIR_BLOCKS& a, FAT_DIR_BLOCKS& b, u32 maxCluster) {
  ASSERT_EQ(Blocks(a), Blocks(b));
  for (u32 n : Blocks(a)) {
    u8 x[512], y[512];
    ASSERT_EQ(a.GetBlockData(n, x, 512), ZK_OK);
    ASSERT_EQ(b.GetBlockData(n, y, 512), ZK_OK);
    EXPECT_EQ(std::memcmp(x, y, 512), 0) << "block " << n;
  }
  EXPECT_EQ(a.totalEntries, b.totalEntries);
  for (u32 k = 0; k < DIRCNT_KINDS; ++k) EXPECT_EQ(a.totals[k], b.totals[k]) << k;
  EXPECT_EQ(a.entryForm, b.entryForm);
  EXPECT_EQ(a.rootFirstBlock, b.rootFirstBlock);
  ASSERT_NE(a.dirClusters, nullptr);
  ASSERT_NE(b.dirClusters, nullptr);
  for (u32 c = 2; c <= maxCluster; ++c) EXPECT_EQ(a.dirClusters->IsSet(c), b.dirClusters->IsSet(c)) << c;
  EXPECT_EQ(a.dirClusters->GetTotalSetCount(), b.dirClusters->GetTotalSetCount());
}

ZKSTATUS Save(FAT_DIR_BLOCKS& t, const std::string& path) {
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path.c_str(), FILE_OPEN_CREATE_ALWAYS, nullptr, nullptr, 0);
  if (rc != ZK_OK) return rc;
  rc = t.SaveDirectory(f);
  ZKSTATUS closed = zkFileClose(f, 1, nullptr);
  return rc != ZK_OK ? rc : closed;
}

ZKSTATUS Load(FAT_DIR_BLOCKS& t, const std::string& path, USAGE_BITMAP* saved) {
  FILE_BASE* f = nullptr;
  ZKSTATUS rc = zkFileOpen(&f, path.c_str(), FILE_OPEN_READ, nullptr, nullptr, 0);
  if (rc != ZK_OK) return rc;
  rc = t.LoadDirectory(f, saved, 0);
  ZKSTATUS closed = zkFileClose(f, 0, nullptr);
  return rc != ZK_OK ? rc : closed;
}

class FatDirSave : public ::testing::TestWithParam<Kind> {};

// Save then load gives the same blocks, counts and directory clusters; writing the
// loaded tree back leaves the volume as it was and fsck.fat clean; a short file
// loads nothing; the debug routine replaces the file system's tree by its copy.
TEST_P(FatDirSave, SaveLoadRoundTrip) {
  const Kind k = GetParam();
  FatTestVolume v;
  ASSERT_TRUE(v.Make(k.mkfs, k.sectors, k.type));
  FillTree(v);
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 total = fs->volumeInfo->totalSectors;
  const u32 max = fs->volumeInfo->MaxCluster();
  FAT_DIR_BLOCKS read(fs, total);
  ASSERT_EQ(read.ReadDirectory(nullptr), ZK_OK);
  const std::vector<u32> blocks = Blocks(read);
  ASSERT_GT(blocks.size(), 4u);
  const std::string file = v.Dir().File("tree.avl");
  ASSERT_EQ(Save(read, file), ZK_OK);
  std::string saved;
  ASSERT_TRUE(ReadFile(file, saved));
  ASSERT_EQ(saved.size(), blocks.size() * 512);
  for (size_t i = 0; i < blocks.size(); ++i) {
    u8 x[512];
    ASSERT_EQ(read.GetBlockData(blocks[i], x, 512), ZK_OK);
    EXPECT_EQ(std::memcmp(x, saved.data() + i * 512, 512), 0) << i;
  }

  USAGE_BITMAP presence;
  ASSERT_EQ(presence.Create(total, false), ZK_OK);
  for (u32 b : blocks) presence.SetBit(b);
  presence.sectorsPerUnit = 1;
  FAT_DIR_BLOCKS loaded(fs, total);
  ASSERT_EQ(Load(loaded, file, &presence), ZK_OK);
  EXPECT_TRUE(loaded.loaded);
  EXPECT_TRUE(loaded.changed);
  ExpectSameTree(read, loaded, max);
  // The entries are found by start cluster as in the tree read from the disk.
  EXPECT_EQ(loaded.GetMaxClusterShares(), read.GetMaxClusterShares());

  // A file that ends early: an error, and nothing is taken as loaded.
  const std::string cut = v.Dir().File("cut.avl");
  ASSERT_TRUE(WriteFile(cut, saved.substr(0, saved.size() - 512)));
  FAT_DIR_BLOCKS partial(fs, total);
  EXPECT_EQ(Load(partial, cut, &presence), ZK_FILE_SHORT_READ);
  EXPECT_FALSE(partial.loaded);

  // Written back in full, the directory sectors are what they were.
  std::vector<std::string> before;
  for (u32 b : blocks) before.push_back(ReadSectors(v.Image(), v.kStart + b, 1));
  ASSERT_EQ(loaded.WriteDirectory(true, false), ZK_OK);
  EXPECT_FALSE(loaded.changed);
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(ReadSectors(v.Image(), v.kStart + blocks[i], 1), before[i]) << blocks[i];

  // The debug routine, pointed at a temporary file.
  FAT_DIR_BLOCKS* mine = new FAT_DIR_BLOCKS(fs, total);
  ASSERT_EQ(mine->ReadDirectory(nullptr), ZK_OK);
  fs->dirTree = mine;
  const std::string debugFile = v.Dir().File("debug.avl");
  ASSERT_EQ(FAT_DIR_BLOCKS::SaveAndReload(&fs->dirTree, debugFile.c_str()), ZK_OK);
  ASSERT_NE(fs->dirTree, nullptr);
  EXPECT_TRUE(fs->dirTree->loaded);
  ExpectSameTree(read, *fs->dirTree, max);
  ASSERT_TRUE(ReadFile(debugFile, saved));
  EXPECT_EQ(saved.size(), blocks.size() * 512);
  FAT_DIR_BLOCKS* none = nullptr;
  EXPECT_EQ(FAT_DIR_BLOCKS::SaveAndReload(&none, debugFile.c_str()), 4u);
  EXPECT_EQ(FAT_DIR_BLOCKS::SaveAndReload(nullptr, debugFile.c_str()), 4u);
  delete fs->dirTree;
  fs->dirTree = nullptr;
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(Kinds, FatDirSave, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.name); });

struct StructureCase {
  const char* what;
  std::vector<std::vector<std::string>> damage;   // fat_damage.py kind and names
  u32 cap;
  u32 atLeast;
  u32 atMost;
};

// The structure check: 0 on clean volumes of every type; each damaged entry that the
// entry check reports counts one; a file whose start cluster went to 0 also breaks
// the chain count; the cap stops the walk. fsck.fat -n confirms every damage.
TEST(FatDirStructure, CheckStructureCountsBadEntries) {
  const StructureCase cases[] = {
      {"clean", {}, 0, 0, 0},
      {"one size", {{"size", "A.BIN"}}, 0, 1, 1},
      {"two sizes", {{"size", "A.BIN"}, {"size", "B.BIN"}}, 0, 2, 2},
      {"two sizes, cap 1", {{"size", "A.BIN"}, {"size", "B.BIN"}}, 1, 1, 1},
      {"shared start", {{"share", "A.BIN", "B.BIN"}}, 0, 1, 2},
      {"zero start", {{"zerostart", "A.BIN"}}, 0, 2, 2},
  };
  for (const FatCheckVolume& vol : kFatCheckVolumes) {
    for (const StructureCase& c : cases) {
      SCOPED_TRACE(std::string(vol.name) + " " + c.what);
      TempDir dir;
      const std::string img = dir.File("disk.img");
      ASSERT_TRUE(MakeFatCheckImage(img, vol));
      for (const auto& d : c.damage)
        ASSERT_TRUE(DamageFat(img, d[0], d.size() > 1 ? d[1] : "", d.size() > 2 ? d[2] : ""));
      RunResult fsck = FsckFat(img, kFatCheckStart, vol.sectors);
      EXPECT_EQ(fsck.status == 0, c.damage.empty()) << fsck.output;
      SetDiskEnvironment(dir, img);
      EngineSession engine;
      ASSERT_EQ(engine.Start(), ZK_OK);
      FILESYSTEM_BASE* base = nullptr;
      FAT_FILESYSTEM* fs = OpenFatFileSystem(FatCheckPartition(), &base);
      ASSERT_NE(fs, nullptr);
      ASSERT_EQ(fs->InitIfNeeded(), ZK_OK);
      FAT_DIR_BLOCKS* tree = new FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
      ASSERT_EQ(tree->ReadDirectory(nullptr), ZK_OK);
      fs->dirTree = tree;
      USAGE_BITMAP map;
      ASSERT_EQ(map.Create(fs->volumeInfo->clusterCount + 2, false), ZK_OK);
      ASSERT_NE(g_ErrorList, nullptr);
      ASSERT_EQ(g_ErrorList->Clear(), ZK_OK);
      const u32 errors = tree->CheckStructure(&map, c.cap);
      EXPECT_GE(errors, c.atLeast);
      EXPECT_LE(errors, c.atMost);
      if (c.damage.empty()) {
        EXPECT_EQ(g_ErrorList->GetCount(), 0u);
      } else {
        EXPECT_GT(g_ErrorList->GetCount(), 0u);
      }
      // Every directory and file cluster reached from an entry is in the map.
      if (c.damage.empty()) {
        const u32 used = fs->volumeInfo->GetUsedClusterCount();
        u32 files = 0;
        for (u32 x = 2; x <= fs->volumeInfo->MaxCluster(); ++x)
          if (map.IsSet(x)) ++files;
        EXPECT_LE(files, used);
        EXPECT_GE(files, 4u);   // A.BIN, B.BIN, SUB, SUB/C.TXT start clusters
      }
      fs->dirTree = nullptr;
      delete tree;
      CloseFileSystem(&base);
    }
  }
}

u32 g_clock = 0;
u32 g_polls = 0;
u32 StepClock() { return g_clock += 10; }
u32 CancelOnPoll(u32 event, u32, u32, u32, u32) {
  if (event == ZK_PROGRESS_EVENT_POLL) {
    ++g_polls;
    return ZK_HOST_CANCEL;
  }
  return 0;
}
u32 CountPolls(u32 event, u32, u32, u32, u32) {
  if (event == ZK_PROGRESS_EVENT_POLL) ++g_polls;
  return 0;
}

// The read asks its progress record every 100 blocks and stops at a cancel right
// there, loading nothing; the write moves its record and finishes.
TEST(FatDirProgress, CancelStopsTheRead) {
  FatTestVolume v;
  ASSERT_TRUE(v.Make("-F 16 -s 8 -r 512", 40000, 0x06));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(MmdIn(v.Image(), v.kStart, "/D" + std::to_string(i)));
  ASSERT_TRUE(v.Start());
  FAT_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  const u32 total = fs->volumeInfo->totalSectors;
  FAT_DIR_BLOCKS full(fs, total);
  ASSERT_EQ(full.ReadDirectory(nullptr), ZK_OK);
  const u32 blocks = full.GetBlockCount();
  ASSERT_EQ(blocks, 32u + 20u * 8u);   // the root area and 20 directories of one cluster
  const u32 records = GetProgressCount();
  SetProgressPollClock(StepClock);
  {
    PROGRESS_MONITOR monitor;
    monitor.SetCallback(CountPolls);
    monitor.SetMaxDepth(8);
    g_polls = 0;
    FAT_DIR_BLOCKS counted(fs, total);
    EXPECT_EQ(counted.ReadDirectory(nullptr), ZK_OK);
    EXPECT_EQ(counted.GetBlockCount(), blocks);
    EXPECT_EQ(g_polls, blocks / 100 + 1);   // every 100 blocks and at the end
    g_polls = 0;
    EXPECT_EQ(counted.WriteDirectory(true, true), ZK_OK);
    EXPECT_GE(g_polls, blocks);   // all blocks written: one step per block here
    EXPECT_EQ(GetProgressCount(), records);
  }
  {
    PROGRESS_MONITOR monitor;
    monitor.SetCallback(CancelOnPoll);
    monitor.SetMaxDepth(8);
    g_polls = 0;
    FAT_DIR_BLOCKS cancelled(fs, total);
    EXPECT_EQ(cancelled.ReadDirectory(nullptr), ZK_CANCELED);
    EXPECT_EQ(cancelled.GetBlockCount(), 100u);
    EXPECT_FALSE(cancelled.loaded);
    EXPECT_EQ(g_polls, 1u);
    EXPECT_EQ(GetProgressCount(), records);
  }
  SetProgressPollClock(nullptr);
  v.Stop();
  RunResult fsck = v.Fsck();
  EXPECT_EQ(fsck.status, 0) << fsck.output;
}

}  // namespace
