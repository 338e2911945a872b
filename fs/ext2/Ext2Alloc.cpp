// Allocation in the order a cut run survives: a block or inode is marked used in the
// bitmap on the disk before anything on the disk names it. The library keeps its
// bitmaps in memory until a flush, so without this a cut between an inode's write and
// the flush leaves blocks in use that the disk counts free, for the next file to take.
#include <algorithm>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr u32 kFirstBatch = 8, kLargestBatch = 1024;

EXT2_FILESYSTEM* g_ordered = nullptr;

errcode_t TakeBlock(ext2_filsys fs, blk64_t goal, blk64_t* ret) {
  if (g_ordered && g_ordered->Handle() == fs) return g_ordered->TakeReservedBlock(goal, ret);
  return ext2fs_new_block2(fs, goal, fs->block_map, ret);
}

}  // namespace

errcode_t ext2MarkUsedOnDisk(ext2_filsys fs, bool inodes, std::vector<u64> items) {
  std::sort(items.begin(), items.end());
  const u64 perGroup = inodes ? fs->super->s_inodes_per_group : fs->super->s_blocks_per_group;
  const u64 base = inodes ? 1 : fs->super->s_first_data_block;
  std::vector<unsigned char> buf(fs->blocksize);
  for (size_t i = 0; i < items.size();) {
    const dgrp_t group = static_cast<dgrp_t>((items[i] - base) / perGroup);
    const blk64_t at = inodes ? ext2fs_inode_bitmap_loc(fs, group) : ext2fs_block_bitmap_loc(fs, group);
    errcode_t rc = io_channel_read_blk64(fs->io, at, 1, buf.data());
    if (rc) return rc;
    for (; i < items.size() && (items[i] - base) / perGroup == group; ++i) {
      const u64 bit = (items[i] - base) % perGroup;
      buf[bit / 8] = static_cast<unsigned char>(buf[bit / 8] | (1u << (bit % 8)));
    }
    rc = io_channel_write_blk64(fs->io, at, 1, buf.data());
    if (rc) return rc;
  }
  return 0;
}

errcode_t EXT2_FILESYSTEM::TakeReservedBlock(blk64_t goal, blk64_t* ret) {
  if (!fs->block_map) {
    errcode_t rc = ext2fs_read_block_bitmap(fs);
    if (rc) return rc;
  }
  if (reserved.empty()) {
    // A batch near the goal, marked in memory so no search finds it twice, and on the
    // disk before the first of it is handed out; batches grow while a file grows.
    const u32 want = reserveBatch ? reserveBatch : kFirstBatch;
    std::vector<u64> batch;
    blk64_t at = goal;
    for (u32 k = 0; k < want; ++k) {
      blk64_t b = 0;
      if (ext2fs_new_block2(fs, at, fs->block_map, &b)) break;
      ext2fs_mark_block_bitmap2(fs->block_map, b);
      batch.push_back(b);
      at = b + 1;
    }
    if (batch.empty()) return EXT2_ET_BLOCK_ALLOC_FAIL;
    errcode_t rc = ext2MarkUsedOnDisk(fs, false, batch);
    if (rc) {
      for (u64 b : batch) ext2fs_unmark_block_bitmap2(fs->block_map, b);
      return rc;
    }
    reserved.assign(batch.rbegin(), batch.rend());
    reserveBatch = std::min(want * 2, kLargestBatch);
  }
  // Handed out unmarked: the library marks and counts it.
  *ret = reserved.back();
  reserved.pop_back();
  ext2fs_unmark_block_bitmap2(fs->block_map, *ret);
  return 0;
}

void EXT2_FILESYSTEM::ReleaseReserved() {
  // What was not used goes back; the disk keeps it marked until the next flush, which
  // writes the bitmap even when the operation that reserved it failed before changing
  // anything else.
  for (blk64_t b : reserved)
    if (fs) ext2fs_unmark_block_bitmap2(fs->block_map, b);
  if (fs && !reserved.empty()) {
    ext2fs_mark_bb_dirty(fs);
    ext2fs_mark_super_dirty(fs);
  }
  reserved.clear();
  reserveBatch = 0;
}

EXT2_ALLOC_SCOPE::EXT2_ALLOC_SCOPE(EXT2_FILESYSTEM* v) : volume(v) {
  ext2_filsys fs = v ? v->Handle() : nullptr;
  if (!fs || g_ordered || !(fs->flags & EXT2_FLAG_RW) || v->ReadOnly()) {
    volume = nullptr;
    return;
  }
  g_ordered = v;
  ext2fs_set_alloc_block_callback(fs, TakeBlock, &previous);
}

EXT2_ALLOC_SCOPE::~EXT2_ALLOC_SCOPE() {
  if (!volume) return;
  ext2fs_set_alloc_block_callback(volume->Handle(), previous, nullptr);
  g_ordered = nullptr;
}
