// Resizing an ext2/ext3 volume in place on a duplicate of its library handle:
// new groups are laid out past the old end, counts are recomputed from the
// bitmaps, and the duplicate's close writes the new superblock and descriptors.
#include "fs/ext2/Ext2Resize.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/core/Progress.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

constexpr errcode_t kNoSpace = 0x7F2BB72C;   // engine 1113
constexpr errcode_t kCancel = 0x7F2BB751;    // engine 7
constexpr errcode_t kNoRoom = 28;

EXT2_PASS_PROGRESS g_resizeProgress{};

struct EXT2_RESIZE {
  ext2_filsys oldFs;
  ext2_filsys newFs;
  char* itableBuffer;
  EXT2_RESIZE_PROGRESS progress;
  void* context;
  ext2fs_block_bitmap reserved = nullptr;
  ext2fs_block_bitmap toMove = nullptr;
  EXT2_EXTENT_TABLE* blockExtents = nullptr;
  EXT2_EXTENT_TABLE* inodeExtents = nullptr;
  u64 nextFree = 0;
  u32 allocState = 1;
  // Once blocks that the old volume uses may have been written, a cancel would
  // leave it damaged: from then on the resize finishes.
  bool cancelBarred = false;
  // The close phase's steps (inode-table moves, then the close itself).
  u32 closeTotal = 0;
  u32 closePosition = 0;
  bool marked = false;   // the old volume says "not clean" on disk
};

errcode_t Report(EXT2_RESIZE* rz, u32 pass, u32 current, u32 maximum) {
  if (!rz->progress) return 0;
  errcode_t rc = rz->progress(rz->context, pass, current, maximum);
  return rc == kCancel && rz->cancelBarred ? 0 : rc;
}

u32 Groups(u64 blocks, u32 first, u32 perGroup) {
  return static_cast<u32>((blocks - first + perGroup - 1) / perGroup);
}

u32 DescBlocks(u32 groups, u32 blockSize) {
  const u32 perBlock = blockSize / 32;
  return (groups + perBlock - 1) / perBlock;
}

// The new block count after the last group's size rule, or 0 when not even one
// group fits.
u64 FitBlockCount(ext2_filsys fs, u64 n) {
  const u32 first = fs->super->s_first_data_block;
  const u32 perGroup = fs->super->s_blocks_per_group;
  for (;;) {
    if (n <= first) return 0;
    const u32 g = Groups(n, first, perGroup);
    if (g == 0) return 0;
    const u64 overhead = static_cast<u64>(fs->inode_blocks_per_group) + DescBlocks(g, fs->blocksize) + 3;
    const u64 rest = (n - first) % perGroup;
    if (g == 1) {
      if (rest == 0) return n;
      if (rest < overhead) return 0;
    }
    if (rest != 0 && rest < overhead + 50) {
      n -= rest;
      continue;
    }
    return n;
  }
}

u32 GroupSize(ext2_filsys fs, u32 group, u32 groups, u64 blocks) {
  const u32 perGroup = fs->super->s_blocks_per_group;
  const u64 rest = (blocks - fs->super->s_first_data_block) % perGroup;
  return group == groups - 1 && rest ? static_cast<u32>(rest) : perGroup;
}

errcode_t AdjustSuperblock(EXT2_RESIZE* rz, u64 n) {
  ext2_filsys fs = rz->newFs;
  ext2_super_block* sb = fs->super;
  const u64 oldBlocks = ext2fs_blocks_count(rz->oldFs->super);
  const u32 oldGroups = rz->oldFs->group_desc_count;
  const u32 perGroup = sb->s_blocks_per_group;
  const u32 first = sb->s_first_data_block;
  const u32 g = Groups(n, first, perGroup);
  const u32 d = DescBlocks(g, fs->blocksize);

  ext2fs_blocks_count_set(sb, n);
  ext2fs_mark_super_dirty(fs);
  ext2fs_mark_bb_dirty(fs);
  ext2fs_mark_ib_dirty(fs);
  sb->s_inodes_count = sb->s_inodes_per_group * g;
  ext2fs_free_blocks_count_add(sb, static_cast<s64>(n) - static_cast<s64>(oldBlocks));
  // 64 bits: reserved × 100 passes 32 bits on large volumes of small blocks.
  const u64 reserved = ext2fs_r_blocks_count(rz->oldFs->super) * 100 / oldBlocks * n / 100;
  ext2fs_r_blocks_count_set(sb, reserved);

  errcode_t rc = ext2fs_resize_inode_bitmap2(sb->s_inodes_count, sb->s_inodes_count, fs->inode_map);
  if (!rc)
    rc = ext2fs_resize_block_bitmap2(n - 1, static_cast<u64>(g) * perGroup + first - 1, fs->block_map);
  if (rc) return rc;
  if (d != fs->desc_blocks) {
    rc = ext2fs_resize_mem(static_cast<unsigned long>(fs->desc_blocks) * fs->blocksize,
                           static_cast<unsigned long>(d) * fs->blocksize, &fs->group_desc);
    if (rc) return rc;
    if (d > fs->desc_blocks)
      std::memset(reinterpret_cast<char*>(fs->group_desc) + static_cast<size_t>(fs->desc_blocks) * fs->blocksize,
                  0, static_cast<size_t>(d - fs->desc_blocks) * fs->blocksize);
    fs->desc_blocks = d;
  }
  fs->group_desc_count = g;

  if (sb->s_inodes_count < rz->oldFs->super->s_inodes_count - rz->oldFs->super->s_free_inodes_count)
    return kNoRoom;

  if (g >= oldGroups) {
    const u32 last = oldGroups - 1;
    const u32 grown = GroupSize(fs, last, g, n) - GroupSize(rz->oldFs, last, oldGroups, oldBlocks);
    ext2fs_bg_free_blocks_count_set(fs, last, ext2fs_bg_free_blocks_count(fs, last) + grown);
  }
  if (g <= oldGroups) return 0;

  const size_t itableBytes = static_cast<size_t>(fs->inode_blocks_per_group) * fs->blocksize;
  if (!rz->itableBuffer) {
    rz->itableBuffer = static_cast<char*>(std::calloc(1, itableBytes));
    if (!rz->itableBuffer) return EXT2_ET_NO_MEMORY;
  }
  rc = Report(rz, 1, 0, g - oldGroups);
  if (rc) return rc;
  for (u32 i = oldGroups; i < g; i++) {
    const u64 start = first + static_cast<u64>(i) * perGroup;
    std::memset(ext2fs_group_desc(fs, fs->group_desc, i), 0, EXT2_DESC_SIZE(sb));
    const u32 size = GroupSize(fs, i, g, n);
    u32 used = 0;
    if (ext2fs_bg_has_super(fs, i)) {
      for (u64 b = start; b <= start + d; b++) ext2fs_mark_block_bitmap2(fs->block_map, b);
      used = d + 1;
    }
    used += fs->inode_blocks_per_group + 2;
    ext2fs_free_blocks_count_add(sb, -static_cast<s64>(used));
    sb->s_free_inodes_count += sb->s_inodes_per_group;
    ext2fs_bg_free_blocks_count_set(fs, i, size - used);
    ext2fs_bg_free_inodes_count_set(fs, i, sb->s_inodes_per_group);
    ext2fs_bg_used_dirs_count_set(fs, i, 0);
    rc = ext2fs_allocate_group_table(fs, i, nullptr);
    if (rc) return rc;
    rc = io_channel_write_blk64(fs->io, ext2fs_inode_table_loc(fs, i),
                                static_cast<int>(fs->inode_blocks_per_group), rz->itableBuffer);
    if (!rc) rc = io_channel_flush(fs->io);
    if (rc) return rc;
    rc = Report(rz, 1, i - oldGroups + 1, g - oldGroups);
    if (rc) return rc;
  }
  return io_channel_flush(fs->io);
}

// Free blocks and inodes of every group recounted from the bitmaps.
void SummaryCounts(ext2_filsys fs) {
  ext2_super_block* sb = fs->super;
  const u64 blocks = ext2fs_blocks_count(sb);
  u64 freeBlocks = 0;
  u32 group = 0, inGroup = 0, groupFree = 0;
  for (u64 b = sb->s_first_data_block; b < blocks; b++) {
    if (!ext2fs_test_block_bitmap2(fs->block_map, b)) {
      groupFree++;
      freeBlocks++;
    }
    if (++inGroup == sb->s_blocks_per_group || b == blocks - 1) {
      ext2fs_bg_free_blocks_count_set(fs, group, groupFree);
      ext2fs_group_desc_csum_set(fs, group);
      group++;
      inGroup = 0;
      groupFree = 0;
    }
  }
  ext2fs_free_blocks_count_set(sb, freeBlocks);
  u32 freeInodes = 0;
  group = 0;
  inGroup = 0;
  groupFree = 0;
  for (u32 ino = 1; ino <= sb->s_inodes_count; ino++) {
    if (!ext2fs_test_inode_bitmap2(fs->inode_map, ino)) {
      groupFree++;
      freeInodes++;
    }
    if (++inGroup == sb->s_inodes_per_group || ino == sb->s_inodes_count) {
      ext2fs_bg_free_inodes_count_set(fs, group, groupFree);
      ext2fs_group_desc_csum_set(fs, group);
      group++;
      inGroup = 0;
      groupFree = 0;
    }
  }
  sb->s_free_inodes_count = freeInodes;
  ext2fs_mark_super_dirty(fs);
}

bool HasSuper(ext2_filsys fs, u32 group) { return ext2fs_bg_has_super(fs, group) != 0; }

// Superblock copies with their descriptors, bitmaps and inode tables.
errcode_t MetaDataMap(ext2_filsys fs, ext2fs_block_bitmap* out) {
  errcode_t rc = ext2fs_allocate_block_bitmap(fs, "meta-data blocks", out);
  if (rc) return rc;
  const u32 first = fs->super->s_first_data_block;
  for (u32 g = 0; g < fs->group_desc_count; g++) {
    const u64 start = first + static_cast<u64>(g) * fs->super->s_blocks_per_group;
    if (HasSuper(fs, g))
      for (u64 b = start; b <= start + fs->desc_blocks; b++) ext2fs_mark_block_bitmap2(*out, b);
    const u64 it = ext2fs_inode_table_loc(fs, g);
    for (u32 i = 0; i < fs->inode_blocks_per_group; i++) ext2fs_mark_block_bitmap2(*out, it + i);
    ext2fs_mark_block_bitmap2(*out, ext2fs_block_bitmap_loc(fs, g));
    ext2fs_mark_block_bitmap2(*out, ext2fs_inode_bitmap_loc(fs, g));
  }
  return 0;
}

// Used by the old volume for data (not its own meta-data): such a block is copied
// when something else needs its place.
bool OldData(EXT2_RESIZE* rz, ext2fs_block_bitmap meta, u64 b) {
  return b < ext2fs_blocks_count(rz->oldFs->super) && ext2fs_test_block_bitmap2(rz->oldFs->block_map, b) &&
         !ext2fs_test_block_bitmap2(meta, b);
}

// A group whose larger descriptor table covers its bitmaps or inode table: those
// are placed again after the table, and whatever data lies in their way moves.
errcode_t ClearDescriptorArea(EXT2_RESIZE* rz, ext2fs_block_bitmap meta, u32 g) {
  ext2_filsys fs = rz->newFs;
  const u32 itb = fs->inode_blocks_per_group;
  const u64 start = ext2fs_group_first_block2(fs, g), end = start + fs->desc_blocks;
  const u64 bb = ext2fs_block_bitmap_loc(fs, g), ib = ext2fs_inode_bitmap_loc(fs, g);
  const u64 it = ext2fs_inode_table_loc(fs, g);
  bool bbGone = false, ibGone = false, itGone = false;
  for (u64 l = start; l <= end; l++) {
    ext2fs_mark_block_bitmap2(rz->reserved, l);
    ext2fs_mark_block_bitmap2(fs->block_map, l);
    if (l == bb) {
      bbGone = true;
    } else if (l == ib) {
      ibGone = true;
    } else if (l >= it && l < it + itb) {
      itGone = true;
    } else if (OldData(rz, meta, l)) {
      ext2fs_mark_block_bitmap2(rz->toMove, l);
    }
  }
  if (!bbGone && !ibGone && !itGone) return 0;
  if (bbGone) ext2fs_block_bitmap_loc_set(fs, g, 0);
  else ext2fs_mark_block_bitmap2(rz->reserved, bb);
  if (ibGone) ext2fs_inode_bitmap_loc_set(fs, g, 0);
  else ext2fs_mark_block_bitmap2(rz->reserved, ib);
  if (itGone) {
    ext2fs_inode_table_loc_set(fs, g, 0);
    for (u64 b = std::max(it, end + 1); b < it + itb; b++) ext2fs_unmark_block_bitmap2(fs->block_map, b);
  } else {
    for (u64 b = it; b < it + itb; b++) ext2fs_mark_block_bitmap2(rz->reserved, b);
  }
  errcode_t rc = ext2fs_allocate_group_table(fs, g, rz->reserved);
  if (rc) return rc;
  auto take = [&](u64 first, u64 count) {
    for (u64 b = first; b < first + count; b++) {
      ext2fs_mark_block_bitmap2(fs->block_map, b);
      if (OldData(rz, meta, b)) ext2fs_mark_block_bitmap2(rz->toMove, b);
    }
  };
  if (bbGone) take(ext2fs_block_bitmap_loc(fs, g), 1);
  if (ibGone) take(ext2fs_inode_bitmap_loc(fs, g), 1);
  if (itGone) {
    take(ext2fs_inode_table_loc(fs, g), itb);
    // The old table is read until the new one is written.
    for (u64 b = it; b < it + itb; b++) ext2fs_mark_block_bitmap2(rz->reserved, b);
  }
  return 0;
}

errcode_t MarkBlocksToMove(EXT2_RESIZE* rz) {
  ext2_filsys oldFs = rz->oldFs, fs = rz->newFs;
  const u64 n = ext2fs_blocks_count(fs->super), oldBlocks = ext2fs_blocks_count(oldFs->super);
  // Both maps cover the larger of the two volumes.
  ext2_filsys larger = n > oldBlocks ? fs : oldFs;
  errcode_t rc = ext2fs_allocate_block_bitmap(larger, "reserved blocks", &rz->reserved);
  if (!rc) rc = ext2fs_allocate_block_bitmap(larger, "blocks to be moved", &rz->toMove);
  ext2fs_block_bitmap meta = nullptr;
  if (!rc) rc = MetaDataMap(oldFs, &meta);
  if (rc) return rc;
  for (u64 b = n; b < oldBlocks; b++) {
    ext2fs_mark_block_bitmap2(rz->reserved, b);
    if (OldData(rz, meta, b)) ext2fs_mark_block_bitmap2(rz->toMove, b);
  }
  const u32 groups = std::min(fs->group_desc_count, oldFs->group_desc_count);
  if (fs->desc_blocks < oldFs->desc_blocks) {
    for (u32 g = 0; g < groups; g++) {
      if (!HasSuper(fs, g)) continue;
      const u64 start = ext2fs_group_first_block2(fs, g);
      for (u64 b = start + fs->desc_blocks + 1; b <= start + oldFs->desc_blocks; b++)
        ext2fs_unmark_block_bitmap2(fs->block_map, b);
    }
  } else if (fs->desc_blocks > oldFs->desc_blocks) {
    for (u32 g = 0; !rc && g < groups; g++)
      if (HasSuper(fs, g)) rc = ClearDescriptorArea(rz, meta, g);
  }
  ext2fs_free_block_bitmap(meta);
  return rc;
}

u64 NextFreeBlock(EXT2_RESIZE* rz) {
  ext2_filsys fs = rz->newFs;
  const u64 n = ext2fs_blocks_count(fs->super), oldBlocks = ext2fs_blocks_count(rz->oldFs->super);
  if (rz->nextFree < fs->super->s_first_data_block) rz->nextFree = fs->super->s_first_data_block;
  for (;;) {
    for (u64 b = rz->nextFree; b < n; b++) {
      if (ext2fs_test_block_bitmap2(fs->block_map, b) || ext2fs_test_block_bitmap2(rz->reserved, b)) continue;
      if (rz->allocState == 1 && b < oldBlocks && ext2fs_test_block_bitmap2(rz->oldFs->block_map, b)) continue;
      rz->nextFree = b;
      return b;
    }
    if (rz->allocState == 2) return 0;
    rz->allocState = 2;
    rz->cancelBarred = true;
    rz->nextFree = fs->super->s_first_data_block;
  }
}

// The old volume's counts stop being true at the first write: its primary
// superblock says "not clean" first, so that e2fsck and the kernel check it after a
// cut; a refusal before it writes nothing. The new volume's close writes its own
// state last.
errcode_t MarkNotClean(EXT2_RESIZE* rz) {
  ext2_filsys fs = rz->oldFs;
  if (rz->marked) return 0;
  rz->marked = true;
  if (!(fs->super->s_state & EXT2_VALID_FS)) return 0;
  fs->super->s_state &= ~EXT2_VALID_FS;
  const int only = EXT2_FLAG_MASTER_SB_ONLY | EXT2_FLAG_SUPER_ONLY;
  const int saved = fs->flags & only;
  fs->flags |= only;
  ext2fs_mark_super_dirty(fs);
  const errcode_t rc = ext2fs_flush(fs);
  fs->flags = (fs->flags & ~only) | saved;
  return rc;
}

errcode_t MoveBlocks(EXT2_RESIZE* rz) {
  ext2_filsys oldFs = rz->oldFs, fs = rz->newFs;
  const size_t piece = fs->inode_blocks_per_group;
  if (!rz->itableBuffer) {
    rz->itableBuffer = static_cast<char*>(std::calloc(piece, fs->blocksize));
    if (!rz->itableBuffer) return EXT2_ET_NO_MEMORY;
  }
  errcode_t rc = ext2ExtentCreate(&rz->blockExtents, 0);
  if (rc) return rc;
  rz->nextFree = fs->super->s_first_data_block;
  rz->allocState = 1;
  u32 toCopy = 0;
  const u64 oldBlocks = ext2fs_blocks_count(oldFs->super);
  for (u64 b = oldFs->super->s_first_data_block; b < oldBlocks; b++) {
    if (!ext2fs_test_block_bitmap2(oldFs->block_map, b) || !ext2fs_test_block_bitmap2(rz->toMove, b)) continue;
    if (ext2RemapActive()) {
      // The caller has put the block at its remapped place already: only the
      // pointers change. A place outside the new volume or taken there would
      // lose the block.
      const u64 to = ext2RemapBlock(static_cast<u32>(b));
      if (to == b || to < fs->super->s_first_data_block || to >= ext2fs_blocks_count(fs->super) ||
          ext2fs_test_block_bitmap2(fs->block_map, to) || ext2fs_test_block_bitmap2(rz->reserved, to))
        return kNoRoom;
      ext2fs_mark_block_bitmap2(fs->block_map, to);
      rc = ext2ExtentAdd(rz->blockExtents, static_cast<u32>(b), static_cast<u32>(to));
      if (rc) return rc;
      continue;
    }
    const u64 to = NextFreeBlock(rz);
    if (to == 0) return kNoRoom;
    toCopy++;
    ext2fs_mark_block_bitmap2(fs->block_map, to);
    rc = ext2ExtentAdd(rz->blockExtents, static_cast<u32>(b), static_cast<u32>(to));
    if (rc) return rc;
  }
  if (toCopy == 0) return 0;
  ext2ExtentIterate(rz->blockExtents, nullptr, nullptr, nullptr);
  rc = Report(rz, 2, 0, toCopy);
  if (!rc) rc = MarkNotClean(rz);
  if (rc) return rc;
  u32 o, nw, size, done = 0;
  while (ext2ExtentIterate(rz->blockExtents, &o, &nw, &size)) {
    for (u32 at = 0; at < size;) {
      const u32 count = static_cast<u32>(std::min<size_t>(piece, size - at));
      rc = io_channel_read_blk64(fs->io, o + at, static_cast<int>(count), rz->itableBuffer);
      if (!rc) rc = io_channel_write_blk64(fs->io, nw + at, static_cast<int>(count), rz->itableBuffer);
      if (!rc) rc = io_channel_flush(fs->io);
      if (rc) return rc;
      at += count;
      done += count;
      rc = Report(rz, 2, done, toCopy);
      if (rc) return rc;
    }
    rc = io_channel_flush(fs->io);
    if (rc) return rc;
  }
  return 0;
}

struct InodeWalk {
  EXT2_RESIZE* rz;
  ext2_ino_t ino;
  bool directory;
  bool changed;
  errcode_t error;
};

int RemapBlockCallback(ext2_filsys fs, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* priv) {
  auto* w = static_cast<InodeWalk*>(priv);
  int ret = 0;
  if (w->rz->blockExtents && w->rz->blockExtents->count) {
    const u32 to = ext2ExtentTranslate(w->rz->blockExtents, static_cast<u32>(*block));
    if (to) {
      *block = to;
      w->changed = true;
      ret |= BLOCK_CHANGED;
    }
  }
  if (w->directory && count >= 0) {
    errcode_t rc = ext2fs_add_dir_block2(fs->dblist, w->ino, *block, static_cast<int>(count));
    if (rc) {
      w->error = rc;
      ret |= BLOCK_ABORT;
    }
  }
  return ret;
}

errcode_t RelocateInodes(EXT2_RESIZE* rz) {
  ext2_filsys oldFs = rz->oldFs, fs = rz->newFs;
  const bool haveExtents = rz->blockExtents && rz->blockExtents->count;
  if (fs->group_desc_count >= oldFs->group_desc_count && !haveExtents) return 0;
  rz->cancelBarred = true;
  errcode_t rc = MarkNotClean(rz);
  if (rc) return rc;
  // Block numbers of the larger new volume must pass the old handle's checks while
  // its pointers are rewritten; the old count is back on every way out, so the
  // old handle never writes a count its groups do not describe.
  struct CountGuard {
    ext2_super_block* sb;
    u64 count;
    ~CountGuard() { ext2fs_blocks_count_set(sb, count); }
  } guard{oldFs->super, ext2fs_blocks_count(oldFs->super)};
  if (haveExtents) {
    // The copies' places are used on disk before any pointer names them: a cut
    // while pointers change leaves both places used, never a used block free.
    const u64 end = std::min<u64>(guard.count, ext2fs_blocks_count(fs->super));
    for (u64 b = oldFs->super->s_first_data_block; b < end; b++)
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_mark_block_bitmap2(oldFs->block_map, b);
    ext2fs_mark_bb_dirty(oldFs);
    rc = ext2fs_write_block_bitmap(oldFs);
    if (rc) return rc;
  }
  if (ext2fs_blocks_count(fs->super) > guard.count) ext2fs_blocks_count_set(oldFs->super, ext2fs_blocks_count(fs->super));
  rc = ext2fs_init_dblist(oldFs, nullptr);
  if (rc) return rc;
  const u32 inodeSize = EXT2_INODE_SIZE(oldFs->super);
  char* blockBuf = static_cast<char*>(std::malloc(static_cast<size_t>(oldFs->blocksize) * 3));
  char* inodeBuf = static_cast<char*>(std::calloc(1, inodeSize));
  if (!blockBuf || !inodeBuf) {
    std::free(blockBuf);
    std::free(inodeBuf);
    return EXT2_ET_NO_MEMORY;
  }
  auto* inode = reinterpret_cast<ext2_inode*>(inodeBuf);
  rc = Report(rz, 3, 0, oldFs->group_desc_count);
  const ext2_ino_t firstIno = oldFs->super->s_rev_level >= 1 ? oldFs->super->s_first_ino : 11;
  ext2_ino_t nextIno = firstIno;
  const u32 perGroup = oldFs->super->s_inodes_per_group;
  for (ext2_ino_t ino = 1; !rc && ino <= oldFs->super->s_inodes_count; ino++) {
    if (ext2fs_test_inode_bitmap2(oldFs->inode_map, ino)) {
      rc = ext2fs_read_inode_full(oldFs, ino, inode, inodeSize);
      if (rc) break;
      if (inode->i_links_count) {
        InodeWalk w{rz, ino, LINUX_S_ISDIR(inode->i_mode), false, 0};
        if (ext2fs_inode_has_valid_blocks2(oldFs, inode) && (haveExtents || w.directory)) {
          rc = ext2fs_block_iterate3(oldFs, ino, 0, blockBuf, RemapBlockCallback, &w);
          if (!rc) rc = w.error;
          if (rc) break;
        }
        if (ino > fs->super->s_inodes_count) {
          while (nextIno <= fs->super->s_inodes_count && ext2fs_test_inode_bitmap2(fs->inode_map, nextIno))
            nextIno++;
          if (nextIno > fs->super->s_inodes_count) {
            rc = kNoRoom;
            break;
          }
          ext2fs_mark_inode_bitmap2(fs->inode_map, nextIno);
          if (w.changed) rc = ext2fs_read_inode_full(oldFs, ino, inode, inodeSize);
          if (!rc) rc = ext2fs_write_inode_full(fs, nextIno, inode, inodeSize);
          if (rc) break;
          if (w.directory) {
            const u32 g = (nextIno - 1) / perGroup;
            ext2fs_bg_used_dirs_count_set(fs, g, ext2fs_bg_used_dirs_count(fs, g) + 1);
          }
          if (!rz->inodeExtents) rc = ext2ExtentCreate(&rz->inodeExtents, 0);
          if (!rc) rc = ext2ExtentAdd(rz->inodeExtents, ino, nextIno);
          if (rc) break;
        }
      }
    }
    if (ino % perGroup == 0) rc = Report(rz, 3, ino / perGroup, oldFs->group_desc_count);
  }
  std::free(blockBuf);
  std::free(inodeBuf);
  ext2ExtentFree(rz->blockExtents);
  rz->blockExtents = nullptr;
  return rc;
}

// The superblock's copy of the journal inode's block pointers and size follows
// the journal when its blocks moved; a journal recovered from a stale copy would
// be read from the wrong blocks.
errcode_t UpdateJournalBackup(EXT2_RESIZE* rz) {
  ext2_super_block* sb = rz->newFs->super;
  if (!(sb->s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) || !sb->s_journal_inum ||
      sb->s_jnl_backup_type != EXT3_JNL_BACKUP_BLOCKS)
    return 0;
  ext2_inode inode;
  errcode_t rc = ext2fs_read_inode(rz->oldFs, sb->s_journal_inum, &inode);
  if (rc) return rc;
  std::memcpy(sb->s_jnl_blocks, inode.i_block, sizeof inode.i_block);
  sb->s_jnl_blocks[15] = inode.i_size_high;
  sb->s_jnl_blocks[16] = inode.i_size;
  ext2fs_mark_super_dirty(rz->newFs);
  return 0;
}

struct DirFix {
  EXT2_RESIZE* rz;
  u32 done, total;
  errcode_t answer;
};

int FixEntryCallback(ext2_ino_t, int, ext2_dir_entry* dirent, int offset, int, char*, void* priv) {
  auto* f = static_cast<DirFix*>(priv);
  if (offset == 0) {
    io_channel_flush(f->rz->oldFs->io);
    f->answer = Report(f->rz, 4, f->done++, f->total);
    if (f->answer) return DIRENT_ABORT;
  }
  if (!dirent->inode) return 0;
  const u32 to = ext2ExtentTranslate(f->rz->inodeExtents, dirent->inode);
  if (!to) return 0;
  dirent->inode = to;
  return DIRENT_CHANGED;
}

errcode_t FixDirEntries(EXT2_RESIZE* rz) {
  if (!rz->inodeExtents) return 0;
  DirFix f{rz, 0, static_cast<u32>(ext2fs_dblist_count2(rz->oldFs->dblist)), 0};
  errcode_t rc = Report(rz, 4, 0, f.total);
  if (!rc) rc = ext2fs_dblist_dir_iterate(rz->oldFs->dblist, DIRENT_FLAG_INCLUDE_EMPTY, nullptr,
                                          FixEntryCallback, &f);
  if (!rc) rc = f.answer;
  if (!rc) rc = Report(rz, 4, f.total, f.total);
  ext2ExtentFree(rz->inodeExtents);
  rz->inodeExtents = nullptr;
  return rc;
}

// The close phase counts total steps from here; a phase under way is reported
// complete first.
errcode_t StartClosePhase(EXT2_RESIZE* rz, u32 total) {
  errcode_t rc = 0;
  if (rz->closeTotal) rc = Report(rz, 5, rz->closeTotal, rz->closeTotal);
  rz->closePosition = 0;
  rz->closeTotal = total;
  return rc;
}

errcode_t CloseStep(EXT2_RESIZE* rz) {
  if (rz->closePosition + 1 < rz->closeTotal) rz->closePosition++;
  return Report(rz, 5, rz->closePosition, rz->closeTotal);
}

// Inode tables that the new layout placed elsewhere are copied there last; after
// each one the old primary superblock and descriptors point at the new place.
errcode_t MoveInodeTables(EXT2_RESIZE* rz) {
  ext2_filsys oldFs = rz->oldFs, fs = rz->newFs;
  const u32 groups = std::min(fs->group_desc_count, oldFs->group_desc_count);
  u32 moved = 0;
  for (u32 g = 0; g < groups; g++)
    if (ext2fs_inode_table_loc(oldFs, g) != ext2fs_inode_table_loc(fs, g)) moved++;
  if (moved == 0) return 0;
  const u32 itb = fs->inode_blocks_per_group;
  const size_t bytes = static_cast<size_t>(itb) * fs->blocksize;
  if (!rz->itableBuffer) {
    rz->itableBuffer = static_cast<char*>(std::calloc(1, bytes));
    if (!rz->itableBuffer) return EXT2_ET_NO_MEMORY;
  }
  char* buf = rz->itableBuffer;
  const u32 total = moved + 3 * fs->group_desc_count + 1;
  errcode_t rc = Report(rz, 5, 0, total);
  if (!rc) rc = StartClosePhase(rz, total);
  if (rc) return rc;
  oldFs->flags |= EXT2_FLAG_MASTER_SB_ONLY;
  for (u32 g = 0; g < groups; g++) {
    const u64 from = ext2fs_inode_table_loc(oldFs, g), to = ext2fs_inode_table_loc(fs, g);
    if (from == to) continue;
    rc = io_channel_read_blk64(fs->io, from, static_cast<int>(itb), buf);
    if (rc) return rc;
    size_t zeros = 0;
    while (zeros < bytes && buf[bytes - 1 - zeros] == 0) zeros++;
    const u64 zeroBlocks = zeros / fs->blocksize;
    // A table moved up by less than its zero tail: the tail's blocks that stay
    // inside the old table are zero already, only the ones past it are written.
    const bool shortMove = to > from && to - from < zeroBlocks;
    const u64 d = to - from;
    const u64 count = shortMove ? itb - zeroBlocks : itb;
    rc = io_channel_write_blk64(fs->io, to, static_cast<int>(count), buf);
    if (rc) {
      io_channel_write_blk64(fs->io, from, static_cast<int>(itb), buf);
      return rc;
    }
    if (shortMove) {
      rc = io_channel_write_blk64(fs->io, from + itb, static_cast<int>(d),
                                  buf + static_cast<size_t>(itb - d) * fs->blocksize);
      if (rc) return rc;
    }
    ext2fs_inode_table_loc_set(oldFs, g, to);
    ext2fs_group_desc_csum_set(oldFs, g);
    ext2fs_mark_super_dirty(oldFs);
    rc = ext2fs_flush(oldFs);
    if (rc) return rc;
    rc = CloseStep(rz);
    if (rc) return rc;
  }
  return 0;
}

// A failure after the old volume's pointers or blocks changed: every block and
// inode that the new layout uses stays used in the old maps too (at worst leaked
// space, never a used block called free), and the old counts follow its maps.
void KeepNewPlacesUsed(EXT2_RESIZE* rz) {
  ext2_filsys o = rz->oldFs, n = rz->newFs;
  const u64 end = std::min(ext2fs_blocks_count(o->super), ext2fs_blocks_count(n->super));
  for (u64 b = o->super->s_first_data_block; b < end; b++)
    if (ext2fs_test_block_bitmap2(n->block_map, b)) ext2fs_mark_block_bitmap2(o->block_map, b);
  const u32 inodes = std::min(o->super->s_inodes_count, n->super->s_inodes_count);
  for (ext2_ino_t i = 1; i <= inodes; i++)
    if (ext2fs_test_inode_bitmap2(n->inode_map, i)) ext2fs_mark_inode_bitmap2(o->inode_map, i);
  ext2fs_mark_bb_dirty(o);
  ext2fs_mark_ib_dirty(o);
  SummaryCounts(o);
}

}  // namespace

errcode_t ext2ResizeVolume(ext2_filsys fs, u32 newBlocks, EXT2_RESIZE_PROGRESS progress,
                           void* context) {
  const u64 n = FitBlockCount(fs, newBlocks);
  if (n == 0) return kNoSpace;
  if (n == ext2fs_blocks_count(fs->super)) return 0;

  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return rc;
  EXT2_RESIZE rz{fs, nullptr, nullptr, progress, context};
  rc = ext2fs_dup_handle(fs, &rz.newFs);
  if (rc) return rc;
  const u16 oldState = fs->super->s_state;
  rc = AdjustSuperblock(&rz, n);
  if (!rc) rc = MarkBlocksToMove(&rz);
  if (!rc) rc = MoveBlocks(&rz);
  if (!rc) rc = RelocateInodes(&rz);
  if (!rc) rc = UpdateJournalBackup(&rz);
  if (!rc) rc = FixDirEntries(&rz);
  if (!rc) SummaryCounts(rz.newFs);
  // The inode-table moves and the close write over the old tables and descriptors.
  bool closing = false;
  if (!rc) {
    closing = true;
    rc = MarkNotClean(&rz);
  }
  if (!rc) rc = MoveInodeTables(&rz);
  if (!rc) {
    // A failed close leaves the duplicate to be released here.
    rc = ext2fs_close2(rz.newFs, 0);
    if (!rc) {
      rz.newFs = nullptr;
      // The library's close has no per-group hook: its phase completes here.
      if (rz.closeTotal) StartClosePhase(&rz, 0);
      else Report(&rz, 5, 1, 1);
      ext2fs_free(fs);
    }
  }
  if (rc && rz.marked && rz.newFs) {
    if (rz.cancelBarred || closing) {
      KeepNewPlacesUsed(&rz);   // and the old volume stays "not clean"
    } else {
      // Only free blocks were written: the old volume is whole.
      fs->super->s_state = oldState;
      ext2fs_mark_super_dirty(fs);
    }
  }
  if (rz.newFs) ext2fs_free(rz.newFs);
  if (rz.reserved) ext2fs_free_block_bitmap(rz.reserved);
  if (rz.toMove) ext2fs_free_block_bitmap(rz.toMove);
  ext2ExtentFree(rz.blockExtents);
  ext2ExtentFree(rz.inodeExtents);
  std::free(rz.itableBuffer);
  return rc;
}

errcode_t ext2ResizeProgress(void*, u32 pass, u32 current, u32 maximum) {
  if (pass > 5) return 0;
  // From the pointer rewrites on, the old volume can no longer be left as it was
  // (a cancel is answered through the phases only).
  if (pass >= 3 && g_resizeProgress.main) (void)g_resizeProgress.main->DisallowCancel();
  return ext2PassProgress(&g_resizeProgress, pass, current, maximum) ? kCancel : 0;
}

ZKSTATUS ext2Resize(PART_INFO* pi, u32 newSects, void*) {
  g_resizeProgress = EXT2_PASS_PROGRESS{new (std::nothrow) Progress(), nullptr, EXT2_RESIZE_MESSAGES, {}};
  if (!g_resizeProgress.main) return ZK_NO_MEMORY;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS st = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (st == ZK_OK && !base) st = ZK_NO_MEMORY;
  EXT2_FILESYSTEM* v = st == ZK_OK ? dynamic_cast<EXT2_FILESYSTEM*>(base) : nullptr;
  if (st == ZK_OK && !v) st = ZK_NOT_SUPPORTED;
  if (st == ZK_OK) st = base->Init();
  if (st == ZK_OK && v->ReadOnly()) st = ZK_WRITE_PROTECTED;
  if (st == ZK_OK) {
    const u32 newBlocks = newSects / v->SectorsPerBlock();
    const u32 oldBlocks = v->BlockCount();
    std::memcpy(g_resizeProgress.table, newBlocks > oldBlocks ? ext2GrowPercentages : ext2ShrinkPercentages,
                sizeof g_resizeProgress.table);
    if (newBlocks != oldBlocks) {
      if (newBlocks > oldBlocks) st = ResizePartitionEntry(pi, newSects);
      if (st == ZK_OK) {
        errcode_t rc = ext2ResizeVolume(v->Handle(), newBlocks, ext2ResizeProgress, nullptr);
        if (rc == 0)
          v->ForgetHandle();
        else
          st = ext2MapError(rc);
      }
      if (st == ZK_OK && newBlocks < oldBlocks) st = ResizePartitionEntry(pi, newSects);
    }
  }
  if (st == ZK_OK) (void)g_resizeProgress.main->SetPercent(100);  // the resize is written: its status stands
  if (g_resizeProgress.child) {
    delete g_resizeProgress.child;
    g_resizeProgress.child = nullptr;
  }
  (void)g_resizeProgress.main->Done();  // the resize has its status
  if (base) {
    ZKSTATUS un = base->UnInit();
    if (st == ZK_OK) st = un;
    CloseFileSystem(&base);
  }
  delete g_resizeProgress.main;
  g_resizeProgress.main = nullptr;
  return st;
}
