// Growing an ext2/ext3 volume and its partition entry, checked against resize2fs
// on a copy, e2fsck, debugfs and sfdisk.
#include <gtest/gtest.h>

#include <ext2fs/ext2fs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Resize.h"
#include "platform/Faults.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"
#include "sweep_Points.h"

using namespace zktest;

namespace {

long Field(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + label.size());
}

const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "sub/deep/c.bin", "d.bin", "e.txt"};

// Files of random data under dir/tree, a few blocks to a few hundred KiB.
std::string MakeTree(const TempDir& dir) {
  const std::string tree = dir.File("tree");
  zktest::Run("mkdir -p " + Quote(tree + "/sub/deep"));
  const int kib[] = {300, 41, 7, 130, 1};
  for (size_t i = 0; i < kFiles.size(); i++)
    zktest::Run("head -c " + std::to_string(kib[i] * 1024 + 13 * i) + " /dev/urandom > " + Quote(tree + "/" + kFiles[i]));
  return tree;
}

std::string Md5OfPart(const std::string& part, const std::string& file, const TempDir& dir) {
  const std::string out = dir.File("dump.out");
  zktest::Run("rm -f " + Quote(out));
  zktest::Run("debugfs -R " + Quote("dump /" + file + " " + out) + " " + Quote(part) + " >/dev/null 2>&1");
  RunResult r = zktest::Run("test -s " + Quote(out) + " && md5sum < " + Quote(out));
  return r.status == 0 ? r.output : "";
}

std::string Md5OfFile(const std::string& path) { return zktest::Run("md5sum < " + Quote(path)).output; }

// Where group 0 keeps its superblock and descriptor table ("Group descriptors at 2-5").
std::string DescriptorTable(const std::string& part) {
  const std::string text = zktest::Run("dumpe2fs " + Quote(part) + " 2>/dev/null").output;
  const size_t at = text.find("Group descriptors at ");
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

// e2fsck -fy on a copy: a superblock whose journal backup does not match the
// journal inode gets rewritten, and says so.
std::string RepairOutput(const std::string& part, const TempDir& dir) {
  const std::string copy = dir.File("repair.img");
  zktest::Run("cp " + Quote(part) + " " + Quote(copy));
  return zktest::Run("e2fsck -fy " + Quote(copy) + " 2>&1").output;
}

struct GrowCase {
  const char* type;
  const char* args;
  u32 sectors;
  u32 newSectors;
};

class Ext2Grow : public ::testing::TestWithParam<GrowCase> {};

TEST_P(Ext2Grow, MatchesResize2fsAndKeepsEveryFile) {
  for (const char* t : {"mke2fs", "resize2fs", "dumpe2fs", "e2fsck", "debugfs", "sfdisk"}) ASSERT_TRUE(RequireTool(t));
  const GrowCase& c = GetParam();
  Ext2TestVolume v;
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make(c.type, std::string(c.args) + " -d " + Quote(tree), c.sectors));
  const std::string before = v.Cut();
  std::vector<std::string> sums;
  for (const std::string& f : kFiles) {
    sums.push_back(Md5OfPart(before, f, v.Dir()));
    ASSERT_GE(sums.back().size(), 32u) << f;
  }

  // The oracle: resize2fs on a copy grown to the new length.
  const std::string copy = v.Dir().File("copy.img");
  ASSERT_EQ(zktest::Run("cp " + Quote(before) + " " + Quote(copy) + " && truncate -s " +
                std::to_string(static_cast<u64>(c.newSectors) * 512) + " " + Quote(copy)).status, 0);
  const long blockSize = Field(v.Dumpe2fs("-h").output, "Block size:");
  ASSERT_GT(blockSize, 0);
  const u32 newBlocks = c.newSectors / (blockSize / 512);
  RunResult rs = zktest::Run("resize2fs -f " + Quote(copy) + " " + std::to_string(newBlocks) + " 2>&1");
  ASSERT_EQ(rs.status, 0) << rs.output;
  const std::string expect = zktest::Run("dumpe2fs -h " + Quote(copy) + " 2>/dev/null").output;

  // Room to grow into: the disk ends on a cylinder (255 heads, 63 sectors) well past the volume.
  const u64 cylinders = std::max<u64>(6, (Ext2TestVolume::kStart + c.newSectors) / 16065 + 2);
  ASSERT_EQ(zktest::Run("truncate -s " + std::to_string(cylinders * 16065 * 512) + " " + Quote(v.Image())).status, 0);
  ASSERT_TRUE(v.Start());
  EXPECT_EQ(ext2Resize(v.Part(), c.newSectors, nullptr), 0u) << v.Part()->MaxSize;
  EXPECT_EQ(v.Part()->NumSects, c.newSectors);
  v.Stop();

  const std::string after = v.Dir().File("after.img");
  ASSERT_TRUE(CutPartition(v.Image(), Ext2TestVolume::kStart, c.newSectors, after));
  const std::string got = zktest::Run("dumpe2fs -h " + Quote(after) + " 2>/dev/null").output;
  for (const char* field : {"Block count:", "Inode count:"})
    EXPECT_EQ(Field(got, field), Field(expect, field)) << field << "\n" << got;
  EXPECT_EQ(DescriptorTable(after), DescriptorTable(copy));
  EXPECT_EQ(RepairOutput(after, v.Dir()).find("Backing up journal inode block information"), std::string::npos);
  EXPECT_GT(Field(got, "Block count:"), Field(zktest::Run("dumpe2fs -h " + Quote(before) + " 2>/dev/null").output, "Block count:"));
  RunResult fsck = E2fsck(v.Image(), Ext2TestVolume::kStart, c.newSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  for (size_t i = 0; i < kFiles.size(); i++) EXPECT_EQ(Md5OfPart(after, kFiles[i], v.Dir()), sums[i]) << kFiles[i];
  const std::string table = zktest::Run("sfdisk -d " + Quote(v.Image())).output;
  EXPECT_EQ(Field(table, "start=        8192, size="), static_cast<long>(c.newSectors)) << table;
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, Ext2Grow,
    ::testing::Values(
        // 80 groups to 84: the descriptor table keeps its three blocks.
        GrowCase{"ext2", "-b 1024 -g 256 -N 512", 40960, 43008},
        // A last group too small to keep is left out.
        GrowCase{"ext2", "-b 1024 -g 1192 -N 512", 40960, 43008},
        GrowCase{"ext3", "-b 1024 -g 256 -N 512", 40960, 43008},
        GrowCase{"ext2", "-b 4096 -g 1024 -N 256", 40960, 43008},
        GrowCase{"ext3", "-b 4096 -g 1024 -N 256", 40960, 43008},
        // 30 groups to 100: the descriptor table grows from 1 block to 4, so group 0
        // and the groups with superblock copies move their bitmaps, inode tables and
        // the data after them (with ext3, the journal).
        GrowCase{"ext2", "-b 1024 -g 256 -N 512", 15360, 51200},
        GrowCase{"ext3", "-b 1024 -g 256 -N 512", 15360, 51200},
        // 100 groups of 1 MiB to 140: 128 descriptors per 4 KiB block, so the table
        // grows from 1 block to 2.
        GrowCase{"ext2", "-b 4096 -g 256 -N 256", 204800, 286720},
        GrowCase{"ext3", "-b 4096 -g 256 -N 256", 204800, 286720}));

TEST(Ext2Resize, RefusalsLeaveTheImageUnchanged) {
  for (const char* t : {"mke2fs", "debugfs"}) ASSERT_TRUE(RequireTool(t));
  struct Case {
    const char* name;
    const char* type;
    u32 newSectors;
    const char* debugfsBefore;
    int manyFiles;     // small files in the volume
    int bigKiB;        // one large file
    ZKSTATUS expect;
  };
  const Case cases[] = {
      {"same block count", "ext2", 40961, nullptr, 0, 0, 0},
      {"journal needs recovery", "ext3", 43008, "feature needs_recovery", 0, 0, ZK_WRITE_PROTECTED},
      {"not one group", "ext2", 40, nullptr, 0, 0, 1113},
      {"below the used inodes", "ext2", 12288, nullptr, 300, 0, 28},
      {"below the used blocks", "ext2", 12288, nullptr, 0, 12000, 28},
  };
  for (const Case& c : cases) {
    Ext2TestVolume v;
    std::string args = "-b 1024 -g 256 -N 512";
    if (c.manyFiles || c.bigKiB) {
      const std::string tree = v.Dir().File("tree");
      zktest::Run("mkdir -p " + Quote(tree));
      for (int i = 0; i < c.manyFiles; i++) zktest::Run("echo " + std::to_string(i) + " > " + Quote(tree + "/f" + std::to_string(i)));
      if (c.bigKiB) zktest::Run("head -c " + std::to_string(c.bigKiB * 1024) + " /dev/urandom > " + Quote(tree + "/big"));
      args += " -d " + Quote(tree);
    }
    ASSERT_TRUE(v.Make(c.type, args, 40960)) << c.name;
    if (c.debugfsBefore) v.Debugfs(c.debugfsBefore, true);
    const std::string md5 = Md5OfFile(v.Image());
    ASSERT_TRUE(v.Start());
    EXPECT_EQ(ext2Resize(v.Part(), c.newSectors, nullptr), c.expect) << c.name;
    v.Stop();
    EXPECT_EQ(Md5OfFile(v.Image()), md5) << c.name;
  }
}

}  // namespace

namespace {

struct ShrinkCase {
  const char* type;
  const char* args;
  u32 newSectors;
  u32 lateJournalBlocks = 0;   // a journal added in the area given up
};

// mke2fs and tune2fs put a journal into the first groups. The library's allocator
// takes the first free blocks, so the blocks before `from` are shown to it as used
// while it lays the journal out, then given back.
bool AddJournal(const std::string& part, u32 blocks, u32 from) {
  ext2_filsys fs = nullptr;
  if (ext2fs_open(part.c_str(), EXT2_FLAG_RW | EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs)) return false;
  ext2fs_block_bitmap before = nullptr;
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (!rc) rc = ext2fs_copy_bitmap(fs->block_map, &before);
  if (!rc) {
    for (blk64_t b = fs->super->s_first_data_block; b < from; b++) ext2fs_mark_block_bitmap2(fs->block_map, b);
    rc = ext2fs_add_journal_inode(fs, blocks, 0);
    for (blk64_t b = fs->super->s_first_data_block; b < from; b++)
      if (!ext2fs_test_block_bitmap2(before, b)) ext2fs_unmark_block_bitmap2(fs->block_map, b);
    ext2fs_mark_bb_dirty(fs);
    ext2fs_free_block_bitmap(before);
  }
  errcode_t closed = ext2fs_close2(fs, 0);
  return rc == 0 && closed == 0;
}

class Ext2Shrink : public ::testing::TestWithParam<ShrinkCase> {};

// Files whose inodes and blocks lie in the later groups, after the first small
// files were deleted so that the inodes in use fit in a third of the groups.
void MakeSpreadVolume(Ext2TestVolume& v, const char* type, const char* args,
                      std::vector<std::string>* files, std::vector<std::string>* sums,
                      u32 lateJournalBlocks = 0, u32 journalFrom = 0) {
  const std::string tree = MakeTree(v.Dir());
  ASSERT_EQ(zktest::Run("mkdir " + Quote(tree + "/many")).status, 0);
  for (int i = 100; i < 400; i++)
    zktest::Run("head -c " + std::to_string(i * 7) + " /dev/urandom > " + Quote(tree + "/many/f" + std::to_string(i)));
  ASSERT_TRUE(v.Make(type, std::string(args) + " -d " + Quote(tree), 40960));
  const std::string part = v.Cut();
  if (lateJournalBlocks) {
    ASSERT_TRUE(AddJournal(part, lateJournalBlocks, journalFrom));
  }
  const std::string cmds = v.Dir().File("cmds");
  {
    std::ofstream out(cmds);
    for (int i = 100; i < 300; i++) out << "rm /many/f" << i << "\n";
  }
  ASSERT_EQ(zktest::Run("debugfs -w -f " + Quote(cmds) + " " + Quote(part) + " >/dev/null 2>&1").status, 0);
  ASSERT_TRUE(v.PutBack(part));
  *files = kFiles;
  for (int i = 300; i < 400; i += 9) files->push_back("many/f" + std::to_string(i));
  for (const std::string& f : *files) {
    sums->push_back(Md5OfPart(part, f, v.Dir()));
    ASSERT_GE(sums->back().size(), 32u) << f;
  }
}

TEST_P(Ext2Shrink, MovesBlocksAndInodesAndMatchesResize2fs) {
  for (const char* t : {"mke2fs", "resize2fs", "dumpe2fs", "e2fsck", "debugfs", "sfdisk"}) ASSERT_TRUE(RequireTool(t));
  const ShrinkCase& c = GetParam();
  Ext2TestVolume v;
  std::vector<std::string> files, sums;
  const u32 spb = std::strstr(c.args, "-b 4096") ? 8 : 2;
  ASSERT_NO_FATAL_FAILURE(
      MakeSpreadVolume(v, c.type, c.args, &files, &sums, c.lateJournalBlocks, c.newSectors / spb + 100));
  const std::string part = v.Cut();
  // The whole journal, its first direct block too, lies in the area given up.
  if (c.lateJournalBlocks) {
    const std::string blocks = zktest::Run("debugfs -R " + Quote("bmap <8> 0") + " " + Quote(part) + " 2>/dev/null | tail -n 1").output;
    EXPECT_GE(std::atol(blocks.c_str()), static_cast<long>(c.newSectors / spb)) << blocks;
  }
  // The last files' inodes lie past the new inode count.
  const std::string stat = zktest::Run("debugfs -R " + Quote("stat /many/f399") + " " + Quote(part) + " 2>/dev/null").output;
  const long lastIno = Field(stat, "Inode: ");

  const std::string copy = v.Dir().File("copy.img");
  ASSERT_EQ(zktest::Run("cp " + Quote(part) + " " + Quote(copy)).status, 0);
  const long blockSize = Field(v.Dumpe2fs("-h").output, "Block size:");
  const u32 newBlocks = c.newSectors / (blockSize / 512);
  RunResult rs = zktest::Run("resize2fs -f " + Quote(copy) + " " + std::to_string(newBlocks) + " 2>&1");
  ASSERT_EQ(rs.status, 0) << rs.output;
  const std::string expect = zktest::Run("dumpe2fs -h " + Quote(copy) + " 2>/dev/null").output;
  EXPECT_GT(lastIno, Field(expect, "Inode count:"));

  ASSERT_TRUE(v.Start());
  EXPECT_EQ(ext2Resize(v.Part(), c.newSectors, nullptr), 0u);
  EXPECT_EQ(v.Part()->NumSects, c.newSectors);
  v.Stop();

  const std::string after = v.Dir().File("after.img");
  ASSERT_TRUE(CutPartition(v.Image(), Ext2TestVolume::kStart, c.newSectors, after));
  const std::string got = zktest::Run("dumpe2fs -h " + Quote(after) + " 2>/dev/null").output;
  for (const char* field : {"Block count:", "Inode count:"})
    EXPECT_EQ(Field(got, field), Field(expect, field)) << field;
  EXPECT_EQ(RepairOutput(after, v.Dir()).find("Backing up journal inode block information"), std::string::npos);
  RunResult fsck = E2fsck(v.Image(), Ext2TestVolume::kStart, c.newSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(Md5OfPart(after, files[i], v.Dir()), sums[i]) << files[i];
  const std::string table = zktest::Run("sfdisk -d " + Quote(v.Image())).output;
  EXPECT_EQ(Field(table, "start=        8192, size="), static_cast<long>(c.newSectors)) << table;
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext2Shrink,
                         ::testing::Values(ShrinkCase{"ext2", "-b 1024 -g 256 -N 512", 12288},
                                           ShrinkCase{"ext3", "-b 1024 -g 256 -N 512", 14336},
                                           // The journal lies in the area given up: it moves
                                           // whole, and the superblock's copy of its pointers
                                           // with it.
                                           ShrinkCase{"ext2", "-b 1024 -g 256 -N 512", 14336, 1024},
                                           ShrinkCase{"ext2", "-b 4096 -g 256 -N 512", 12288, 1024},
                                           ShrinkCase{"ext2", "-b 4096 -g 256 -N 512", 12288}));

}  // namespace

namespace {

const char* g_cancelIn = nullptr;   // the phase text during which the user cancels
u32 g_tick = 0;
bool g_cancelAsked = false;
u32 Tick() { return g_tick += 2; }
u32 CancelHost(u32 event, u32, u32, u32, u32) {
  if (event != ZK_PROGRESS_EVENT_POLL || !g_cancelIn) return 0;
  Progress* p = GetLatestProgress();
  if (!p || !p->GetText() || std::strcmp(p->GetText(), g_cancelIn) != 0) return 0;
  g_cancelAsked = true;
  return ZK_HOST_CANCEL;
}

// A cancel while blocks are copied to free places ends the resize with the old
// volume whole; once pointers are rewritten the resize no longer takes one.
TEST(Ext2Resize, CancelOnlyWhileTheOldVolumeIsWhole) {
  for (const char* t : {"mke2fs", "e2fsck", "debugfs"}) ASSERT_TRUE(RequireTool(t));
  struct Case {
    const char* phase;
    ZKSTATUS expect;
    u32 sectorsAfter;
  };
  const Case cases[] = {{"Relocating blocks", 7, 40960}, {"Updating inode references", 0, 12288}};
  for (const Case& c : cases) {
    Ext2TestVolume v;
    std::vector<std::string> files, sums;
    ASSERT_NO_FATAL_FAILURE(MakeSpreadVolume(v, "ext2", "-b 1024 -g 256 -N 512", &files, &sums));
    const std::string image = Md5OfFile(v.Image());
    ASSERT_TRUE(v.Start());
    {
      PROGRESS_MONITOR monitor;
      monitor.SetMaxDepth(8);
      monitor.SetCallback(CancelHost);
      SetProgressPollClock(Tick);
      ASSERT_NE(g_EnginePreferences, nullptr);
      g_EnginePreferences->SetAllowUserCancel(1);
      g_cancelIn = c.phase;
      g_cancelAsked = false;
      EXPECT_EQ(ext2Resize(v.Part(), 12288, nullptr), c.expect) << c.phase;
      EXPECT_TRUE(g_cancelAsked) << c.phase;
      g_cancelIn = nullptr;
      SetProgressPollClock(nullptr);
    }
    EXPECT_EQ(v.Part()->NumSects, c.sectorsAfter) << c.phase;
    v.Stop();
    RunResult fsck = E2fsck(v.Image(), Ext2TestVolume::kStart, c.sectorsAfter);
    EXPECT_EQ(fsck.status, 0) << c.phase << fsck.output;
    const std::string after = v.Dir().File("after.img");
    ASSERT_TRUE(CutPartition(v.Image(), Ext2TestVolume::kStart, c.sectorsAfter, after));
    for (size_t i = 0; i < files.size(); i++)
      EXPECT_EQ(Md5OfPart(after, files[i], v.Dir()), sums[i]) << c.phase << " " << files[i];
    if (c.expect) {
      EXPECT_NE(Md5OfFile(v.Image()), image);   // the copies were written
    }
  }
}

}  // namespace


namespace {

// Blocks in use for data (not the volume's own tables) from `from` on, and as many
// free blocks below `from`, taken from the top so that they differ from what the
// resize's own allocator would choose.
struct Relocation {
  std::vector<u32> moved, places;
};

bool PlanRelocation(const std::string& part, u32 from, Relocation* plan) {
  ext2_filsys fs = nullptr;
  if (ext2fs_open(part.c_str(), EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &fs)) return false;
  bool ok = ext2fs_read_bitmaps(fs) == 0;
  std::vector<bool> meta(ext2fs_blocks_count(fs->super));
  for (dgrp_t g = 0; ok && g < fs->group_desc_count; g++) {
    const blk64_t start = ext2fs_group_first_block2(fs, g);
    if (ext2fs_bg_has_super(fs, g))
      for (blk64_t b = start; b <= start + fs->desc_blocks; b++) meta[b] = true;
    meta[ext2fs_block_bitmap_loc(fs, g)] = meta[ext2fs_inode_bitmap_loc(fs, g)] = true;
    for (blk64_t i = 0; i < fs->inode_blocks_per_group; i++) meta[ext2fs_inode_table_loc(fs, g) + i] = true;
  }
  std::vector<u32> freeBelow;
  for (blk64_t b = fs->super->s_first_data_block; ok && b < ext2fs_blocks_count(fs->super); b++) {
    const bool used = ext2fs_test_block_bitmap2(fs->block_map, b);
    if (b >= from && used && !meta[b]) plan->moved.push_back(static_cast<u32>(b));
    if (b < from && !used) freeBelow.push_back(static_cast<u32>(b));
  }
  ext2fs_close2(fs, 0);
  if (!ok || plan->moved.empty() || freeBelow.size() < plan->moved.size()) return false;
  plan->places.assign(freeBelow.end() - static_cast<long>(plan->moved.size()), freeBelow.end());
  return true;
}

// A list of single-block runs joined where they follow each other.
std::vector<EXT2_EXTENT> RunList(const std::vector<u32>& blocks) {
  std::vector<EXT2_EXTENT> runs;
  for (u32 b : blocks) {
    if (!runs.empty() && runs.back().first + runs.back().count == b)
      runs.back().count++;
    else
      runs.push_back({b, 1, nullptr});
  }
  for (size_t i = 0; i + 1 < runs.size(); i++) runs[i].next = &runs[i + 1];
  return runs;
}

bool CopyBlocks(const std::string& part, const Relocation& plan, u32 blockSize) {
  std::fstream f(part, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> buf(blockSize);
  for (size_t i = 0; f && i < plan.moved.size(); i++) {
    f.seekg(static_cast<std::streamoff>(plan.moved[i]) * blockSize);
    f.read(buf.data(), blockSize);
    f.seekp(static_cast<std::streamoff>(plan.places[i]) * blockSize);
    f.write(buf.data(), blockSize);
  }
  return static_cast<bool>(f);
}

// A relocated volume: its moved blocks are already at the places the caller's
// lists give, so the resize rewrites the pointers to those places and copies
// nothing; a cache made for the disk is gone afterwards.
TEST(Ext2Resize, RemappedShrinkRewritesPointersToTheGivenPlaces) {
  for (const char* t : {"mke2fs", "e2fsck", "debugfs", "sfdisk"}) ASSERT_TRUE(RequireTool(t));
  Ext2TestVolume v;
  std::vector<std::string> files, sums;
  ASSERT_NO_FATAL_FAILURE(MakeSpreadVolume(v, "ext2", "-b 1024 -g 256 -N 512", &files, &sums));
  const u32 newSectors = 12288, newBlocks = newSectors / 2;
  const std::string part = v.Cut();
  Relocation plan;
  ASSERT_TRUE(PlanRelocation(part, newBlocks, &plan));
  ASSERT_TRUE(CopyBlocks(part, plan, 1024));
  ASSERT_TRUE(v.PutBack(part));
  std::vector<EXT2_EXTENT> from = RunList(plan.moved), to = RunList(plan.places);

  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ASSERT_TRUE(v.Part()->Disk->Cache == nullptr);   // the record is packed: no reference to the field
  EXPECT_EQ(fs->Resize(0, newSectors, from.data(), to.data()), 0u);
  EXPECT_TRUE(v.Part()->Disk->Cache == nullptr);
  EXPECT_EQ(v.Part()->NumSects, newSectors);
  EXPECT_EQ(ext2RemapBlock(plan.moved[0]), plan.moved[0]);   // remapping is off again
  v.Stop();

  RunResult fsck = E2fsck(v.Image(), Ext2TestVolume::kStart, newSectors);
  EXPECT_EQ(fsck.status, 0) << fsck.output;
  const std::string after = v.Dir().File("after.img");
  ASSERT_TRUE(CutPartition(v.Image(), Ext2TestVolume::kStart, newSectors, after));
  for (size_t i = 0; i < files.size(); i++) EXPECT_EQ(Md5OfPart(after, files[i], v.Dir()), sums[i]) << files[i];
  // Every given place now belongs to a file.
  std::string request = "icheck";
  for (size_t i = 0; i < plan.places.size(); i += 7) request += " " + std::to_string(plan.places[i]);
  const std::string owners = zktest::Run("debugfs -R " + Quote(request) + " " + Quote(after)).output;
  EXPECT_EQ(owners.find("<block not found>"), std::string::npos) << owners;
  EXPECT_NE(owners.find(std::to_string(plan.places[0])), std::string::npos) << owners;
}

// A remapped place outside the new volume would lose the block: refused before
// anything is written.
TEST(Ext2Resize, RemappedPlaceOutsideTheNewVolumeIsRefused) {
  for (const char* t : {"mke2fs", "debugfs"}) ASSERT_TRUE(RequireTool(t));
  Ext2TestVolume v;
  std::vector<std::string> files, sums;
  ASSERT_NO_FATAL_FAILURE(MakeSpreadVolume(v, "ext2", "-b 1024 -g 256 -N 512", &files, &sums));
  const u32 newSectors = 12288;
  Relocation plan;
  ASSERT_TRUE(PlanRelocation(v.Cut(), newSectors / 2, &plan));
  for (u32& p : plan.places) p += newSectors;   // past the new end
  std::vector<EXT2_EXTENT> from = RunList(plan.moved), to = RunList(plan.places);
  const std::string md5 = Md5OfFile(v.Image());
  ASSERT_TRUE(v.Start());
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Resize(0, newSectors, from.data(), to.data()), 28u);
  EXPECT_EQ(v.Part()->NumSects, 40960u);
  v.Stop();
  EXPECT_EQ(Md5OfFile(v.Image()), md5);
}

}  // namespace

namespace {

// A grow whose pointer rewrite stops with an error (here the progress callback's
// answer) gives that error, and the old handle keeps its own block count: the
// count raised for the rewrite never stays behind.
errcode_t FailInScan(void*, u32 pass, u32 current, u32) { return pass == 3 && current > 0 ? 5 : 0; }

TEST(Ext2Resize, FailedRewriteRestoresTheOldBlockCount) {
  for (const char* t : {"mke2fs", "debugfs"}) ASSERT_TRUE(RequireTool(t));
  Ext2TestVolume v;
  const std::string tree = MakeTree(v.Dir());
  ASSERT_TRUE(v.Make("ext2", "-b 1024 -g 256 -N 512 -d " + Quote(tree), 15360));
  ASSERT_EQ(zktest::Run("truncate -s " + std::to_string(6ull * 16065 * 512) + " " + Quote(v.Image())).status, 0);
  ASSERT_TRUE(v.Start());
  ASSERT_EQ(ResizePartitionEntry(v.Part(), 51200), 0u);
  EXT2_FILESYSTEM* fs = v.TakeFs();
  ASSERT_NE(fs, nullptr);
  ext2_filsys handle = fs->Handle();
  const blk64_t before = ext2fs_blocks_count(handle->super);
  // 30 groups to 100: blocks move out of the larger descriptor tables, so every
  // file's pointers are walked.
  EXPECT_EQ(ext2ResizeVolume(handle, 25600, FailInScan, nullptr), 5);
  EXPECT_EQ(fs->Handle(), handle);
  EXPECT_EQ(ext2fs_blocks_count(handle->super), before);
  v.Stop();
}

}  // namespace

namespace {

// e2fsck -fn's verdict on a cut: clean, only leaked space (blocks or inodes marked
// used that nothing uses, counts that the maps correct), or damaged.
// kTwice: a shrink cut while inodes get their new numbers: the new copy and the old
// inode both name the file's blocks until the new superblock drops the old ones.
enum class Fsck { kClean, kLeaked, kTwice, kDamaged };
Fsck Verdict(const RunResult& r) {
  if (r.status == 0) return Fsck::kClean;
  if (r.output.find("Multiply-claimed block(s) in inode") != std::string::npos) return Fsck::kTwice;
  if (r.status != 4 && r.status != 1) return Fsck::kDamaged;
  const size_t pass5 = r.output.find("Pass 5:");
  const size_t pass1 = r.output.find("Pass 1:");
  if (pass5 == std::string::npos || pass1 == std::string::npos) return Fsck::kDamaged;
  // Passes 1 to 4 find nothing.
  std::istringstream early(r.output.substr(pass1, pass5 - pass1));
  for (std::string line; std::getline(early, line);)
    if (!line.empty() && line.rfind("Pass ", 0) != 0) return Fsck::kDamaged;
  std::istringstream late(r.output.substr(pass5));
  static const char* kLeak[] = {"Pass 5:", "Block bitmap differences:", "Inode bitmap differences:",
                                "Free blocks count wrong", "Free inodes count wrong",
                                "Directories count wrong", "Fix? no", "Padding at end of"};
  for (std::string line; std::getline(late, line);) {
    if (line.empty() || line[0] == ' ' || line.find("*****") != std::string::npos) {
      if (line.find('+') != std::string::npos) return Fsck::kDamaged;
      continue;
    }
    if (line.find("files (") != std::string::npos) continue;   // the summary line
    bool known = false;
    for (const char* k : kLeak) known = known || line.rfind(k, 0) == 0;
    // A block or inode in use but marked free is damage, not a leak.
    if (!known || line.find('+') != std::string::npos) return Fsck::kDamaged;
  }
  return Fsck::kLeaked;
}

// Every file under / by a walk of the directories (debugfs rdump), with its md5.
std::string TreeSums(const std::string& part, const TempDir& dir) {
  const std::string out = dir.File("walk");
  zktest::Run("rm -rf " + Quote(out) + " && mkdir " + Quote(out));
  zktest::Run("debugfs -R " + Quote("rdump / " + out) + " " + Quote(part) + " >/dev/null 2>&1");
  return zktest::Run("cd " + Quote(out) + " && find . -type f ! -path './lost+found/*' | sort | xargs md5sum").output;
}

struct ResizeCutCase {
  const char* name;
  u32 sectors, newSectors;
};

class Ext2ResizeCut : public ::testing::TestWithParam<ResizeCutCase> {};

// A cut after each write in turn (a sample in the default run, every write with
// ZK_FULL_SWEEPS=1), each on a fresh copy, then a fresh start: e2fsck finds the
// old or the new volume clean or with leaked space only, every file reads as it
// did, and a volume cut before the new superblock is marked not clean.
TEST_P(Ext2ResizeCut, EveryCutLeavesTheOldOrTheNewVolume) {
  for (const char* t : {"mke2fs", "e2fsck", "debugfs", "dumpe2fs", "sfdisk"}) ASSERT_TRUE(RequireTool(t));
  const ResizeCutCase& c = GetParam();
  Ext2TestVolume v;
  std::vector<std::string> files, sums;
  ASSERT_NO_FATAL_FAILURE(MakeSpreadVolume(v, "ext2", "-b 1024 -g 256 -N 512", &files, &sums));
  ASSERT_EQ(c.sectors, 40960u) << "the spread volume has 40960 sectors";
  const u64 cylinders = (Ext2TestVolume::kStart + std::max(c.sectors, c.newSectors)) / 16065 + 2;
  ASSERT_EQ(zktest::Run("truncate -s " + std::to_string(cylinders * 16065 * 512) + " " + Quote(v.Image())).status, 0);
  const std::string expected = TreeSums(v.Cut(), v.Dir());
  ASSERT_NE(expected.find("many/f399"), std::string::npos) << expected;
  const std::string orig = v.Dir().File("orig.img");
  zktest::RunOk("cp " + Quote(v.Image()) + " " + Quote(orig));
  u32 total = 0;   // the writes of a whole run, the start's included
  auto resize = [&](const std::string& faults) {
    zktest::RunOk("cp " + Quote(orig) + " " + Quote(v.Image()));
    if (!v.Start(faults)) return ZKSTATUS(0xFFFF);
    const ZKSTATUS rc = ext2Resize(v.Part(), c.newSectors, nullptr);
    total = static_cast<u32>(platform::WritesDone(0));
    v.Stop();
    return rc;
  };
  ASSERT_EQ(resize("writes@0:100000000"), ZK_OK);
  const bool full = zktest::FullSweeps();
  std::vector<u32> cuts;
  for (u32 n = 0; n < total; n += full ? 1 : std::max(1u, total / 3)) cuts.push_back(n);
  cuts.push_back(total - 1);   // the close
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  u32 oldSeen = 0, newSeen = 0, leaked = 0, twice = 0;
  for (u32 n : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(total) + " writes");
    const u32 whole = total;
    EXPECT_NE(resize("writes@0:" + std::to_string(n)), ZK_OK);
    total = whole;
    ASSERT_TRUE(v.Start());   // the fresh start
    v.Stop();
    const std::vector<SfdiskPartition> parts = SfdiskList(v.Image());
    ASSERT_EQ(parts.size(), 2u);
    const u32 entry = static_cast<u32>(parts[1].size);
    const std::string part = v.Dir().File("cut.img");
    ASSERT_TRUE(CutPartition(v.Image(), Ext2TestVolume::kStart, entry, part));
    const std::string head = zktest::Run("dumpe2fs -h " + Quote(part) + " 2>/dev/null").output;
    const long blocks = Field(head, "Block count:");
    const bool isNew = blocks == static_cast<long>(c.newSectors / 2);
    EXPECT_TRUE(isNew || blocks == static_cast<long>(c.sectors / 2)) << head;
    EXPECT_GE(static_cast<u64>(entry), static_cast<u64>(blocks) * 2);
    isNew ? ++newSeen : ++oldSeen;
    const RunResult fsck = zktest::Run("e2fsck -fn " + Quote(part) + " 2>&1");
    const Fsck verdict = Verdict(fsck);
    EXPECT_NE(verdict, Fsck::kDamaged) << fsck.output;
    if (verdict == Fsck::kTwice) {
      EXPECT_LT(c.newSectors, c.sectors) << fsck.output;
      EXPECT_FALSE(isNew);
      ++twice;
    }
    if (verdict == Fsck::kLeaked || verdict == Fsck::kTwice) {
      ++leaked;
      // Counts that do not hold are never left on a volume that says it is clean.
      EXPECT_NE(head.find("Filesystem state:         not clean"), std::string::npos) << head;
    }
    EXPECT_EQ(TreeSums(part, v.Dir()), expected);
    if (HasFailure()) return;
  }
  std::printf("ext2 %s: %u writes, %zu cuts: %u old, %u new, %u not clean (%u with inodes twice)\n",
              c.name, total, cuts.size(), oldSeen, newSeen, leaked, twice);
  EXPECT_GT(oldSeen, 0u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, Ext2ResizeCut,
                         ::testing::Values(ResizeCutCase{"shrink", 40960, 12288},
                                           ResizeCutCase{"grow", 40960, 51200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
