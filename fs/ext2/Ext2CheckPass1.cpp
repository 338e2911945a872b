// Check pass 1: one scan over every inode that builds the maps, link counts,
// directory blocks and directory information the later passes use, and judges
// special inodes, deletion times, block pointers, sizes and block counts.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/core/DbgMgr.h"
#include "fs/ext2/Ext2Check.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

// One entry of the deferred work list. It holds a full copy of the inode because the scan in pass1
// reads the next inode into the same variable before the queue is drained.
struct QUEUED_INODE {
  ext2_ino_t ino;
  ext2_inode inode;
};

// Carried through the scan, its group callback and the queue. blockBuffer is scratch space shared
// by the block walks, which works because one walk ends before the next begins.
struct PASS1_STATE {
  EXT2_CHECK_CONTEXT* ctx;
  QUEUED_INODE* queue;
  u32 queued;
  char* blockBuffer;
  u32 groups;
};

// Running totals of one walk over an inode's blocks. numBlocks counts data and indirect blocks
// alike, while lastBlock follows data positions alone, so CheckBlocks compares the first with
// i_blocks and the second with the size.
struct BLOCK_WALK {
  EXT2_CHECK_CONTEXT* ctx;
  EXT2_PROBLEM_CONTEXT* pctx;
  ext2_ino_t ino;
  ext2_inode* inode;
  bool isDir;
  u64 numBlocks;
  e2_blkcnt_t lastBlock;
  u32 numIllegal;
  blk64_t previous;
  bool clear;
  bool suppress;
  bool fragmented;
};

u32 Now() { return static_cast<u32>(std::time(nullptr)); }

// The valid range is half open: the first data block counts as legal, the total block count does
// not. Callers test this before touching a block bitmap, so that a wild number is not used as a
// bitmap index.
bool Illegal(ext2_filsys fs, blk64_t b) {
  return b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super);
}

u64 FileSize(const ext2_inode* inode) {
  return inode->i_size | (static_cast<u64>(inode->i_size_high) << 32);
}

// ---- hooks: the library reads the inode under check from the stash ----

EXT2_CHECK_CONTEXT* Stashed(ext2_filsys fs, ext2_ino_t ino) {
  // A null result means the library asks about some other inode than the one being checked. Each
  // hook then answers EXT2_ET_CALLBACK_NOTHANDLED, and the library goes on with its normal disk
  // path.
  auto* ctx = static_cast<EXT2_CHECK_CONTEXT*>(fs->priv_data);
  return (ctx && ctx->stashedInode && ctx->stashedIno == ino) ? ctx : nullptr;
}

errcode_t stashed_get_blocks(ext2_filsys fs, ext2_ino_t ino, blk_t* blocks) {
  EXT2_CHECK_CONTEXT* ctx = Stashed(fs, ino);
  if (!ctx) return EXT2_ET_CALLBACK_NOTHANDLED;
  for (int i = 0; i < EXT2_N_BLOCKS; ++i) blocks[i] = ctx->stashedInode->i_block[i];
  return 0;
}

// Serves the copy in memory, so that a block walk works on the same inode the checks are judging
// and needs no second read from disk.
errcode_t stashed_read_inode(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  EXT2_CHECK_CONTEXT* ctx = Stashed(fs, ino);
  if (!ctx) return EXT2_ET_CALLBACK_NOTHANDLED;
  *inode = *ctx->stashedInode;
  return 0;
}

errcode_t stashed_write_inode(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
  EXT2_CHECK_CONTEXT* ctx = Stashed(fs, ino);
  // Keeps the stash equal to what goes to disk. When a walk callback zeroes a pointer, the library
  // writes the inode through here, and CheckBlocks then sees the new pointers. The pointer
  // comparison skips copying the stash onto itself.
  if (ctx && inode != ctx->stashedInode) *ctx->stashedInode = *inode;
  return EXT2_ET_CALLBACK_NOTHANDLED;   // the library still writes it
}

errcode_t stashed_check_directory(ext2_filsys fs, ext2_ino_t ino) {
  EXT2_CHECK_CONTEXT* ctx = Stashed(fs, ino);
  if (!ctx) return EXT2_ET_CALLBACK_NOTHANDLED;
  // The mode in the stash decides, so a type changed during the check counts at once.
  return LINUX_S_ISDIR(ctx->stashedInode->i_mode) ? 0 : EXT2_ET_NO_DIRECTORY;
}

// Hooks are set and cleared as a group. They depend on the stash, so pass1 removes them before it
// returns and later passes read inodes from disk again.
void InstallHooks(ext2_filsys fs, bool on) {
  fs->get_blocks = on ? stashed_get_blocks : nullptr;
  fs->read_inode = on ? stashed_read_inode : nullptr;
  fs->write_inode = on ? stashed_write_inode : nullptr;
  fs->check_directory = on ? stashed_check_directory : nullptr;
}

// ---- maps ----

void mark_block_found(EXT2_CHECK_CONTEXT* ctx, blk64_t b) {
  // The first claim on a block goes to blockFoundMap, any further claim to blockDupMap. The second
  // map is created on the first collision, so its mere existence tells pass1 that some block has
  // two owners.
  if (ext2fs_test_block_bitmap2(ctx->blockFoundMap, b)) {
    if (!ctx->blockDupMap) {
      errcode_t rc = ext2fs_allocate_block_bitmap(ctx->fs, "multiply claimed block map", &ctx->blockDupMap);
      if (rc) {
        EXT2_PROBLEM_CONTEXT p;
        ext2ClearProblemContext(&p);
        p.errcode = rc;
        p.num = 3;
        ext2CheckProblem(ctx, 0x010025, &p);
        ext2CheckSetAbort(ctx);
        return;
      }
    }
    ext2fs_mark_block_bitmap2(ctx->blockDupMap, b);
  } else {
    ext2fs_mark_block_bitmap2(ctx->blockFoundMap, b);
  }
}

// Creates a map on first need and returns true at once if it is already there. On false the check
// has been set to abort, and the caller must not use the map.
bool make_bad_inode_map(EXT2_CHECK_CONTEXT* ctx, ext2fs_inode_bitmap* map, const char* name, s64 num) {
  if (*map) return true;
  errcode_t rc = ext2fs_allocate_inode_bitmap(ctx->fs, name, map);
  if (rc == 0) return true;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.errcode = rc;
  p.num = num;
  ext2CheckProblem(ctx, 0x010024, &p);
  ext2CheckSetAbort(ctx);
  return false;
}

void MarkBadInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino) {
  if (make_bad_inode_map(ctx, &ctx->inodeBadMap, "bad inode map", 3))
    ext2fs_mark_inode_bitmap2(ctx->inodeBadMap, ino);
}

// Superblock copies, descriptors, bitmaps and inode tables are in use and may be
// claimed by nothing else.
void mark_fixed_tables(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  // Runs before any inode is looked at. Blocks marked here are already found when a file points at
  // them, so check_one_block records such a file as a second claimant.
  for (dgrp_t g = 0; g < fs->group_desc_count && !ext2CheckStopped(ctx); ++g) {
    ext2ClearProblemContext(&p);
    p.group = g;
    ext2fs_reserve_super_and_bgd(fs, g, ctx->blockFoundMap);
    ext2fs_reserve_super_and_bgd(fs, g, ctx->blockIllegalMap);
    const blk64_t table = ext2fs_inode_table_loc(fs, g);
    if (table) {
      // The first illegal or already claimed block ends the loop for this table, giving one report
      // per group and not one per block. A table at 5 with 214 blocks covers 5 to 218.
      for (blk64_t b = table; b < table + fs->inode_blocks_per_group; ++b) {
        p.blk = b;
        // The range test stands first because the bitmap test is meaningful just for blocks inside
        // the volume.
        if (Illegal(fs, b) || ext2fs_test_block_bitmap2(ctx->blockFoundMap, b)) {
          ext2CheckProblem(ctx, 0x010009, &p);
          break;
        }
        ext2fs_mark_block_bitmap2(ctx->blockFoundMap, b);
        ext2fs_mark_block_bitmap2(ctx->blockIllegalMap, b);
      }
    }
    const blk64_t maps[2] = {ext2fs_block_bitmap_loc(fs, g), ext2fs_inode_bitmap_loc(fs, g)};
    const u32 codes[2] = {0x010007, 0x010008};
    for (int i = 0; i < 2 && !ext2CheckStopped(ctx); ++i) {
      // A location of zero means the group has no such bitmap recorded, so there is nothing to
      // claim.
      if (!maps[i]) continue;
      p.blk = maps[i];
      if (Illegal(fs, maps[i]) || ext2fs_test_block_bitmap2(ctx->blockFoundMap, maps[i])) {
        ext2CheckProblem(ctx, codes[i], &p);
        continue;
      }
      ext2fs_mark_block_bitmap2(ctx->blockFoundMap, maps[i]);
      ext2fs_mark_block_bitmap2(ctx->blockIllegalMap, maps[i]);
    }
  }
}

// ---- block walks ----

int check_one_block(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t pos, blk64_t, int, void* priv) {
  auto* w = static_cast<BLOCK_WALK*>(priv);
  EXT2_CHECK_CONTEXT* ctx = w->ctx;
  EXT2_PROBLEM_CONTEXT* p = w->pctx;
  blk64_t b = *blocknr;
  int ret = 0;
  if (b == 0) {
    // A hole inside a directory's size still needs a block.
    if (!w->isDir || pos < 0 ||
        static_cast<u64>(pos) * fs->blocksize >= w->inode->i_size)
      return 0;
  } else {
    if (w->previous && b != w->previous + 1) w->fragmented = true;
    w->previous = b;
    if (Illegal(fs, b)) {
      w->numIllegal++;
      p->blk = b;
      p->blkcount = pos;
      // On the 12th, 24th and each further 12th illegal block the user may give up the whole
      // inode. If that is refused, a second question offers to silence this one for the rest of
      // the walk.
      if (!w->suppress && w->numIllegal % 12 == 0) {
        if (ext2CheckProblem(ctx, 0x010011, p)) {
          w->clear = true;
          return BLOCK_ABORT;
        }
        if (ext2CheckStopped(ctx)) return BLOCK_ABORT;
        if (ext2CheckProblem(ctx, 0x01002D, p)) w->suppress = true;
      }
      // A zeroed pointer is handed back with BLOCK_CHANGED so that the library stores it. Zeroed
      // or kept, an illegal block is neither marked nor counted, so the block count compared later
      // covers legal blocks alone.
      if (ext2CheckProblem(ctx, 0x01000E, p)) {
        *blocknr = 0;
        return BLOCK_CHANGED;
      }
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    mark_block_found(ctx, b);
    if (ext2CheckStopped(ctx)) return BLOCK_ABORT;
    w->numBlocks++;
    if (pos >= 0) w->lastBlock = pos;
  }
  if (w->isDir && pos >= 0) {
    // The file position goes into the list with the block, because pass 2 expects "." and ".."
    // just in the block at position 0.
    errcode_t rc = ext2fs_add_dir_block2(fs->dblist, w->ino, b, static_cast<int>(pos));
    if (rc) {
      p->errcode = rc;
      ext2CheckProblem(ctx, 0x01002B, p);
      ext2CheckSetAbort(ctx);
      return BLOCK_ABORT;
    }
  }
  return ret;
}

// Refusing this problem ends the check, since the bad block list itself shares a block with
// something else.
void bad_block_inode_conflict(EXT2_CHECK_CONTEXT* ctx, EXT2_PROBLEM_CONTEXT* p) {
  if (!ext2CheckProblem(ctx, 0x010015, p)) ext2CheckSetAbort(ctx);
}

struct BAD_WALK {
  EXT2_CHECK_CONTEXT* ctx;
  EXT2_PROBLEM_CONTEXT* pctx;
  const ext2_inode* inode;
};

int check_bad_block(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t pos, blk64_t, int, void* priv) {
  auto* w = static_cast<BAD_WALK*>(priv);
  EXT2_CHECK_CONTEXT* ctx = w->ctx;
  EXT2_PROBLEM_CONTEXT* p = w->pctx;
  const blk64_t b = *blocknr;
  if (b == 0) return 0;
  p->blk = b;
  p->blkcount = pos;
  if (Illegal(fs, b)) {
    if (ext2CheckProblem(ctx, 0x010012, p)) {
      *blocknr = 0;
      return BLOCK_CHANGED;
    }
    return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
  }
  // A negative position is an indirect block of the bad block inode itself. It must belong to
  // nothing else, so a block already found is a conflict here, whereas a listed bad block may well
  // lie in the metadata.
  if (pos < 0) {
    if (ext2fs_test_block_bitmap2(ctx->blockFoundMap, b)) {
      bad_block_inode_conflict(ctx, p);
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    mark_block_found(ctx, b);
    return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
  }
  // A bad block nobody holds yet is claimed here. A file scanned later that points at it will then
  // show up as a second claimant.
  if (!ext2fs_test_block_bitmap2(ctx->blockFoundMap, b)) {
    ext2fs_mark_block_bitmap2(ctx->blockFoundMap, b);
    return 0;
  }
  // A bad block inside the metadata: which group's, and which table.
  for (dgrp_t g = 0; g < fs->group_desc_count; ++g) {
    blk64_t super = 0, oldDesc = 0, newDesc = 0;
    blk_t used = 0;
    ext2fs_super_and_bgd_loc2(fs, g, &super, &oldDesc, &newDesc, &used);
    p->group = g;
    if (ext2fs_bg_has_super(fs, g) && b == super) {
      // The question is put for every group's superblock, but the list entry is zeroed for group 0
      // alone. With other groups a yes leaves the entry in place. The descriptor blocks below
      // follow the same rule.
      if (ext2CheckProblem(ctx, g == 0 ? 0x010019 : 0x01001B, p) && g == 0) {
        *blocknr = 0;
        return BLOCK_CHANGED;
      }
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    if (oldDesc && b >= oldDesc && b < oldDesc + fs->desc_blocks) {
      if (ext2CheckProblem(ctx, g == 0 ? 0x01001A : 0x01001C, p) && g == 0) {
        *blocknr = 0;
        return BLOCK_CHANGED;
      }
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    if (b == ext2fs_block_bitmap_loc(fs, g)) {
      ext2CheckProblem(ctx, 0x01000A, p);
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    if (b == ext2fs_inode_bitmap_loc(fs, g)) {
      ext2CheckProblem(ctx, 0x01000B, p);
      return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
    }
    const blk64_t table = ext2fs_inode_table_loc(fs, g);
    // A bad block in an inode table needs no report here: the scan returns the affected inodes
    // with an error code of their own, and pass1 gathers them in inodeBbMap.
    if (b >= table && b < table + fs->inode_blocks_per_group) return 0;
  }
  // No group matched, so the number left over from the loop must not appear in the report.
  p->group = -1;
  if (w->inode->i_block[EXT2_IND_BLOCK] == b || w->inode->i_block[EXT2_DIND_BLOCK]) {
    bad_block_inode_conflict(ctx, p);
  } else {
    ext2CheckProblem(ctx, 0x01001D, p);
  }
  return ext2CheckStopped(ctx) ? BLOCK_ABORT : 0;
}

void CheckBlocks(EXT2_CHECK_CONTEXT* ctx, EXT2_PROBLEM_CONTEXT* p, char* buffer) {
  ext2_filsys fs = ctx->fs;
  ext2_inode* inode = ctx->stashedInode;
  const ext2_ino_t ino = ctx->stashedIno;
  // Device nodes and fast symbolic links keep other data in the pointer array, and reading that as
  // block numbers would claim unrelated blocks.
  if (!ext2fs_inode_has_valid_blocks2(fs, inode)) return;
  BLOCK_WALK w{};
  w.ctx = ctx;
  w.pctx = p;
  w.ino = ino;
  w.inode = inode;
  w.isDir = LINUX_S_ISDIR(inode->i_mode);
  p->ino = ino;
  p->inode = inode;
  // Holes are requested for directories alone, because check_one_block has to list them for pass
  // 2. The walk marks blocks and fills w, and everything after this line judges those totals.
  errcode_t rc = ext2fs_block_iterate3(fs, ino, w.isDir ? BLOCK_FLAG_HOLE : 0, buffer, check_one_block, &w);
  if (ext2CheckStopped(ctx)) return;
  ext2CheckLatch(ctx, 0x10);
  if (rc) {
    p->errcode = rc;
    ext2CheckProblem(ctx, 0x010029, p);
    if (ext2CheckStopped(ctx)) return;
  }
  // The user gave up the inode during the walk. Blocks it had claimed by then stay marked in the
  // maps, so the flag asks for a restart and the totals below are not used.
  if (w.clear) {
    if (!ext2CheckReadInode(ctx, ino, inode, "check_blocks")) return;
    inode->i_links_count = 0;
    ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
    inode->i_dtime = Now();
    if (!ext2CheckWriteInode(ctx, ino, inode, "check_blocks")) return;
    ext2fs_unmark_inode_bitmap2(ctx->inodeDirMap, ino);
    ext2fs_unmark_inode_bitmap2(ctx->inodeUsedMap, ino);
    ctx->flags |= EXT2_CHECK_RESTART;
    return;
  }
  // i_blocks counts units of 512 bytes, not file system blocks: three blocks of 4096 bytes make 3
  // * 8 = 24.
  const u64 sectors = w.numBlocks * (fs->blocksize / 512);
  p->ino = ino;
  if (w.isDir && w.numBlocks == 0) {
    if (ext2CheckProblem(ctx, 0x010006, p)) {
      inode->i_links_count = 0;
      ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
      inode->i_dtime = Now();
      if (!ext2CheckWriteInode(ctx, ino, inode, "check_blocks")) return;
      ext2fs_unmark_inode_bitmap2(ctx->inodeDirMap, ino);
      ext2fs_unmark_inode_bitmap2(ctx->inodeUsedMap, ino);
      // Keeps the directory count in step with inodeDirMap, with a guard against wrapping below
      // zero. From here on the inode goes through the rules for files.
      if (ctx->directories) ctx->directories--;
      w.isDir = false;
    }
    if (ext2CheckStopped(ctx)) return;
  }
  const u64 last = static_cast<u64>(w.lastBlock) + 1;
  bool bad;
  if (w.isDir) {
    // A directory size must be whole blocks and not exceed the last block, but may fall short by
    // the preallocated count. With 1024-byte blocks, last 5 and s_prealloc_dir_blocks 2, a size of
    // 3072 passes since 5 - 3 = 2, and 2048 is bad.
    const u64 s = inode->i_size / fs->blocksize;
    bad = s > last || inode->i_size % fs->blocksize != 0;
    if (s < last && last - s > fs->super->s_prealloc_dir_blocks) bad = true;
  } else {
    const u64 size = FileSize(inode);
    // The last block may be partly filled, so the lower limit is the start of that block. With
    // lastBlock 3 and 1024-byte blocks, 3072 is accepted and 3071 is not.
    bad = size < static_cast<u64>(w.lastBlock) * fs->blocksize ||
          size > ext2LargestFileSize(fs->blocksize);
  }
  if (bad) {
    // The proposed size is the end of the last mapped block. It sits in p->num so that the
    // question and the repair use the same value.
    p->num = static_cast<s64>(last * fs->blocksize);
    if (ext2CheckProblem(ctx, 0x01000C, p)) {
      inode->i_size = static_cast<u32>(p->num);
      // For directories this field is not the upper half of the size, so the repair leaves it
      // alone.
      if (!w.isDir) inode->i_size_high = static_cast<u32>(static_cast<u64>(p->num) >> 32);
      if (!ext2CheckWriteInode(ctx, ino, inode, "check_blocks")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  }
  // Counted after the size repair, so a bogus high half that was just corrected does not make
  // CheckLargeFiles ask for the feature bit.
  if (!w.isDir && inode->i_size_high != 0) ctx->largeFiles++;
  if (sectors != inode->i_blocks) {
    p->num = static_cast<s64>(sectors);
    if (ext2CheckProblem(ctx, 0x01000D, p)) {
      inode->i_blocks = static_cast<u32>(sectors);
      ext2CheckWriteInode(ctx, ino, inode, "check_blocks");
    }
  }
}

// Runs when the queue is full, at the end of each group and once after the scan. Sorting by the
// first indirect block lets the walks read the disk in rising order and avoids seeking back and
// forth.
void process_inode_queue(PASS1_STATE* s) {
  EXT2_CHECK_CONTEXT* ctx = s->ctx;
  if (s->queued == 0) return;
  // Indirect blocks in disk order.
  std::sort(s->queue, s->queue + s->queued, [](const QUEUED_INODE& a, const QUEUED_INODE& b) {
    return a.inode.i_block[EXT2_IND_BLOCK] < b.inode.i_block[EXT2_IND_BLOCK];
  });
  // CheckBlocks finds its inode through the stash, so each queued copy is stashed in turn. The
  // caller's values are put back because the scan or CheckInode may still rely on them.
  const ext2_ino_t savedIno = ctx->stashedIno;
  ext2_inode* savedInode = ctx->stashedInode;
  for (u32 i = 0; i < s->queued && !ext2CheckStopped(ctx); ++i) {
    ctx->stashedIno = s->queue[i].ino;
    ctx->stashedInode = &s->queue[i].inode;
    EXT2_PROBLEM_CONTEXT p;
    ext2ClearProblemContext(&p);
    p.str = "reading indirect blocks of inode %lu";
    CheckBlocks(ctx, &p, s->blockBuffer);
  }
  ctx->stashedIno = savedIno;
  ctx->stashedInode = savedInode;
  s->queued = 0;
}

// The library calls this from ext2fs_get_next_inode when a group is done. Draining here keeps the
// queued inodes within one group, and a nonzero return ends the scan through that call's error
// code.
errcode_t inode_scan_group_end(ext2_filsys, ext2_inode_scan, dgrp_t group, void* priv) {
  auto* s = static_cast<PASS1_STATE*>(priv);
  process_inode_queue(s);
  if (ext2CheckStopped(s->ctx)) return EXT2_ET_CANCEL_REQUESTED;
  if (ext2CheckTick(s->ctx, 1, group + 1, s->groups)) return EXT2_ET_CANCEL_REQUESTED;
  return 0;
}

bool AllocateMaps(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  const struct {
    ext2fs_inode_bitmap* map;
    const char* name;
  } inodeMaps[] = {{&ctx->inodeUsedMap, "in-use inode map"}, {&ctx->inodeDirMap, "directory inode map"}};
  for (u32 i = 0; i < 2; ++i) {
    p.errcode = ext2fs_allocate_inode_bitmap(fs, inodeMaps[i].name, inodeMaps[i].map);
    if (p.errcode) {
      // The number tells the report which map failed, 1 or 2, and the maps created later on demand
      // carry on with 3 and 4.
      p.num = i + 1;
      ext2CheckProblem(ctx, 0x010024, &p);
      ext2CheckSetAbort(ctx);
      return false;
    }
  }
  const struct {
    ext2fs_block_bitmap* map;
    const char* name;
  } blockMaps[] = {{&ctx->blockFoundMap, "in-use block map"}, {&ctx->blockIllegalMap, "illegal block map"}};
  for (u32 i = 0; i < 2; ++i) {
    p.errcode = ext2fs_allocate_block_bitmap(fs, blockMaps[i].name, blockMaps[i].map);
    if (p.errcode) {
      p.num = i + 1;
      ext2CheckProblem(ctx, 0x010025, &p);
      ext2CheckSetAbort(ctx);
      return false;
    }
  }
  p.errcode = ext2fs_create_icount2(fs, 0, 0, nullptr, &ctx->inodeLinkInfo);
  if (p.errcode) {
    ext2CheckProblem(ctx, 0x010026, &p);
    ext2CheckSetAbort(ctx);
    return false;
  }
  // An old list has to go first: with a null result pointer ext2fs_init_dblist attaches the new
  // list to fs and refuses if one is already there. Stale entries would also make pass 2 count
  // links twice.
  if (fs->dblist) ext2fs_free_dblist(fs->dblist);
  p.errcode = ext2fs_init_dblist(fs, nullptr);
  if (p.errcode) {
    ext2CheckProblem(ctx, 0x010027, &p);
    ext2CheckSetAbort(ctx);
    return false;
  }
  return true;
}

void CheckLargeFiles(EXT2_CHECK_CONTEXT* ctx) {
  ext2_super_block* sb = ctx->fs->super;
  const bool bit = (sb->s_feature_ro_compat & EXT2_FEATURE_RO_COMPAT_LARGE_FILE) != 0;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  // Missing the bit while large files exist is a reported problem. The opposite case is harmless,
  // so the bit is dropped without a question, and just when fixing is on and the volume is open
  // for writing.
  if (ctx->largeFiles && !bit) {
    if (ext2CheckProblem(ctx, 0x01002E, &p)) {
      sb->s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
      ext2fs_mark_super_dirty(ctx->fs);
    }
  } else if (!ctx->largeFiles && bit && ctx->fix && (ctx->fs->flags & EXT2_FLAG_RW)) {
    sb->s_feature_ro_compat &= ~EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
    ext2fs_mark_super_dirty(ctx->fs);
  }
}

// One inode of the scan, from its link count to its blocks (steps a to h).
void CheckInode(PASS1_STATE* s, ext2_ino_t ino, ext2_inode* inode) {
  EXT2_CHECK_CONTEXT* ctx = s->ctx;
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = ino;
  p.inode = inode;
  ctx->stashedIno = ino;
  ctx->stashedInode = inode;
  // The count is recorded as found on disk, before any judgement. Repairs below that release the
  // inode must therefore store 0 again.
  if (inode->i_links_count) {
    p.errcode = ext2fs_icount_store(ctx->inodeLinkInfo, ino, inode->i_links_count);
    if (p.errcode) {
      p.num = inode->i_links_count;
      ext2CheckProblem(ctx, 0x01002A, &p);
      ext2CheckSetAbort(ctx);
      return;
    }
  }
  // The bad block inode has its own walk, because its blocks may overlap metadata without being an
  // error of a file. A failed walk is fatal here, while CheckBlocks reports one and can go on.
  if (ino == EXT2_BAD_INO) {
    BAD_WALK w{ctx, &p, inode};
    p.errcode = ext2fs_block_iterate3(fs, ino, 0, s->blockBuffer, check_bad_block, &w);
    if (ext2CheckStopped(ctx)) return;
    if (p.errcode) {
      ext2CheckProblem(ctx, 0x010029, &p);
      ext2CheckSetAbort(ctx);
      return;
    }
    ext2fs_mark_inode_bitmap2(ctx->inodeUsedMap, ino);
    return;
  }
  const ext2_ino_t firstIno = EXT2_FIRST_INODE(fs->super);
  bool lowDtime = true;
  if (ino == EXT2_ROOT_INO) {
    if (!LINUX_S_ISDIR(inode->i_mode) && ext2CheckProblem(ctx, 0x010001, &p)) {
      // A root that is not a directory is released. With its link count at zero it leaves at the
      // test for unlinked inodes further down, so it is not marked in use.
      inode->i_dtime = Now();
      inode->i_links_count = 0;
      ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
    if (inode->i_dtime == 0) {
      lowDtime = false;
    } else if (inode->i_links_count && ext2CheckProblem(ctx, 0x010002, &p)) {
      inode->i_dtime = 0;
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  } else if (ino == EXT2_JOURNAL_INO) {
    // Reserved inodes count as in use whatever they contain. If the superblock names this one as
    // the journal it must be a regular file and its blocks are claimed, otherwise any content is a
    // problem and may be wiped.
    ext2fs_mark_inode_bitmap2(ctx->inodeUsedMap, ino);
    if (fs->super->s_journal_inum == EXT2_JOURNAL_INO) {
      if (!LINUX_S_ISREG(inode->i_mode) && ext2CheckProblem(ctx, 0x010035, &p)) {
        inode->i_mode = LINUX_S_IFREG;
        if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
      }
      if (ext2CheckStopped(ctx)) return;
      CheckBlocks(ctx, &p, s->blockBuffer);
      return;
    }
    if ((inode->i_links_count || inode->i_blocks || inode->i_block[0]) &&
        ext2CheckProblem(ctx, 0x010034, &p)) {
      std::memset(inode, 0, sizeof *inode);
      ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  } else if (ino < firstIno) {
    ext2fs_mark_inode_bitmap2(ctx->inodeUsedMap, ino);
    // Reserved inodes are expected to have mode 0. The boot loader inode may have any mode except
    // a directory's.
    const bool badMode = ino == EXT2_BOOT_LOADER_INO ? LINUX_S_ISDIR(inode->i_mode) : inode->i_mode != 0;
    if (badMode && ext2CheckProblem(ctx, 0x010003, &p)) {
      inode->i_mode = 0;
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
    CheckBlocks(ctx, &p, s->blockBuffer);
    return;
  }
  // The field also serves as a link in the orphan list, where it holds an inode number. With 2048
  // inodes a value of 57 is far more likely such a link than a time in the first minute of 1970.
  if (lowDtime && inode->i_dtime && inode->i_dtime < fs->super->s_inodes_count) {
    if (ext2CheckProblem(ctx, 0x010036, &p)) {
      inode->i_dtime = inode->i_links_count ? 0 : Now();
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  }
  if (inode->i_links_count == 0) {
    // Mode 0 means the inode was not used, so it needs no deletion time. Either way an unlinked
    // inode returns here, unmarked and with its blocks unclaimed.
    if (inode->i_dtime == 0 && inode->i_mode != 0 && ext2CheckProblem(ctx, 0x010004, &p)) {
      inode->i_dtime = Now();
      ext2CheckWriteInode(ctx, ino, inode, "pass1");
    }
    return;
  }
  if (inode->i_dtime) {
    if (ext2CheckProblem(ctx, 0x010005, &p)) {
      inode->i_dtime = 0;
      if (!ext2CheckWriteInode(ctx, ino, inode, "pass1")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  }
  ext2fs_mark_inode_bitmap2(ctx->inodeUsedMap, ino);
  // The fragment number and size: bytes 116 and 117 of the inode.
  const u8* raw = reinterpret_cast<const u8*>(inode);
  const u32 os = fs->super->s_creator_os;
  // These fields are just noted here. Pass 2 asks about them in ProcessBadInode, once it has a
  // directory entry that names the inode and can show where it belongs.
  if (inode->i_faddr || (os <= 2 && (raw[116] || raw[117])) || inode->i_file_acl ||
      (LINUX_S_ISDIR(inode->i_mode) && inode->i_size_high))
    MarkBadInode(ctx, ino);
  if (ext2CheckStopped(ctx)) return;
  const u16 mode = inode->i_mode;
  if (LINUX_S_ISDIR(mode)) {
    ext2fs_mark_inode_bitmap2(ctx->inodeDirMap, ino);
    // Parent 0 means not yet known. Pass 2 fills it in from the first entry that names this
    // directory and takes a second such entry as an extra link.
    add_directory_info(ctx, ino, 0);
    ctx->directories++;
  } else if (LINUX_S_ISREG(mode) || LINUX_S_ISFIFO(mode) || LINUX_S_ISSOCK(mode)) {
  } else if ((LINUX_S_ISCHR(mode) || LINUX_S_ISBLK(mode)) && ext2ValidDeviceInode(inode)) {
  } else if (LINUX_S_ISLNK(mode)) {
    if (inode->i_blocks == 0) return;   // a fast link keeps its target in the pointers
  } else {
    MarkBadInode(ctx, ino);
  }
  if (ext2CheckStopped(ctx)) return;
  // Walking these inodes means reading indirect blocks, so they wait for the sorted queue. Inodes
  // with direct pointers alone need no such reads and are checked at once.
  if (inode->i_block[EXT2_IND_BLOCK] || inode->i_block[EXT2_DIND_BLOCK] ||
      inode->i_block[EXT2_TIND_BLOCK]) {
    s->queue[s->queued].ino = ino;
    s->queue[s->queued].inode = *inode;
    s->queued++;
  } else {
    CheckBlocks(ctx, &p, s->blockBuffer);
  }
  if (ext2CheckStopped(ctx)) return;
  // Tested after the append, so that the next inode finds a free slot below queueSize.
  if (s->queued >= ctx->queueSize) process_inode_queue(s);
}

}  // namespace

bool ext2ValidDeviceInode(const ext2_inode* inode) {
  // Inodes without this flag bit pass unexamined. With it, the pointers from index 4 on must be
  // zero, and the first four are not looked at.
  if (!(inode->i_flags & 0x10)) return true;
  for (int i = 4; i < EXT2_N_BLOCKS; ++i)
    if (inode->i_block[i]) return false;
  return true;
}

u64 ext2LargestFileSize(u32 blockSize) {
  // A block holds blockSize / 4 pointers, and 12 direct pointers are joined by one, two and three
  // levels of indirection. For 1024 bytes, p is 256 and 12 + 256 + 65536 + 16777216 = 16843020
  // blocks, so the limit is 17247252479 bytes. The sum needs 64 bits.
  const u64 p = blockSize / 4;
  return (12 + p + p * p + p * p * p) * static_cast<u64>(blockSize) - 1;
}

// The order matters: maps first, then the fixed metadata, then the hooks, then the scan. Failures
// before the hooks go in can return without removing them.
void pass1(EXT2_CHECK_CONTEXT* ctx) {
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2CheckProblem(ctx, 0x010000, &p);
  ext2_filsys fs = ctx->fs;
  if (!AllocateMaps(ctx)) return;
  PASS1_STATE s{};
  s.ctx = ctx;
  s.groups = fs->group_desc_count;
  s.queue = static_cast<QUEUED_INODE*>(
      ext2CheckAllocate(ctx, sizeof(QUEUED_INODE) * ctx->queueSize, "array of inodes to process"));
  if (!s.queue) return;
  mark_fixed_tables(ctx);
  // The block iterator needs one block of scratch space for each of its three levels of
  // indirection.
  s.blockBuffer = static_cast<char*>(ext2CheckAllocate(ctx, fs->blocksize * 3, "block interate buffer"));
  if (!s.blockBuffer || ext2CheckStopped(ctx)) {
    std::free(s.blockBuffer);
    std::free(s.queue);
    return;
  }
  InstallHooks(fs, true);
  ext2_inode_scan scan = nullptr;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  p.errcode = ext2fs_open_inode_scan(fs, static_cast<int>(ctx->inodeBufferBlocks), &scan);
  if (p.errcode == 0) {
    ext2fs_inode_scan_flags(scan, EXT2_SF_SKIP_MISSING_ITABLE, 0);
    ext2fs_set_inode_callback(scan, inode_scan_group_end, &s);
    p.errcode = ext2fs_get_next_inode(scan, &ino, &inode);
  }
  if (p.errcode) {
    ext2CheckProblem(ctx, 0x010028, &p);
    ext2CheckSetAbort(ctx);
  } else if (!ext2CheckTick(ctx, 1, 0, s.groups)) {
    // The library reports the end of the scan with inode number 0 and no error.
    while (ino && !ext2CheckStopped(ctx)) {
      if (ino > fs->super->s_inodes_count) break;
      CheckInode(&s, ino, &inode);
      if (ext2CheckStopped(ctx)) break;
      for (;;) {
        p.errcode = ext2fs_get_next_inode(scan, &ino, &inode);
        // An inode lying in a bad block is no reason to stop. It is marked as in use, noted in
        // inodeBbMap so that pass 2 questions entries naming it, and the loop asks for the next
        // one without checking its contents.
        if (p.errcode != EXT2_ET_BAD_BLOCK_IN_INODE_TABLE) break;
        if (!make_bad_inode_map(ctx, &ctx->inodeBbMap, "inode in bad block map", 4)) break;
        ext2fs_mark_inode_bitmap2(ctx->inodeBbMap, ino);
        ext2fs_mark_inode_bitmap2(ctx->inodeUsedMap, ino);
      }
      // Tested before the error code, so that a stop raised in the group callback is not also
      // reported as a scan failure.
      if (ext2CheckStopped(ctx)) break;
      if (p.errcode) {
        ext2CheckProblem(ctx, 0x010028, &p);
        ext2CheckSetAbort(ctx);
        break;
      }
    }
  }
  // The local inode has served its purpose. Clearing the stash first means process_inode_queue
  // restores nulls and no pointer to a local variable stays in ctx.
  ctx->stashedIno = 0;
  ctx->stashedInode = nullptr;
  if (!ext2CheckStopped(ctx)) process_inode_queue(&s);
  if (scan) ext2fs_close_inode_scan(scan);
  // A restart rebuilds the maps, so collisions found in this run do not count when that flag is
  // set.
  if (!(ctx->flags & EXT2_CHECK_RESTART) && ctx->blockDupMap) {
    // Blocks claimed twice: the check ends as a failure.
    if (ctx->options & 0x2) {
      ext2ClearProblemContext(&p);
      ext2CheckProblem(ctx, 0x010014, &p);
    }
    ext2CheckSetAbort(ctx);
  }
  ctx->stashedIno = 0;
  ctx->stashedInode = nullptr;
  InstallHooks(fs, false);
  std::free(s.queue);
  std::free(s.blockBuffer);
  if (ctx->blockIllegalMap) ext2fs_free_block_bitmap(ctx->blockIllegalMap);
  ctx->blockIllegalMap = nullptr;
  if (!ext2CheckStopped(ctx)) CheckLargeFiles(ctx);
}
