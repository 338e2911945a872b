// The I/O manager's cache of blocks as the disk holds them: a write of what the disk
// already holds is left out, and the cache never answers with bytes the disk may not
// hold (another writer, a write at another block size, a run of blocks, a failure).
#include <gtest/gtest.h>

#include <string>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

constexpr u32 kBlock = 4000;   // a free block of the 4 KiB-block volume
constexpr u32 kSpb = 8;

std::string Filled(char c, size_t n = 4096) { return std::string(n, c); }

std::string OnDisk(const Ext2TestVolume& v, u32 block, u32 blocks = 1) {
  return ReadSectors(v.Image(), Ext2TestVolume::kStart + static_cast<u64>(block) * kSpb, blocks * kSpb);
}

std::string ReadBlock(io_channel io, u32 block) {
  std::string got(4096, '\0');
  EXPECT_EQ(io_channel_read_blk64(io, block, 1, got.data()), 0);
  return got;
}

// A new 4 KiB-block ext2 volume, started (with faults, when given) and held open.
EXT2_FILESYSTEM* StartVolume(Ext2TestVolume& v, const std::string& faults = "") {
  if (!v.Make("ext2", "-b 4096") || !v.Start(faults)) return nullptr;
  return v.TakeFs();
}

}  // namespace

TEST(Ext2IoCache, AnUnchangedBlockIsNotWrittenAgainAndOtherWritersAreSeen) {
  Ext2TestVolume v;
  EXT2_FILESYSTEM* fs = StartVolume(v);
  ASSERT_NE(fs, nullptr);
  io_channel io = fs->Handle()->io;
  ASSERT_EQ(io->block_size, 4096);

  const std::string a = Filled('a');
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  EXPECT_EQ(OnDisk(v, kBlock), a);
  const u64 writes = phyWriteCount();
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  EXPECT_EQ(phyWriteCount(), writes) << "the same bytes went to the disk again";

  // Another writer changes the block: the channel reads its bytes, and the old bytes
  // written again reach the disk.
  PART_INFO* pi = v.Part();
  ASSERT_NE(pi, nullptr);
  const std::string z = Filled('z');
  ASSERT_EQ(phyWrite(pi->Disk, pi->StartSect + kBlock * kSpb, z.data(), kSpb), ZK_OK);
  EXPECT_EQ(ReadBlock(io, kBlock), z);
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  EXPECT_EQ(OnDisk(v, kBlock), a);

  // A write at the library's 1 KiB superblock size inside the held block.
  EXPECT_EQ(ReadBlock(io, kBlock), a);
  ASSERT_EQ(io_channel_set_blksize(io, 1024), 0);
  const std::string q = Filled('q', 1024);
  ASSERT_EQ(io_channel_write_blk64(io, kBlock * 4 + 1, 1, q.data()), 0);
  ASSERT_EQ(io_channel_set_blksize(io, 4096), 0);
  std::string mixed = a;
  mixed.replace(1024, 1024, q);
  EXPECT_EQ(ReadBlock(io, kBlock), mixed);
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  EXPECT_EQ(OnDisk(v, kBlock), a);

  // A run of blocks over the held one.
  const std::string m = Filled('m', 2 * 4096);
  ASSERT_EQ(io_channel_write_blk64(io, kBlock - 1, 2, m.data()), 0);
  EXPECT_EQ(ReadBlock(io, kBlock), Filled('m'));
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  EXPECT_EQ(OnDisk(v, kBlock - 1, 2), Filled('m') + a);

  // A partial-block write keeps the rest of the block as the disk holds it.
  ASSERT_EQ(io_channel_write_blk64(io, kBlock, -100, z.data()), 0);
  EXPECT_EQ(OnDisk(v, kBlock), Filled('z', 100) + Filled('a', 4096 - 100));
  EXPECT_EQ(ReadBlock(io, kBlock), Filled('z', 100) + Filled('a', 4096 - 100));
  v.Stop();
  EXPECT_EQ(v.Fsck().status, 0);
}

TEST(Ext2IoCache, AFailedWriteIsNeverTakenForTheDisksBytes) {
  Ext2TestVolume v;
  const u64 sector = Ext2TestVolume::kStart + static_cast<u64>(kBlock) * kSpb + 3;
  EXT2_FILESYSTEM* fs = StartVolume(v, "write@0:" + std::to_string(sector));
  ASSERT_NE(fs, nullptr);
  io_channel io = fs->Handle()->io;
  const std::string before = ReadBlock(io, kBlock);
  const std::string a = Filled('a');
  EXPECT_NE(io_channel_write_blk64(io, kBlock, 1, a.data()), 0);
  // The disk may hold part of the failed write: what the block held before goes to
  // the disk again, and fails there again.
  EXPECT_NE(io_channel_write_blk64(io, kBlock, 1, before.data()), 0);
  v.Stop();
}

// While the volume writes behind, a block held after another (a new name after its
// inode) reaches the disk after it, each with its last bytes; reads see what is held;
// a block that nothing names goes ahead of them; any other write sends them first.
TEST(Ext2IoCache, ANameHeldBehindItsInodeReachesTheDiskAfterIt) {
  Ext2TestVolume v;
  EXT2_FILESYSTEM* fs = StartVolume(v);
  ASSERT_NE(fs, nullptr);
  io_channel io = fs->Handle()->io;
  const u32 inode = kBlock, name = kBlock + 1, data = kBlock + 2, other = kBlock + 3;
  const std::string old = OnDisk(v, inode, 4);
  fs->BeginWriteBehind();
  const std::string a = Filled('a'), n = Filled('n'), a2 = Filled('A'), d = Filled('d');
  ASSERT_EQ(io_channel_write_blk64(io, inode, 1, a.data()), 0);
  {
    EXT2_WRITE_ORDER_SCOPE order(EXT2_WRITE_ORDER::AFTER_HELD, inode);
    ASSERT_EQ(io_channel_write_blk64(io, name, 1, n.data()), 0);
  }
  ASSERT_EQ(io_channel_write_blk64(io, inode, 1, a2.data()), 0);
  {
    EXT2_WRITE_ORDER_SCOPE order(EXT2_WRITE_ORDER::UNNAMED);
    ASSERT_EQ(io_channel_write_blk64(io, data, 1, d.data()), 0);
  }
  EXPECT_EQ(OnDisk(v, inode, 4), old.substr(0, 2 * 4096) + d + old.substr(3 * 4096));
  EXPECT_EQ(ReadBlock(io, inode), a2);
  EXPECT_EQ(ReadBlock(io, name), n);
  const u64 writes = phyWriteCount();
  ASSERT_EQ(fs->EndWriteBehind(), ZK_OK);
  EXPECT_EQ(phyWriteCount(), writes + 2) << "the inode's block went to the disk more than once";
  EXPECT_EQ(OnDisk(v, inode, 3), a2 + n + d);

  // Held after another block than the one held: that one goes first, as any write.
  fs->BeginWriteBehind();
  ASSERT_EQ(io_channel_write_blk64(io, inode, 1, a.data()), 0);
  {
    EXT2_WRITE_ORDER_SCOPE order(EXT2_WRITE_ORDER::AFTER_HELD, other);
    ASSERT_EQ(io_channel_write_blk64(io, name, 1, a.data()), 0);
  }
  EXPECT_EQ(OnDisk(v, inode), a);
  EXPECT_EQ(OnDisk(v, name), n);
  ASSERT_EQ(fs->EndWriteBehind(), ZK_OK);
  EXPECT_EQ(OnDisk(v, name), a);
  v.Stop();
  EXPECT_EQ(v.Fsck().status, 0);
}

// The held inode's block failing keeps the name held behind it off the disk.
TEST(Ext2IoCache, ANameNeverReachesTheDiskWithoutItsInode) {
  Ext2TestVolume v;
  const u32 inode = kBlock, name = kBlock + 1;
  EXT2_FILESYSTEM* fs =
      StartVolume(v, "write@0:" + std::to_string(Ext2TestVolume::kStart + static_cast<u64>(inode) * kSpb));
  ASSERT_NE(fs, nullptr);
  io_channel io = fs->Handle()->io;
  const std::string old = OnDisk(v, name);
  fs->BeginWriteBehind();
  const std::string a = Filled('a'), n = Filled('n');
  ASSERT_EQ(io_channel_write_blk64(io, inode, 1, a.data()), 0);
  {
    EXT2_WRITE_ORDER_SCOPE order(EXT2_WRITE_ORDER::AFTER_HELD, inode);
    ASSERT_EQ(io_channel_write_blk64(io, name, 1, n.data()), 0);
  }
  EXPECT_NE(fs->EndWriteBehind(), ZK_OK);
  EXPECT_EQ(OnDisk(v, name), old);
  v.Stop();
}
