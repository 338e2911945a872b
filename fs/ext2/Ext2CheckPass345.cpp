// Check passes 3 to 5: every directory reaches the root, every inode's link count
// matches the links found, and the volume's bitmaps and counts match what pass 1
// found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs/ext2/Ext2Check.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

// Runs three repair passes over one shared EXT2_CHECK_CONTEXT, which must be called in the order
// pass3, pass4, pass5. Pass 3 walks the directory records upward and may link a directory into
// lost+found, changing the two link tables that pass 4 then compares and frees. Pass 4 may free an
// inode or link it into lost+found, which changes the inode maps that pass 5 compares with the
// volume's own and finally frees. Most repairs hang on the answer of ext2CheckProblem, and
// ext2CheckStopped is asked between steps so that a stop leaves the remaining work undone.
u32 Now() { return static_cast<u32>(std::time(nullptr)); }

// ---- pass 3 ----

struct PASS3_MAPS {
  ext2fs_inode_bitmap loop;
  ext2fs_inode_bitmap done;
};

// Moves an inode's link count by one in three places at once: the inode on disk, the links found
// (inodeCount) and the links stored (inodeLinkInfo). Pass 4 compares the two tables and then the
// inode with the stored one, so a change made in only one place would show up there as a new
// mismatch. Any step that is not positive counts as one down.
void AdjustLinkCount(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, int step) {
  // Inode 0 stands for no inode, as in a ".." entry that points nowhere, so there is no count to
  // move.
  if (!ino) return;
  ext2_inode inode;
  if (!ext2CheckReadInode(ctx, ino, &inode, "adjust_link_count")) return;
  if (step > 0) {
    inode.i_links_count++;
    ext2fs_icount_increment(ctx->inodeCount, ino, nullptr);
    ext2fs_icount_increment(ctx->inodeLinkInfo, ino, nullptr);
  } else {
    // The count is unsigned 16-bit, so taking one from 0 would wrap it to 65535.
    if (inode.i_links_count) inode.i_links_count--;
    ext2fs_icount_decrement(ctx->inodeCount, ino, nullptr);
    ext2fs_icount_decrement(ctx->inodeLinkInfo, ino, nullptr);
  }
  ext2CheckWriteInode(ctx, ino, &inode, "adjust_link_count");
}

ext2_ino_t find_lost_found(EXT2_CHECK_CONTEXT* ctx) {
  ext2_ino_t ino = 0;
  errcode_t rc = ext2fs_lookup(ctx->fs, EXT2_ROOT_INO, "lost+found", 10, nullptr, &ino);
  if (rc == 0) return ino;
  // A plain missing name is an expected result and returns 0 quietly; any other lookup error is
  // reported first, then also ends as 0.
  if (rc != EXT2_ET_FILE_NOT_FOUND) {
    EXT2_PROBLEM_CONTEXT p;
    ext2ClearProblemContext(&p);
    p.errcode = rc;
    ext2CheckProblem(ctx, 0x030009, &p);
  }
  // A missing lost+found is not made here.
  return 0;
}

// Carries the new parent into the directory iteration and tells the caller whether a ".." entry
// was met at all.
struct REPOINT {
  EXT2_CHECK_CONTEXT* ctx;
  ext2_ino_t parent;
  bool found;
};

int repoint_dotdot_entry(ext2_ino_t, int, ext2_dir_entry* d, int, int, char*, void* priv) {
  auto* r = static_cast<REPOINT*>(priv);
  // Only the low byte of name_len is the length, as the high byte may hold the entry's file type.
  // A ".." entry of type directory can read 0x0202, which masks to 2.
  if ((d->name_len & 0xFF) != 2 || d->name[0] != '.' || d->name[1] != '.') return 0;
  // The old parent loses the link that this ".." gave it and the new one gains it. Both calls must
  // come before the assignment below, which overwrites the old parent's number.
  AdjustLinkCount(r->ctx, d->inode, -1);
  AdjustLinkCount(r->ctx, r->parent, 1);
  d->inode = r->parent;
  r->found = true;
  // CHANGED has the iterator write the block back, and ABORT ends the scan because one ".." is
  // enough.
  return DIRENT_ABORT | DIRENT_CHANGED;
}

// Rewrites the ".." entry through the iterator callback, which also moves the link from the old
// parent to the new. Empty entries are included so that a ".." whose inode is 0 is still found and
// filled in.
void repoint_dotdot(EXT2_CHECK_CONTEXT* ctx, EXT2_DIR_INFO* e, ext2_ino_t parent) {
  REPOINT r{ctx, parent, false};
  errcode_t rc =
      ext2fs_dir_iterate2(ctx->fs, e->ino, DIRENT_FLAG_INCLUDE_EMPTY, nullptr, repoint_dotdot_entry, &r);
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = e->ino;
  // Two failures are told apart here: an error from the iteration, and a clean scan that met no
  // ".." entry.
  if (rc || !r.found) {
    p.errcode = rc;
    ext2CheckProblem(ctx, rc ? 0x03000F : 0x030010, &p);
    ext2CheckNotValid(ctx);
  }
  // Keeps the record in step with the entry, so the comparison at the end of check_parent_chain
  // does not report this directory again.
  e->dotdot = parent;
}

}  // namespace

// 0 when the inode was linked into lost+found.
u32 reconnect_to_lost_found(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino) {
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = ino;
  // One failed search for lost+found settles the matter for later calls: they report the inode and
  // give up without searching again.
  if (ctx->lostFoundFailures) {
    ext2CheckProblem(ctx, 0x030006, &p);
    return 1;
  }
  // The inode number is looked up at the first need and kept in the context, where
  // check_parent_chain also reads it as the new parent.
  if (!ctx->lostFound) {
    ctx->lostFound = find_lost_found(ctx);
    if (!ctx->lostFound) {
      ctx->lostFoundFailures++;
      ext2CheckProblem(ctx, 0x030006, &p);
      return 1;
    }
  }
  ext2_inode inode;
  if (!ext2CheckReadInode(ctx, ino, &inode, "reconnect_file")) return 1;
  // The name is the inode number after a hash sign, so inode 123 becomes "#123". The longest
  // 32-bit number has 10 digits, which makes 12 bytes with the sign and the terminator.
  char name[16];
  std::snprintf(name, sizeof name, "#%lu", static_cast<unsigned long>(ino));
  // The entry's file type follows the inode's mode.
  const int type = (ctx->fs->super->s_feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE)
                       ? ext2FileTypeOfMode(inode.i_mode)
                       : 0;
  errcode_t rc = ext2fs_link(ctx->fs, ctx->lostFound, name, ino, type);
  if (rc == EXT2_ET_DIR_NO_SPACE) {
    // No row lets the directory grow here.
    p.errcode = rc;
    ext2CheckProblem(ctx, 0x030002, &p);
    return 1;
  }
  if (rc) {
    p.errcode = rc;
    ext2CheckProblem(ctx, 0x030008, &p);
    return 1;
  }
  // ext2fs_link only writes the directory entry, so the inode's own count and both tables are
  // raised here.
  AdjustLinkCount(ctx, ino, 1);
  return 0;
}

namespace {

// Climbs from e by the recorded parents until it meets a directory already marked done. pass3
// marks the root beforehand, and earlier walks leave their marks, so shared upper paths are
// climbed once. A directory without a parent is offered to lost+found. At the end, e's own ".." is
// compared with its recorded parent.
void check_parent_chain(EXT2_CHECK_CONTEXT* ctx, PASS3_MAPS* m, EXT2_DIR_INFO* e) {
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2fs_clear_inode_bitmap(m->loop);
  EXT2_DIR_INFO* cur = e;
  while (!ext2fs_test_inode_bitmap2(m->done, cur->ino)) {
    // Marked before the parent is known, so a directory is handled by one walk only, even when its
    // reconnection fails.
    ext2fs_mark_inode_bitmap2(m->done, cur->ino);
    if (cur->parent && !ext2fs_test_inode_bitmap2(m->loop, cur->parent)) {
      ext2fs_mark_inode_bitmap2(m->loop, cur->parent);
      EXT2_DIR_INFO* next = find_directory_info(ctx, cur->parent);
      // The parent number has no directory record, so the climb cannot go on; the return also
      // skips the ".." comparison below.
      if (!next) {
        p.ino = cur->parent;
        ext2CheckProblem(ctx, 0x030016, &p);
        return;
      }
      cur = next;
      continue;
    }
    p.ino = cur->ino;
    if (ext2CheckProblem(ctx, 0x030003, &p)) {
      if (reconnect_to_lost_found(ctx, cur->ino) == 0) {
        // The record is changed before the entry on disk is repointed, so parent and dotdot agree
        // afterwards and the check below stays silent for a directory just reconnected.
        cur->parent = ctx->lostFound;
        repoint_dotdot(ctx, cur, ctx->lostFound);
      } else {
        ext2CheckNotValid(ctx);
      }
    }
    break;
  }
  if (ext2CheckStopped(ctx)) return;
  // dotdot is what the directory's own entry says and parent is where the directory was recorded
  // as being linked. The parent wins: a repair rewrites the entry to match it.
  if (e->dotdot != e->parent) {
    p.ino = e->ino;
    p.ino2 = e->dotdot;
    p.dir = e->parent;
    if (ext2CheckProblem(ctx, 0x030005, &p)) repoint_dotdot(ctx, e, e->parent);
  }
}

// Returns true only when inode 2 is both in use and a directory. Otherwise the abort flag is set,
// since the walks of pass 3 need a root to end at.
bool ensure_root_directory(EXT2_CHECK_CONTEXT* ctx) {
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = EXT2_ROOT_INO;
  if (ext2fs_test_inode_bitmap2(ctx->inodeUsedMap, EXT2_ROOT_INO)) {
    if (ext2fs_test_inode_bitmap2(ctx->inodeDirMap, EXT2_ROOT_INO)) return true;
    ext2CheckProblem(ctx, 0x030014, &p);
    ext2CheckSetAbort(ctx);
    return false;
  }
  // No row lets the root be made again: the check ends.
  ext2CheckProblem(ctx, 0x030001, &p);
  if (!ext2CheckStopped(ctx)) ext2CheckProblem(ctx, 0x030015, &p);
  ext2CheckSetAbort(ctx);
  return false;
}

// ---- pass 4 ----

// 1 when the inode was left alone.
u32 DisconnectInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino) {
  ext2_inode inode;
  if (!ext2CheckReadInode(ctx, ino, &inode, "pass4: disconnect_inode")) return 1;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = ino;
  p.inode = &inode;
  // Only regular files and directories are offered for clearing. Other kinds can hold something of
  // use with no blocks, such as a short symbolic link, whose target sits in the inode itself.
  if ((LINUX_S_ISREG(inode.i_mode) || LINUX_S_ISDIR(inode.i_mode)) && inode.i_blocks == 0) {
    if (ext2CheckProblem(ctx, 0x040001, &p)) {
      // The stored count goes to 0 like the found count, so when pass4 fetches both again they are
      // equal and it moves on without rewriting the inode.
      ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
      inode.i_links_count = 0;
      inode.i_dtime = Now();
      if (!ext2CheckWriteInode(ctx, ino, &inode, "disconnect_inode")) return 1;
      // The volume's own bitmap is changed below as well, so it has to be in memory first.
      if (!ext2CheckReadBitmaps(ctx)) return 1;
      ext2fs_unmark_inode_bitmap2(ctx->inodeUsedMap, ino);
      ext2fs_unmark_inode_bitmap2(ctx->inodeDirMap, ino);
      // Cleared in the volume's map as well as in the found ones, so that pass 5 does not see a
      // difference for this inode.
      ext2fs_unmark_inode_bitmap2(ctx->fs->inode_map, ino);
      ext2fs_mark_ib_dirty(ctx->fs);
    }
    return 0;
  }
  if (ext2CheckProblem(ctx, 0x040002, &p)) {
    if (reconnect_to_lost_found(ctx, ino)) ext2CheckNotValid(ctx);
    return 0;
  }
  ext2CheckNotValid(ctx);
  return 1;
}

// ---- pass 5 ----

// The volume's bitmap becomes a copy of the one found. The free routine of the
// bitmap's own kind: the generic one leaves a 64-bit bitmap behind.
void ReplaceBitmap(ext2fs_generic_bitmap found, ext2fs_generic_bitmap* volume, bool blocks, errcode_t* rc) {
  ext2fs_generic_bitmap copy = nullptr;
  *rc = ext2fs_copy_bitmap(found, &copy);
  // The copy is made before the old bitmap is freed, so a failure here leaves the volume's bitmap
  // as it was.
  if (*rc) return;
  if (blocks) ext2fs_free_block_bitmap(*volume);
  else ext2fs_free_inode_bitmap(*volume);
  *volume = copy;
  // Sets the bits between the end of the volume and the end of the last group, the ones the
  // padding checks look at later.
  ext2fs_set_bitmap_padding(copy);
}

// Works in up to two rounds. The first compares the bitmaps bit by bit while counting free blocks
// from the volume's map. If a repair was taken and the latch allows it, the map is replaced and
// the second round only counts again, because the first counts came from the old bits. The group
// and superblock totals are then compared with the last counts.
void compare_block_bitmaps(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  const blk64_t first = fs->super->s_first_data_block;
  const blk64_t count = ext2fs_blocks_count(fs->super);
  const ext2fs_block_bitmap maps[2] = {ctx->blockFoundMap, fs->block_map};
  for (u32 i = 0; i < 2; ++i) {
    // The loop below tests each block from first to count - 1 in both maps, so each must cover
    // that whole range. p.num tells which one falls short: 1 for the found map, 2 for the
    // volume's.
    if (ext2fs_get_block_bitmap_start2(maps[i]) > first || ext2fs_get_block_bitmap_end2(maps[i]) < count - 1) {
      p.num = i + 1;
      p.blk = ext2fs_get_block_bitmap_start2(maps[i]);
      p.blk2 = ext2fs_get_block_bitmap_end2(maps[i]);
      ext2CheckProblem(ctx, 0x050010, &p);
      ext2CheckSetAbort(ctx);
      return;
    }
  }
  const u32 groups = fs->group_desc_count;
  u32* perGroup = static_cast<u32*>(ext2CheckAllocate(ctx, groups * sizeof(u32), "free block count array"));
  if (!perGroup) return;
  const blk64_t perGroupBlocks = fs->super->s_blocks_per_group;
  bool repaired = false;
  for (int round = 0; round < 2; ++round) {
    u64 total = 0;
    u32 groupFree = 0, group = 0;
    for (blk64_t b = first; b < count; ++b) {
      const bool found = ext2fs_test_block_bitmap2(ctx->blockFoundMap, b) != 0;
      const bool marked = ext2fs_test_block_bitmap2(fs->block_map, b) != 0;
      // Differences are reported in the first round only; the second runs on a copy of the found
      // map and would have none to show.
      if (round == 0 && found != marked) {
        p.blk = b;
        if (ext2CheckProblem(ctx, found ? 0x050005 : 0x050004, &p)) repaired = true;
        if (ext2CheckStopped(ctx)) {
          std::free(perGroup);
          return;
        }
      }
      // Free blocks are counted from the volume's map, not the found one, so the totals describe
      // the bitmap that is actually kept.
      if (!marked) {
        groupFree++;
        total++;
      }
      // Closes a group at its last block, or at the volume's last block when the final group is
      // short. With first 1, 8192 blocks per group and count 10000, groups close at block 8192 and
      // at block 9999.
      if ((b - first + 1) % perGroupBlocks == 0 || b == count - 1) {
        perGroup[group++] = groupFree;
        groupFree = 0;
        // Blocks fill the first half of the pass 5 progress and inodes the second, hence twice the
        // number of groups as the total.
        if (ext2CheckTick(ctx, 5, group, 2 * groups)) {
          std::free(perGroup);
          return;
        }
      }
    }
    // Replaced as a whole once a difference was taken for repair.
    if (round == 1 || !repaired || !ext2CheckLatch(ctx, 0x40)) {
      // Group and superblock counts against the bitmap as it now is.
      for (u32 g = 0; g < groups && g < group; ++g) {
        if (ext2fs_bg_free_blocks_count(fs, g) == perGroup[g]) continue;
        ext2ClearProblemContext(&p);
        p.group = g;
        p.blk = ext2fs_bg_free_blocks_count(fs, g);
        p.blk2 = perGroup[g];
        if (ext2CheckProblem(ctx, 0x05000E, &p)) {
          ext2fs_bg_free_blocks_count_set(fs, g, perGroup[g]);
          ext2fs_mark_super_dirty(fs);
        } else {
          ext2CheckNotValid(ctx);
        }
        if (ext2CheckStopped(ctx)) break;
      }
      if (!ext2CheckStopped(ctx) && ext2fs_free_blocks_count(fs->super) != total) {
        ext2ClearProblemContext(&p);
        p.blk = ext2fs_free_blocks_count(fs->super);
        p.blk2 = total;
        if (ext2CheckProblem(ctx, 0x05000F, &p)) {
          ext2fs_free_blocks_count_set(fs->super, total);
          ext2fs_mark_super_dirty(fs);
        } else {
          ext2CheckNotValid(ctx);
        }
      }
      break;
    }
    errcode_t rc = 0;
    ReplaceBitmap(ctx->blockFoundMap, &fs->block_map, true, &rc);
    if (rc) {
      ext2CheckLibraryFailure(ctx, rc);
      break;
    }
    ext2fs_mark_bb_dirty(fs);
  }
  std::free(perGroup);
}

// Follows the two rounds of compare_block_bitmaps, but keeps two arrays, as each group descriptor
// stores both free inodes and directories.
void compare_inode_bitmaps(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  const ext2_ino_t count = fs->super->s_inodes_count;
  const ext2fs_inode_bitmap maps[2] = {ctx->inodeUsedMap, fs->inode_map};
  for (u32 i = 0; i < 2; ++i) {
    // Inodes are numbered from 1 up to and including count, unlike blocks, whose last number is
    // count - 1. The maps are reported as 3 and 4, following the block maps' 1 and 2.
    if (ext2fs_get_inode_bitmap_start2(maps[i]) > 1 || ext2fs_get_inode_bitmap_end2(maps[i]) < count) {
      p.num = i + 3;
      ext2CheckProblem(ctx, 0x050010, &p);
      ext2CheckSetAbort(ctx);
      return;
    }
  }
  const u32 groups = fs->group_desc_count;
  u32* freeCounts = static_cast<u32*>(ext2CheckAllocate(ctx, groups * sizeof(u32), "free inode count array"));
  u32* dirCounts =
      freeCounts ? static_cast<u32*>(ext2CheckAllocate(ctx, groups * sizeof(u32), "directory count array")) : nullptr;
  if (!dirCounts) {
    // Either allocation may have failed; freeing a null pointer does nothing, so one exit serves
    // both cases.
    std::free(freeCounts);
    return;
  }
  const u32 perGroup = fs->super->s_inodes_per_group;
  bool repaired = false;
  for (int round = 0; round < 2; ++round) {
    u64 total = 0;
    u32 groupFree = 0, groupDirs = 0, group = 0;
    bool stop = false;
    for (ext2_ino_t i = 1; i <= count && !stop; ++i) {
      const bool used = ext2fs_test_inode_bitmap2(ctx->inodeUsedMap, i) != 0;
      const bool marked = ext2fs_test_inode_bitmap2(fs->inode_map, i) != 0;
      if (round == 0 && used != marked) {
        p.ino = i;
        if (ext2CheckProblem(ctx, used ? 0x050009 : 0x050008, &p)) repaired = true;
        if (ext2CheckStopped(ctx)) stop = true;
      }
      if (!marked) {
        groupFree++;
        total++;
      } else if (ext2fs_test_inode_bitmap2(ctx->inodeDirMap, i)) {
        // A directory counts towards its group only if the volume's map also marks it in use, so
        // an unmarked one adds to the free count instead.
        groupDirs++;
      }
      if (i % perGroup == 0 || i == count) {
        // Keeps the writes inside the arrays should the inode count span more groups than there
        // are descriptors; group itself still advances.
        if (group < groups) {
          freeCounts[group] = groupFree;
          dirCounts[group] = groupDirs;
        }
        group++;
        groupFree = groupDirs = 0;
        if (ext2CheckTick(ctx, 5, groups + group, 2 * groups)) stop = true;
      }
    }
    // Leaves before any count is compared, since a stopped round has only partial totals.
    if (stop) break;
    if (round == 1 || !repaired || !ext2CheckLatch(ctx, 0x30)) {
      for (u32 g = 0; g < groups && g < group && !ext2CheckStopped(ctx); ++g) {
        ext2ClearProblemContext(&p);
        p.group = g;
        // The free count and the directory count are judged apart, so one may be repaired while
        // the other is declined.
        if (ext2fs_bg_free_inodes_count(fs, g) != freeCounts[g]) {
          p.ino = ext2fs_bg_free_inodes_count(fs, g);
          p.ino2 = freeCounts[g];
          if (ext2CheckProblem(ctx, 0x05000B, &p)) {
            ext2fs_bg_free_inodes_count_set(fs, g, freeCounts[g]);
            ext2fs_mark_super_dirty(fs);
          } else {
            ext2CheckNotValid(ctx);
          }
          if (ext2CheckStopped(ctx)) break;
        }
        if (ext2fs_bg_used_dirs_count(fs, g) != dirCounts[g]) {
          p.ino = ext2fs_bg_used_dirs_count(fs, g);
          p.ino2 = dirCounts[g];
          if (ext2CheckProblem(ctx, 0x05000C, &p)) {
            ext2fs_bg_used_dirs_count_set(fs, g, dirCounts[g]);
            ext2fs_mark_super_dirty(fs);
          } else {
            ext2CheckNotValid(ctx);
          }
        }
      }
      if (!ext2CheckStopped(ctx) && fs->super->s_free_inodes_count != total) {
        ext2ClearProblemContext(&p);
        p.ino = fs->super->s_free_inodes_count;
        p.ino2 = static_cast<ext2_ino_t>(total);
        if (ext2CheckProblem(ctx, 0x05000D, &p)) {
          fs->super->s_free_inodes_count = static_cast<u32>(total);
          ext2fs_mark_super_dirty(fs);
        } else {
          ext2CheckNotValid(ctx);
        }
      }
      break;
    }
    errcode_t rc = 0;
    ReplaceBitmap(ctx->inodeUsedMap, &fs->inode_map, false, &rc);
    if (rc) {
      ext2CheckLibraryFailure(ctx, rc);
      break;
    }
    ext2fs_mark_ib_dirty(fs);
  }
  std::free(freeCounts);
  std::free(dirCounts);
}

// Checks that the bits after the last inode in the bitmap are set, so they can never look free.
// The library does not test past a bitmap's end, so the end is moved out to the full size of the
// groups, the bits are tested, and the end is moved back.
void check_inode_padding(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  const ext2_ino_t end = fs->super->s_inodes_per_group * fs->group_desc_count;
  ext2_ino_t oldEnd = 0;
  p.errcode = ext2fs_fudge_inode_bitmap_end(fs->inode_map, end, &oldEnd);
  if (p.errcode) {
    p.num = 1;
    ext2CheckProblem(ctx, 0x050011, &p);
    ext2CheckSetAbort(ctx);
    return;
  }
  if (oldEnd != end) {
    for (ext2_ino_t i = oldEnd + 1; i <= end; ++i) {
      // The first clear bit raises the one question for the whole range: a yes marks all of it, a
      // no marks the volume not valid, and either way the loop ends.
      if (ext2fs_test_inode_bitmap2(fs->inode_map, i)) continue;
      p.ino = i;
      if (ext2CheckProblem(ctx, 0x050001, &p)) {
        for (ext2_ino_t j = oldEnd + 1; j <= end; ++j) ext2fs_mark_inode_bitmap2(fs->inode_map, j);
        ext2fs_mark_ib_dirty(fs);
      } else {
        ext2CheckNotValid(ctx);
      }
      break;
    }
  }
  // The old end goes back whatever the answer was, or the map would go on claiming inodes that the
  // volume does not have.
  p.errcode = ext2fs_fudge_inode_bitmap_end(fs->inode_map, oldEnd, nullptr);
  if (p.errcode) {
    p.num = 2;
    ext2CheckProblem(ctx, 0x050011, &p);
    ext2CheckSetAbort(ctx);
  }
}

void check_block_padding(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  // The last block number that the groups could hold, inclusive. With a start of 1 and two groups
  // of 8192 blocks it is 16384, so a volume ending at block 9999 has blocks 10000 to 16384 tested.
  // The cast comes before the multiplication because 32768 blocks times 131072 groups already
  // overflows 32 bits.
  const blk64_t end = static_cast<blk64_t>(fs->super->s_blocks_per_group) * fs->group_desc_count +
                      ext2fs_get_block_bitmap_start2(fs->block_map) - 1;
  blk64_t oldEnd = 0;
  p.errcode = ext2fs_fudge_block_bitmap_end2(fs->block_map, end, &oldEnd);
  if (p.errcode) {
    p.num = 3;
    ext2CheckProblem(ctx, 0x050011, &p);
    ext2CheckSetAbort(ctx);
    return;
  }
  if (oldEnd != end) {
    for (blk64_t b = oldEnd + 1; b <= end; ++b) {
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) continue;
      p.blk = b;
      if (ext2CheckProblem(ctx, 0x050002, &p)) {
        for (blk64_t c = oldEnd + 1; c <= end; ++c) ext2fs_mark_block_bitmap2(fs->block_map, c);
        ext2fs_mark_bb_dirty(fs);
      } else {
        ext2CheckNotValid(ctx);
      }
      break;
    }
  }
  p.errcode = ext2fs_fudge_block_bitmap_end2(fs->block_map, oldEnd, nullptr);
  if (p.errcode) {
    p.num = 4;
    ext2CheckProblem(ctx, 0x050011, &p);
    ext2CheckSetAbort(ctx);
  }
}

}  // namespace

void pass3(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2CheckProblem(ctx, 0x030000, &p);
  // Both start as null so that the cleanup can tell which allocation succeeded.
  PASS3_MAPS m{nullptr, nullptr};
  p.errcode = ext2fs_allocate_inode_bitmap(fs, "inode loop detection bitmap", &m.loop);
  if (p.errcode == 0) {
    p.errcode = ext2fs_allocate_inode_bitmap(fs, "inode done bitmap", &m.done);
    if (p.errcode) p.num = 2;
  } else {
    p.num = 1;
  }
  if (p.errcode) {
    ext2CheckProblem(ctx, 0x030011, &p);
    ext2CheckSetAbort(ctx);
  } else if (ensure_root_directory(ctx) && !ext2CheckStopped(ctx)) {
    // Gives the climbs of check_parent_chain their end point, so the root itself is not taken for
    // a directory without a parent.
    ext2fs_mark_inode_bitmap2(m.done, EXT2_ROOT_INO);
    const u32 total = count_directory_info(ctx);
    if (!ext2CheckTick(ctx, 3, 0, total)) {
      u32 index = 0, done = 0;
      while (EXT2_DIR_INFO* e = next_directory_info(ctx, &index)) {
        if (ext2CheckTick(ctx, 3, done++, total)) break;
        if (ext2fs_test_inode_bitmap2(ctx->inodeDirMap, e->ino)) check_parent_chain(ctx, &m, e);
        if (ext2CheckStopped(ctx)) break;
      }
    }
  }
  if (m.loop) ext2fs_free_inode_bitmap(m.loop);
  if (m.done) ext2fs_free_inode_bitmap(m.done);
  // Pass 3 is the last user of the directory records here; after a stop they are left in the
  // context.
  if (!ext2CheckStopped(ctx)) free_directory_info(ctx);
}

// Compares the stored link count of each inode in use with the links found. An inode with no links
// is first cleared or put into lost+found by DisconnectInode, then its counts are read again,
// since both may have changed.
void pass4(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2CheckProblem(ctx, 0x040000, &p);
  const u32 groups = fs->group_desc_count;
  const u32 perGroup = fs->super->s_inodes_per_group;
  const ext2_ino_t firstIno = EXT2_FIRST_INODE(fs->super);
  if (ext2CheckTick(ctx, 4, 0, groups)) return;
  for (ext2_ino_t i = 1; i <= fs->super->s_inodes_count; ++i) {
    // Stands before the skips below, so progress moves on even when the inode at a group's end is
    // not checked.
    if (i % perGroup == 0 && ext2CheckTick(ctx, 4, i / perGroup, groups)) return;
    // Of the reserved inodes only the root is checked. With a first ordinary inode of 11, this
    // skips 1 and 3 to 10.
    if (i < EXT2_ROOT_INO || (i > EXT2_ROOT_INO && i < firstIno)) continue;
    if (!ext2fs_test_inode_bitmap2(ctx->inodeUsedMap, i)) continue;
    if (ctx->inodeBbMap && ext2fs_test_inode_bitmap2(ctx->inodeBbMap, i)) continue;
    u16 stored = 0, found = 0;
    ext2fs_icount_fetch(ctx->inodeLinkInfo, i, &stored);
    ext2fs_icount_fetch(ctx->inodeCount, i, &found);
    if (found == 0) {
      if (DisconnectInode(ctx, i)) {
        if (ext2CheckStopped(ctx)) return;
        continue;
      }
      if (ext2CheckStopped(ctx)) return;
      // Reconnecting raises both counts: an inode stored as 1 and found as 0 comes back as 2 and
      // 1, and the comparison below then sets it to 1.
      ext2fs_icount_fetch(ctx->inodeLinkInfo, i, &stored);
      ext2fs_icount_fetch(ctx->inodeCount, i, &found);
    }
    if (stored == found) continue;
    ext2_inode inode;
    if (!ext2CheckReadInode(ctx, i, &inode, "pass4")) return;
    ext2ClearProblemContext(&p);
    p.ino = i;
    p.inode = &inode;
    // The table's stored count and the inode just read should agree; a difference is reported, and
    // the check against the links found still follows.
    if (stored != inode.i_links_count) {
      p.num = stored;
      ext2CheckProblem(ctx, 0x040004, &p);
      if (ext2CheckStopped(ctx)) return;
    }
    p.num = found;
    if (ext2CheckProblem(ctx, 0x040003, &p)) {
      inode.i_links_count = found;
      if (!ext2CheckWriteInode(ctx, i, &inode, "pass4")) return;
    }
    if (ext2CheckStopped(ctx)) return;
  }
  ext2fs_free_icount(ctx->inodeLinkInfo);
  ext2fs_free_icount(ctx->inodeCount);
  // The pointers are cleared because the context outlives this pass and must not keep freed
  // tables.
  ctx->inodeLinkInfo = ctx->inodeCount = nullptr;
  if (ctx->inodeBbMap) ext2fs_free_inode_bitmap(ctx->inodeBbMap);
  ctx->inodeBbMap = nullptr;
}

void pass5(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2CheckProblem(ctx, 0x050000, &p);
  if (ext2CheckTick(ctx, 5, 0, 2 * fs->group_desc_count)) return;
  if (!ext2CheckReadBitmaps(ctx)) return;
  // The comparisons run first because they may replace the volume's bitmaps; the padding checks
  // then see the maps that will be kept.
  void (*steps[])(EXT2_CHECK_CONTEXT*) = {compare_block_bitmaps, compare_inode_bitmaps, check_inode_padding,
                                          check_block_padding};
  for (auto step : steps) {
    step(ctx);
    if (ext2CheckStopped(ctx)) return;
  }
  // The found maps serve all three passes and are released only here, after every step ran without
  // a stop.
  ext2fs_free_inode_bitmap(ctx->inodeUsedMap);
  ext2fs_free_inode_bitmap(ctx->inodeDirMap);
  ext2fs_free_block_bitmap(ctx->blockFoundMap);
  ctx->inodeUsedMap = ctx->inodeDirMap = nullptr;
  ctx->blockFoundMap = nullptr;
}
