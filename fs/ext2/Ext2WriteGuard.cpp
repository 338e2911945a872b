// Damage a change would write through, found before its first write: only the group
// it allocates from, the directory it edits and the inode it updates are looked at
// (with the bitmaps in memory), so a check stays cheap on a volume of any size. Each
// finding is the code check-disk gives for it.
#include <algorithm>
#include <cerrno>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

// A directory larger than this is left to the directory's own checks.
constexpr u64 kMaxGuardedBlocks = 16u << 20;

struct BLOCK_WALK {
  ext2_filsys fs;
  ZKSTATUS fault = ZK_OK;
  u64 seen = 0;
};

int GuardBlock(ext2_filsys fs, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* priv) {
  auto* w = static_cast<BLOCK_WALK*>(priv);
  const blk64_t b = *block;
  if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super) || ++w->seen > kMaxGuardedBlocks) {
    w->fault = ZK_INODE_ILLEGAL_BLOCK;
    return BLOCK_ABORT;
  }
  if (!ext2fs_test_block_bitmap2(fs->block_map, b)) {
    w->fault = ZK_BLOCK_USED_NOT_MARKED_USED;
    return BLOCK_ABORT;
  }
  return 0;
}

bool Inside(blk64_t first, blk64_t count, blk64_t lo, blk64_t hi) {
  return count && first >= lo && first <= hi && count - 1 <= hi - first;
}

bool Overlap(blk64_t a, blk64_t an, blk64_t b, blk64_t bn) { return a < b + bn && b < a + an; }

// Every block of [first, first + count) that lies on the volume is marked used: a
// search of the bitmap's words, not a test of each bit (an inode table is hundreds of
// blocks, and each create looks at two groups).
bool BlocksMarked(ext2_filsys fs, blk64_t first, blk64_t count) {
  const blk64_t end = std::min<blk64_t>(first + count, ext2fs_blocks_count(fs->super));
  if (first >= end) return true;
  const ext2fs_block_bitmap map = fs->block_map;
  if (first >= ext2fs_get_block_bitmap_start2(map) && end - 1 <= ext2fs_get_block_bitmap_end2(map)) {
    blk64_t free = 0;
    const errcode_t rc = ext2fs_find_first_zero_block_bitmap2(map, first, end - 1, &free);
    if (rc == ENOENT) return true;
    if (rc == 0) return false;
  }
  for (blk64_t b = first; b < end; ++b)
    if (!ext2fs_test_block_bitmap2(fs->block_map, b)) return false;
  return true;
}

}  // namespace

ZKSTATUS ext2GroupWriteFault(ext2_filsys fs, dgrp_t group) {
  if (!fs->block_map || !fs->inode_map || group >= fs->group_desc_count) return ZK_OK;
  const blk64_t lo = ext2fs_group_first_block2(fs, group), hi = ext2fs_group_last_block2(fs, group);
  const blk64_t bb = ext2fs_block_bitmap_loc(fs, group), ib = ext2fs_inode_bitmap_loc(fs, group);
  const blk64_t it = ext2fs_inode_table_loc(fs, group), itn = fs->inode_blocks_per_group;
  // A bitmap at block 0 is none: the library reads it as all free.
  if (bb == 0) return ZK_BLOCK_USED_NOT_MARKED_USED;
  if (ib == 0) return ZK_INODE_USED_NOT_MARKED_USED;
  // Each in its own group (flex_bg volumes are refused at mount), none over another
  // or over the group's superblock and descriptors.
  if (!Inside(bb, 1, lo, hi) || !Inside(ib, 1, lo, hi) || !Inside(it, itn, lo, hi) || Overlap(bb, 1, ib, 1) ||
      Overlap(bb, 1, it, itn) || Overlap(ib, 1, it, itn))
    return ZK_CONFLICTING_LOCATION_FILESYSTEM_METADATA;
  blk64_t super = 0, oldDesc = 0, newDesc = 0;
  blk_t used = 0;
  if (ext2fs_super_and_bgd_loc2(fs, group, &super, &oldDesc, &newDesc, &used)) return ZK_CONFLICTING_LOCATION_FILESYSTEM_METADATA;
  std::vector<std::pair<blk64_t, blk64_t>> meta = {{bb, 1}, {ib, 1}, {it, itn}};
  if (super || group == 0) {
    const blk64_t sb = super ? super : fs->super->s_first_data_block;
    const blk64_t sbn = used > 0 ? used : 1;  // superblock, descriptors and reserved descriptors
    for (const auto& m : meta)
      if (Overlap(m.first, m.second, sb, sbn)) return ZK_CONFLICTING_LOCATION_FILESYSTEM_METADATA;
    meta.push_back({sb, sbn});
  }
  // Blocks the group's own structures hold are marked used: else the allocator hands
  // them out.
  for (const auto& m : meta)
    if (!BlocksMarked(fs, m.first, m.second)) return ZK_BLOCK_USED_NOT_MARKED_USED;
  // The reserved inodes of the first group are marked used.
  if (group == 0) {
    const u64 firstIno = EXT2_FIRST_INODE(fs->super);
    const ext2_ino_t last =
        firstIno ? static_cast<ext2_ino_t>(std::min<u64>(firstIno - 1, fs->super->s_inodes_count)) : 0;
    ext2_ino_t free = 0;
    const errcode_t rc = last >= 1 && last <= ext2fs_get_inode_bitmap_end2(fs->inode_map)
                             ? ext2fs_find_first_zero_inode_bitmap2(fs->inode_map, 1, last, &free)
                             : EINVAL;
    if (rc == 0) return ZK_INODE_USED_NOT_MARKED_USED;
    if (rc != ENOENT)
      for (ext2_ino_t i = 1; i <= last; ++i)
        if (!ext2fs_test_inode_bitmap2(fs->inode_map, i)) return ZK_INODE_USED_NOT_MARKED_USED;
  }
  return ZK_OK;
}

ZKSTATUS ext2InodeWriteFault(ext2_filsys fs, ext2_ino_t ino, const ext2_inode* inode, bool blocks) {
  if (!fs->block_map || !fs->inode_map || ino == 0 || ino > fs->super->s_inodes_count) return ZK_OK;
  ZKSTATUS st = ext2GroupWriteFault(fs, ext2fs_group_of_ino(fs, ino));
  if (st != ZK_OK) return st;
  if (inode->i_links_count == 0) return ZK_INODE_UNUSED_DOES_NOT_HAVE;
  if (!ext2fs_test_inode_bitmap2(fs->inode_map, ino)) return ZK_INODE_USED_NOT_MARKED_USED;
  if (!blocks || !ext2fs_inode_has_valid_blocks2(fs, const_cast<ext2_inode*>(inode))) return ZK_OK;
  BLOCK_WALK w{fs};
  errcode_t rc = ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, GuardBlock, &w);
  if (w.fault != ZK_OK) return w.fault;
  return ext2MapError(rc);
}

errcode_t ext2SaveInode(ext2_filsys fs, ext2_ino_t ino, std::vector<char>* bytes) {
  const int size = EXT2_INODE_SIZE(fs->super);
  bytes->assign(static_cast<size_t>(size), 0);
  return ext2fs_read_inode_full(fs, ino, reinterpret_cast<ext2_inode*>(bytes->data()), size);
}

void ext2UndoNewInode(ext2_filsys fs, ext2_ino_t ino, std::vector<char>& saved) {
  // Best effort: the operation reports its own failure. The inode's old bytes first,
  // then its bit on the disk, so no cut leaves a marked inode that nothing names.
  if (saved.size() == static_cast<size_t>(EXT2_INODE_SIZE(fs->super)))
    ext2fs_write_inode_full(fs, ino, reinterpret_cast<ext2_inode*>(saved.data()), static_cast<int>(saved.size()));
  if (ext2fs_test_inode_bitmap2(fs->inode_map, ino)) return;
  const dgrp_t group = ext2fs_group_of_ino(fs, ino);
  const blk64_t at = ext2fs_inode_bitmap_loc(fs, group);
  std::vector<unsigned char> buf(fs->blocksize);
  if (io_channel_read_blk64(fs->io, at, 1, buf.data())) return;
  const u64 bit = (ino - 1) % fs->super->s_inodes_per_group;
  buf[bit / 8] = static_cast<unsigned char>(buf[bit / 8] & ~(1u << (bit % 8)));
  io_channel_write_blk64(fs->io, at, 1, buf.data());
}
