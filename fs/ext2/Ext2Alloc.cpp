// Allocation in the order a cut run survives: a block or inode is marked used in the
// bitmap on the disk before anything on the disk names it. The library keeps its
// bitmaps in memory until a flush, so without this a cut between an inode's write and
// the flush leaves blocks in use that the disk counts free, for the next file to take.
#include <algorithm>
#include <bit>
#include <functional>
#include <utility>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr u32 kFirstBatch = 8, kLargestBatch = 1024;
constexpr u32 kFirstInodes = 8, kLargestInodes = 256;

EXT2_FILESYSTEM* g_ordered = nullptr;

errcode_t TakeBlock(ext2_filsys fs, blk64_t goal, blk64_t* ret) {
  if (g_ordered && g_ordered->Handle() == fs) return g_ordered->TakeReservedBlock(goal, ret);
  return ext2fs_new_block2(fs, goal, fs->block_map, ret);
}

// A search that starts at start and wraps at the end meets a before b.
bool SearchMeetsFirst(u64 a, u64 b, u64 start) {
  if ((a < start) != (b < start)) return a >= start;
  return a < b;
}

}  // namespace

u64 EXT2_RESERVE::FirstFrom(u64 start) const {
  // Falling order: those at or past start come first, the last of them is the smallest.
  auto past = std::partition_point(items.begin(), items.end(), [start](u64 v) { return v >= start; });
  return past != items.begin() ? *(past - 1) : items.back();
}

bool EXT2_RESERVE::Take(u64 item) {
  auto it = std::lower_bound(items.begin(), items.end(), item, std::greater<u64>());
  if (it == items.end() || *it != item) return false;
  items.erase(it);
  return true;
}

void EXT2_RESERVE::Add(const std::vector<u64>& more) {
  items.insert(items.end(), more.begin(), more.end());
  std::sort(items.begin(), items.end(), std::greater<u64>());
}

namespace {

errcode_t SetOnDisk(ext2_filsys fs, bool inodes, std::vector<u64> items, bool used) {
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
      const unsigned mask = 1u << (bit % 8);
      buf[bit / 8] = static_cast<unsigned char>(used ? buf[bit / 8] | mask : buf[bit / 8] & ~mask);
    }
    rc = io_channel_write_blk64(fs->io, at, 1, buf.data());
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

bool ext2AllocatesFromReserve(ext2_filsys fs) {
  return g_ordered && g_ordered->Handle() == fs && fs->get_alloc_block == TakeBlock;
}

blk64_t ext2InodeBlock(ext2_filsys fs, ext2_ino_t ino) {
  const u32 perGroup = fs->super->s_inodes_per_group;
  const dgrp_t group = static_cast<dgrp_t>((ino - 1) / perGroup);
  const u64 offset = static_cast<u64>((ino - 1) % perGroup) * EXT2_INODE_SIZE(fs->super);
  return ext2fs_inode_table_loc(fs, group) + offset / fs->blocksize;
}

errcode_t ext2MarkUsedOnDisk(ext2_filsys fs, bool inodes, std::vector<u64> items) {
  return SetOnDisk(fs, inodes, std::move(items), true);
}

errcode_t EXT2_FILESYSTEM::TakeReservedBlock(blk64_t goal, blk64_t* ret) {
  if (!fs->block_map) {
    errcode_t rc = ext2fs_read_block_bitmap(fs);
    if (rc) return rc;
  }
  // The block the library's search would give were the reserved ones free: the first
  // free one from the goal on or the first reserved one, whichever it meets first. So
  // a reserve kept from one file to the next places every block where it would go.
  if (goal < fs->super->s_first_data_block || goal >= ext2fs_blocks_count(fs->super))
    goal = fs->super->s_first_data_block;
  blk64_t free = 0;
  const bool haveFree = ext2fs_new_block2(fs, goal, fs->block_map, &free) == 0;
  if (!reserved.empty()) {
    const u64 first = reserved.FirstFrom(goal);
    if (!haveFree || SearchMeetsFirst(first, free, goal)) {
      // Handed out unmarked: the library marks and counts it.
      *ret = first;
      reserved.Take(first);
      ++reserveTaken;
      ext2fs_unmark_block_bitmap2(fs->block_map, *ret);
      return 0;
    }
  }
  if (!haveFree) return EXT2_ET_BLOCK_ALLOC_FAIL;
  // A batch from there, marked in memory so no search finds it twice, and on the disk
  // before the first of it is handed out; batches grow while files are written.
  const u32 want = reserveBatch ? reserveBatch : kFirstBatch;
  std::vector<u64> batch{free};
  ext2fs_mark_block_bitmap2(fs->block_map, free);
  blk64_t at = free + 1;
  for (u32 k = 1; k < want; ++k) {
    blk64_t b = 0;
    if (ext2fs_new_block2(fs, at, fs->block_map, &b)) break;
    ext2fs_mark_block_bitmap2(fs->block_map, b);
    batch.push_back(b);
    at = b + 1;
  }
  errcode_t rc = ext2MarkUsedOnDisk(fs, false, batch);
  if (rc) {
    for (u64 b : batch) ext2fs_unmark_block_bitmap2(fs->block_map, b);
    return rc;
  }
  reserved.Add(std::vector<u64>(batch.begin() + 1, batch.end()));
  reserveBatch = std::min(want * 2, kLargestBatch);
  ++reserveTaken;
  *ret = free;
  ext2fs_unmark_block_bitmap2(fs->block_map, free);
  return 0;
}

errcode_t EXT2_FILESYSTEM::PickInode(ext2_ino_t dir, u16 mode, ext2_ino_t* ino, bool* isReserved) {
  *isReserved = false;
  // Where the library's search starts: the directory's group, past the reserved inodes.
  const u32 perGroup = fs->super->s_inodes_per_group;
  ext2_ino_t start = dir > 0 && perGroup ? (dir - 1) / perGroup * perGroup + 1 : 0;
  if (start < EXT2_FIRST_INODE(fs->super)) start = EXT2_FIRST_INODE(fs->super);
  ext2_ino_t free = 0;
  const errcode_t rc = ext2fs_new_inode(fs, dir, mode, nullptr, &free);
  if (!reservedInodes.empty() && start <= fs->super->s_inodes_count) {
    const ext2_ino_t first = static_cast<ext2_ino_t>(reservedInodes.FirstFrom(start));
    if (rc || SearchMeetsFirst(first, free, start)) {
      *ino = first;
      *isReserved = true;
      return 0;
    }
  }
  if (rc == 0) *ino = free;
  return rc;
}

errcode_t EXT2_FILESYSTEM::ReserveInodes(ext2_ino_t ino) {
  const u32 perGroup = fs->super->s_inodes_per_group;
  const ext2_ino_t groupEnd = std::min<ext2_ino_t>((ino - 1) / perGroup * perGroup + perGroup,
                                                   fs->super->s_inodes_count);
  const u32 want = inodeBatch ? inodeBatch : kFirstInodes;
  std::vector<u64> batch{ino};
  ext2fs_mark_inode_bitmap2(fs->inode_map, ino);
  for (ext2_ino_t at = ino + 1; batch.size() < want && at <= groupEnd;) {
    ext2_ino_t next = 0;
    if (ext2fs_find_first_zero_inode_bitmap2(fs->inode_map, at, groupEnd, &next)) break;
    ext2fs_mark_inode_bitmap2(fs->inode_map, next);
    batch.push_back(next);
    at = next + 1;
  }
  errcode_t rc = ext2MarkUsedOnDisk(fs, true, batch);
  if (rc) {
    for (u64 i : batch) ext2fs_unmark_inode_bitmap2(fs->inode_map, static_cast<ext2_ino_t>(i));
    return rc;
  }
  reservedInodes.Add(batch);
  inodeBatch = std::min(want * 2, kLargestInodes);
  return 0;
}

void EXT2_FILESYSTEM::TakeReservedInode(ext2_ino_t ino) {
  // Handed out unmarked, as the library's search gives it: the create marks and counts it.
  if (reservedInodes.Take(ino)) ext2fs_unmark_inode_bitmap2(fs->inode_map, ino);
}

errcode_t EXT2_FILESYSTEM::ReleaseReserved() {
  // What was not used goes back, in memory and on the disk (a failed change leaves
  // the volume as it was); nothing names it, so its bits may go at any time. A cut
  // leaves them marked: leaked space only.
  errcode_t rc = 0;
  if (fs && fs->block_map && !reserved.empty()) {
    for (u64 b : reserved.Items()) ext2fs_unmark_block_bitmap2(fs->block_map, b);
    if (fs->flags & EXT2_FLAG_RW) rc = SetOnDisk(fs, false, reserved.Items(), false);
    // The next batch starts at what this one's files took: a copy that flushes at
    // each directory reserves about a directory's worth, not the largest batch.
    reserveBatch = std::clamp(std::bit_ceil(std::max(reserveTaken, 1u)), kFirstBatch, kLargestBatch);
  }
  reserveTaken = 0;
  if (fs && fs->inode_map && !reservedInodes.empty()) {
    for (u64 i : reservedInodes.Items()) ext2fs_unmark_inode_bitmap2(fs->inode_map, static_cast<ext2_ino_t>(i));
    if (fs->flags & EXT2_FLAG_RW) {
      errcode_t inodes = SetOnDisk(fs, true, reservedInodes.Items(), false);
      if (rc == 0) rc = inodes;
    }
  }
  reserved.clear();
  reservedInodes.clear();
  // The batch sizes outlive a flush: a tree copy that makes a directory between its
  // files goes on taking its reserves in large batches (the unmount starts anew).
  return rc;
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
