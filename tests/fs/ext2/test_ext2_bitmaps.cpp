// The flush's own bitmap write against the library's: the same bytes in every
// bitmap block, the last group's padding included, and e2fsck agrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"
#include "support/TestSupport.h"
#include "support/ext2_Volume.h"

using namespace zktest;

namespace {

// Every group's block and inode bitmap blocks as the image holds them.
std::string BitmapBlocks(const Ext2TestVolume& v, ext2_filsys fs) {
  const u32 spb = fs->blocksize / 512;
  std::string out;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    out += ReadSectors(v.Image(), Ext2TestVolume::kStart + ext2fs_block_bitmap_loc(fs, g) * spb, spb);
    out += ReadSectors(v.Image(), Ext2TestVolume::kStart + ext2fs_inode_bitmap_loc(fs, g) * spb, spb);
  }
  return out;
}

void ZeroBitmapBlocks(ext2_filsys fs) {
  const std::vector<char> zeros(fs->blocksize, '\0');
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    ASSERT_EQ(io_channel_write_blk64(fs->io, ext2fs_block_bitmap_loc(fs, g), 1, zeros.data()), 0);
    ASSERT_EQ(io_channel_write_blk64(fs->io, ext2fs_inode_bitmap_loc(fs, g), 1, zeros.data()), 0);
  }
}

}  // namespace

TEST(Ext2Bitmaps, TheFlushWritesWhatTheLibraryWrites) {
  // Both end in a partial last group; the first has three groups.
  for (const char* args : {"-b 1024", "-b 4096"}) {
    SCOPED_TRACE(args);
    Ext2TestVolume v;
    ASSERT_TRUE(v.Make("ext2", args));
    ASSERT_TRUE(v.Start());
    EXT2_FILESYSTEM* volume = v.TakeFs();
    ASSERT_NE(volume, nullptr);
    ext2_filsys fs = volume->Handle();
    ASSERT_EQ(ext2fs_read_bitmaps(fs), 0);
    ASSERT_NE((ext2fs_blocks_count(fs->super) - fs->super->s_first_data_block) % EXT2_BLOCKS_PER_GROUP(fs->super), 0u);
    // Bits in every group, none of them in use before.
    std::vector<blk64_t> blocks;
    std::vector<ext2_ino_t> inodes;
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
      const blk64_t start = fs->super->s_first_data_block + static_cast<blk64_t>(g) * EXT2_BLOCKS_PER_GROUP(fs->super);
      const blk64_t b = start + (std::min<blk64_t>(EXT2_BLOCKS_PER_GROUP(fs->super), ext2fs_blocks_count(fs->super) - start)) / 2 + 3;
      if (b < ext2fs_blocks_count(fs->super) && !ext2fs_test_block_bitmap2(fs->block_map, b)) blocks.push_back(b);
      const ext2_ino_t i = g * fs->super->s_inodes_per_group + fs->super->s_inodes_per_group / 2 + 5;
      if (!ext2fs_test_inode_bitmap2(fs->inode_map, i)) inodes.push_back(i);
    }
    ASSERT_FALSE(blocks.empty());
    ASSERT_FALSE(inodes.empty());
    auto mark = [&](bool on) {
      for (blk64_t b : blocks) on ? ext2fs_mark_block_bitmap2(fs->block_map, b) : ext2fs_unmark_block_bitmap2(fs->block_map, b);
      for (ext2_ino_t i : inodes) on ? ext2fs_mark_inode_bitmap2(fs->inode_map, i) : ext2fs_unmark_inode_bitmap2(fs->inode_map, i);
      ext2fs_mark_bb_dirty(fs);
      ext2fs_mark_ib_dirty(fs);
    };
    mark(true);
    ZeroBitmapBlocks(fs);
    ASSERT_EQ(ext2WriteBitmaps(fs), 0);
    EXPECT_FALSE(ext2fs_test_bb_dirty(fs));
    EXPECT_FALSE(ext2fs_test_ib_dirty(fs));
    const std::string ours = BitmapBlocks(v, fs);
    ZeroBitmapBlocks(fs);
    ext2fs_mark_bb_dirty(fs);
    ext2fs_mark_ib_dirty(fs);
    ASSERT_EQ(ext2fs_write_bitmaps(fs), 0);
    EXPECT_EQ(ours, BitmapBlocks(v, fs));
    // Only one of the two dirty: the other's blocks stay as they are.
    ZeroBitmapBlocks(fs);
    ext2fs_mark_ib_dirty(fs);
    ASSERT_EQ(ext2WriteBitmaps(fs), 0);
    const std::string zeros(fs->blocksize, '\0');
    EXPECT_EQ(ReadSectors(v.Image(), Ext2TestVolume::kStart + ext2fs_block_bitmap_loc(fs, 0) * (fs->blocksize / 512),
                          fs->blocksize / 512),
              zeros);
    // Put back as it was: e2fsck finds the volume clean.
    mark(false);
    ASSERT_EQ(ext2WriteBitmaps(fs), 0);
    v.Stop();
    EXPECT_EQ(v.Fsck().status, 0) << v.Fsck().output;
  }
}
