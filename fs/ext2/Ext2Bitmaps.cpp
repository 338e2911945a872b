// The bitmaps' write at a flush, byte for byte what the library writes, for the
// volumes this class mounts (no group checksums, no clusters). The library pads the
// last group's block bitmap one bit at a time, a cost that a flush after every
// written file pays again and again.
#include <cstring>
#include <vector>

#include "fs/ext2/Ext2Internal.h"

errcode_t ext2WriteBitmaps(ext2_filsys fs) {
  const bool doInode = fs->inode_map && ext2fs_test_ib_dirty(fs);
  const bool doBlock = fs->block_map && ext2fs_test_bb_dirty(fs);
  if (!doInode && !doBlock) return 0;
  if (ext2fs_has_group_desc_csum(fs) || ext2fs_has_feature_metadata_csum(fs->super) ||
      EXT2FS_CLUSTER_RATIO(fs) != 1)
    return ext2fs_write_bitmaps(fs);
  if (!(fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
  const u32 bs = fs->blocksize;
  const u32 blockBytes = EXT2_CLUSTERS_PER_GROUP(fs->super) / 8;
  const u32 inodeBytes = (EXT2_INODES_PER_GROUP(fs->super) + 7) / 8;
  if (blockBytes > bs || inodeBytes > bs) return ext2fs_write_bitmaps(fs);
  std::vector<char> blockBuf(bs, static_cast<char>(0xFF)), inodeBuf(bs, static_cast<char>(0xFF));
  const blk64_t count = ext2fs_blocks_count(fs->super);
  blk64_t blockAt = fs->super->s_first_data_block;
  ext2_ino_t inodeAt = 1;
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    if (doBlock) {
      errcode_t rc = ext2fs_get_block_bitmap_range2(fs->block_map, blockAt, blockBytes << 3, blockBuf.data());
      if (rc) return rc;
      if (g == fs->group_desc_count - 1) {
        // The bits past the volume's last block read as used.
        const u32 bits = static_cast<u32>((count - fs->super->s_first_data_block) % EXT2_BLOCKS_PER_GROUP(fs->super));
        if (bits) {
          u32 j = bits;
          for (; j % 8 && j < bs * 8; ++j) blockBuf[j / 8] = static_cast<char>(blockBuf[j / 8] | (1 << (j % 8)));
          if (j < bs * 8) std::memset(blockBuf.data() + j / 8, 0xFF, bs - j / 8);
        }
      }
      fs->flags |= EXT2_FLAG_DIRTY;
      const blk64_t at = ext2fs_block_bitmap_loc(fs, g);
      if (at && at < count && io_channel_write_blk64(fs->io, at, 1, blockBuf.data()))
        return EXT2_ET_BLOCK_BITMAP_WRITE;
      blockAt += static_cast<blk64_t>(blockBytes) << 3;
    }
    if (doInode) {
      errcode_t rc = ext2fs_get_inode_bitmap_range2(fs->inode_map, inodeAt, inodeBytes << 3, inodeBuf.data());
      if (rc) return rc;
      fs->flags |= EXT2_FLAG_DIRTY;
      const blk64_t at = ext2fs_inode_bitmap_loc(fs, g);
      if (at && at < count && io_channel_write_blk64(fs->io, at, 1, inodeBuf.data()))
        return EXT2_ET_INODE_BITMAP_WRITE;
      inodeAt += inodeBytes << 3;
    }
  }
  if (doBlock) fs->flags &= ~EXT2_FLAG_BB_DIRTY;
  if (doInode) fs->flags &= ~EXT2_FLAG_IB_DIRTY;
  return 0;
}
