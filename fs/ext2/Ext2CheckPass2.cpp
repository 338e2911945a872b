// Check pass 2: every directory block that pass 1 listed, entry by entry: the
// layout, "." and "..", the inode each entry names, names and links to
// directories; the links found are counted for pass 4.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs/ext2/Ext2Check.h"

namespace {

// State for the walk over the listed blocks. The first block of buffer holds the directory block
// being checked, and the space behind it is scratch for releasing an inode meanwhile.
struct PASS2_STATE {
  EXT2_CHECK_CONTEXT* ctx;
  char* buffer;
  u32 done;
  u32 total;
};

u32 Now() { return static_cast<u32>(std::time(nullptr)); }

// The low byte of name_len is the length. The high byte can carry the file type, which is why
// SetNameLength keeps it.
u32 NameLength(const ext2_dir_entry* d) { return d->name_len & 0xFF; }

void SetNameLength(ext2_dir_entry* d, u32 n) { d->name_len = static_cast<u16>((d->name_len & 0xFF00) | n); }

int release_inode_block(ext2_filsys fs, blk64_t* blocknr, e2_blkcnt_t, blk64_t, int, void* priv) {
  auto* ctx = static_cast<EXT2_CHECK_CONTEXT*>(priv);
  const blk64_t b = *blocknr;
  // Numbers outside the volume are passed over, since they have no bit to clear. The pointers
  // themselves stay in the inode.
  if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super)) return 0;
  ext2fs_unmark_block_bitmap2(ctx->blockFoundMap, b);
  ext2fs_unmark_block_bitmap2(fs->block_map, b);
  return 0;
}

// The inode leaves the volume with its blocks.
void DeallocateInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t ino, char* buffer) {
  ext2_filsys fs = ctx->fs;
  ext2_inode inode;
  // The count pass 1 recorded is withdrawn first, so that it does not stand against the links pass
  // 2 counts.
  ext2fs_icount_store(ctx->inodeLinkInfo, ino, 0);
  if (!ext2CheckReadInode(ctx, ino, &inode, "deallocate_inode")) return;
  inode.i_links_count = 0;
  inode.i_dtime = Now();
  if (!ext2CheckWriteInode(ctx, ino, &inode, "deallocate_inode")) return;
  // The volume's own bitmaps must be loaded before bits are cleared in them. The check's maps and
  // the volume's maps are changed together to keep them in agreement.
  if (!ext2CheckReadBitmaps(ctx)) return;
  ext2fs_unmark_inode_bitmap2(ctx->inodeUsedMap, ino);
  ext2fs_unmark_inode_bitmap2(ctx->inodeDirMap, ino);
  if (ctx->inodeBadMap) ext2fs_unmark_inode_bitmap2(ctx->inodeBadMap, ino);
  ext2fs_unmark_inode_bitmap2(fs->inode_map, ino);
  ext2fs_mark_ib_dirty(fs);
  if (!ext2fs_inode_has_valid_blocks2(fs, &inode)) return;
  ext2fs_mark_bb_dirty(fs);
  // Zeroing the link count left the block pointers on disk, so the walk can still find each block
  // to give back.
  errcode_t rc = ext2fs_block_iterate3(fs, ino, 0, buffer, release_inode_block, ctx);
  if (rc) {
    EXT2_PROBLEM_CONTEXT p;
    ext2ClearProblemContext(&p);
    p.errcode = rc;
    p.ino = ino;
    ext2CheckProblem(ctx, 0x020023, &p);
    ext2CheckSetAbort(ctx);
  }
}

// 1 when the entry naming the inode is to be cleared.
u32 ProcessBadInode(EXT2_CHECK_CONTEXT* ctx, ext2_ino_t dir, ext2_ino_t ino, char* buffer) {
  ext2_inode inode;
  if (!ext2CheckReadInode(ctx, ino, &inode, "process_bad_inode")) return 0;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = ino;
  p.dir = dir;
  p.inode = &inode;
  const u16 mode = inode.i_mode;
  u32 problem = 0;
  if (!LINUX_S_ISREG(mode) && !LINUX_S_ISDIR(mode) && !LINUX_S_ISCHR(mode) && !LINUX_S_ISBLK(mode) &&
      !LINUX_S_ISFIFO(mode) && !LINUX_S_ISLNK(mode) && !LINUX_S_ISSOCK(mode))
    problem = 0x020012;
  else if (LINUX_S_ISCHR(mode) && !ext2ValidDeviceInode(&inode))
    problem = 0x020018;
  else if (LINUX_S_ISBLK(mode) && !ext2ValidDeviceInode(&inode))
    problem = 0x020019;
  // A wrong type or a broken device node cannot be repaired in place. Consent releases the inode
  // and returns 1, so the caller clears the entry. A refusal goes on to the single fields below.
  if (problem) {
    if (ext2CheckProblem(ctx, problem, &p)) {
      DeallocateInode(ctx, ino, buffer);
      return ext2CheckStopped(ctx) ? 0 : 1;
    }
    if (ext2CheckStopped(ctx)) return 0;
  }
  // Each field is asked about separately, and accepted repairs are gathered into one write at the
  // end. The entry stays valid, so this path returns 0.
  bool changed = false;
  u8* raw = reinterpret_cast<u8*>(&inode);
  if (inode.i_faddr && ext2CheckProblem(ctx, 0x02000D, &p)) {
    inode.i_faddr = 0;
    changed = true;
  }
  if (ctx->fs->super->s_creator_os <= 2) {
    if (raw[116] && ext2CheckProblem(ctx, 0x020010, &p)) {
      raw[116] = 0;
      changed = true;
    }
    if (raw[117] && ext2CheckProblem(ctx, 0x020011, &p)) {
      raw[117] = 0;
      changed = true;
    }
  }
  if (inode.i_file_acl && ext2CheckProblem(ctx, 0x02000E, &p)) {
    inode.i_file_acl = 0;
    changed = true;
  }
  if (LINUX_S_ISDIR(mode) && inode.i_size_high && ext2CheckProblem(ctx, 0x02000F, &p)) {
    inode.i_size_high = 0;
    changed = true;
  }
  if (ext2CheckStopped(ctx)) return 0;
  if (changed) ext2CheckWriteInode(ctx, ino, &inode, "process_bad_inode");
  return 0;
}

// Rebuilds a broken "." entry; true when anything changed.
bool check_dot_entry(EXT2_CHECK_CONTEXT* ctx, ext2_dir_entry* d, ext2_ino_t dir, EXT2_PROBLEM_CONTEXT* p,
                   u32 room) {
  ext2_filsys fs = ctx->fs;
  // The first fault found names the problem, and one repair then rewrites inode, length and name
  // together.
  u32 problem = 0;
  if (d->inode == 0) problem = 0x020009;
  else if (NameLength(d) != 1 || d->name[0] != '.') problem = 0x02000B;
  else if (d->name[1] != 0) problem = 0x020016;
  bool changed = false, rebuilt = false;
  unsigned int recLen = 0;
  ext2fs_get_rec_len(fs, d, &recLen);
  if (problem) {
    if (ext2CheckProblem(ctx, problem, p)) {
      // A one-letter name needs 8 + 1 bytes, rounded up to a multiple of 4, which gives 12.
      if (recLen < 12) {
        recLen = 12;
        ext2fs_set_rec_len(fs, recLen, d);
      }
      d->inode = dir;
      SetNameLength(d, 1);
      d->name[0] = '.';
      d->name[1] = 0;
      changed = rebuilt = true;
    }
    if (ext2CheckStopped(ctx)) return changed;
  }
  if (d->inode != dir) {
    if (ext2CheckProblem(ctx, 0x020001, p)) {
      d->inode = dir;
      changed = true;
    }
    if (ext2CheckStopped(ctx)) return changed;
  }
  // An oversized "." is split so that a second entry follows it. A record of 1024 becomes 12 bytes
  // for "." and a blank entry of 1012. After a rebuild this needs no further question. The limit
  // of room keeps the new entry inside the block.
  if (recLen >= 25 && recLen <= room) {
    if (rebuilt || ext2CheckProblem(ctx, 0x020024, p)) {
      const unsigned int rest = recLen - 12;
      ext2fs_set_rec_len(fs, 12, d);
      auto* next = reinterpret_cast<ext2_dir_entry*>(reinterpret_cast<char*>(d) + 12);
      std::memset(next, 0, 8);
      ext2fs_set_rec_len(fs, rest, next);
      changed = true;
    }
  }
  return changed;
}

bool check_dotdot_entry(EXT2_CHECK_CONTEXT* ctx, ext2_dir_entry* d, EXT2_DIR_INFO* info,
                      EXT2_PROBLEM_CONTEXT* p) {
  u32 problem = 0;
  if (d->inode == 0) problem = 0x02000A;
  else if (NameLength(d) != 2 || d->name[0] != '.' || d->name[1] != '.') problem = 0x02000C;
  else if (d->name[2] != 0) problem = 0x020017;
  // A well-formed ".." is just remembered here, and its target is not judged in this function.
  if (!problem) {
    info->dotdot = d->inode;
    return false;
  }
  if (!ext2CheckProblem(ctx, problem, p)) return false;
  unsigned int recLen = 0;
  ext2fs_get_rec_len(ctx->fs, d, &recLen);
  if (recLen < 12) ext2fs_set_rec_len(ctx->fs, 12, d);
  // The real parent is put there by pass 3.
  d->inode = EXT2_ROOT_INO;
  SetNameLength(d, 2);
  d->name[0] = d->name[1] = '.';
  d->name[2] = 0;
  return true;
}

bool check_entry_name(EXT2_CHECK_CONTEXT* ctx, ext2_dir_entry* d, EXT2_PROBLEM_CONTEXT* p) {
  bool asked = false, fix = false, changed = false;
  for (u32 i = 0; i < NameLength(d); ++i) {
    if (d->name[i] != '/' && d->name[i] != 0) continue;
    // The question is asked once per name and the answer covers each bad character in it: "a/b"
    // becomes "a.b".
    if (!asked) {
      fix = ext2CheckProblem(ctx, 0x020008, p);
      asked = true;
    }
    if (fix) {
      d->name[i] = '.';
      changed = true;
    }
  }
  return changed;
}

// Called by the library for each listed block. An entry is first checked for layout, then for its
// place in the directory, then for the inode it names, and its link is counted if it survives.
// Repairs are made in the buffer and written once at the end.
int check_directory_block(ext2_filsys fs, ext2_db_entry2* db, void* priv) {
  auto* s = static_cast<PASS2_STATE*>(priv);
  EXT2_CHECK_CONTEXT* ctx = s->ctx;
  if (ext2CheckTick(ctx, 2, s->done++, s->total)) return DBLIST_ABORT;
  const ext2_ino_t dir = db->ino;
  // The directory may have been released since pass 1 listed its blocks, for example by
  // DeallocateInode on behalf of an earlier entry.
  if (!ext2fs_test_inode_bitmap2(ctx->inodeUsedMap, dir)) return 0;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  p.ino = dir;
  p.blk = db->blk;
  p.blkcount = static_cast<e2_blkcnt_t>(db->blockcnt);
  if (db->blk == 0) {
    // A hole inside the directory's size: no row repairs it, so the block is skipped.
    ext2CheckProblem(ctx, 0x020015, &p);
    return ext2CheckStopped(ctx) ? DBLIST_ABORT : 0;
  }
  const u32 bs = fs->blocksize;
  char* buf = s->buffer;
  errcode_t rc = ext2fs_read_dir_block4(fs, db->blk, buf, 0, dir);
  if (rc) {
    p.errcode = rc;
    if (!ext2CheckProblem(ctx, 0x020020, &p)) {
      ext2CheckSetAbort(ctx);
      return DBLIST_ABORT;
    }
    // A zeroed block fails the layout test at its first entry and can be rebuilt from there as one
    // blank entry.
    std::memset(buf, 0, bs);
  }
  const ext2_ino_t firstIno = EXT2_FIRST_INODE(fs->super);
  const ext2_ino_t inodes = fs->super->s_inodes_count;
  bool changed = false;
  // Just the block at position 0 starts with "." and "..". Other blocks begin at 2, so their
  // entries are handled as ordinary names.
  u32 index = db->blockcnt == 0 ? 0 : 2;
  for (u32 offset = 0; offset < bs; ++index) {
    auto* d = reinterpret_cast<ext2_dir_entry*>(buf + offset);
    unsigned int recLen = 0;
    const bool room = offset + 8 <= bs;
    if (room) ext2fs_get_rec_len(fs, d, &recLen);
    p.num = offset;
    p.dirent = room ? d : nullptr;
    // A record must fit in the block, be a multiple of 4 and hold its 8-byte header plus the name:
    // a name of 5 letters needs 13 bytes, hence a record of at least 16. Without room for a header
    // there is nothing to repair.
    if (!room || offset + recLen > bs || recLen < 8 || recLen % 4 != 0 || recLen < NameLength(d) + 8u) {
      if (!room || !ext2CheckProblem(ctx, 0x020013, &p)) {
        // Link counts of the blocks not walked would be partial: nothing after
        // this may act on them.
        ext2CheckSetAbort(ctx);
        return DBLIST_ABORT;
      }
      // The repair turns the rest of the block into one unused entry, so whatever followed the
      // damaged record is dropped.
      d->inode = 0;
      SetNameLength(d, 0);
      recLen = bs - offset;
      ext2fs_set_rec_len(fs, recLen, d);
      changed = true;
    }
    p.ino = dir;
    if (index == 0) {
      if (check_dot_entry(ctx, d, dir, &p, bs - offset)) changed = true;
      // Splitting "." may have shortened the record. The length is read again so that the walk
      // steps onto the new second entry.
      ext2fs_get_rec_len(fs, d, &recLen);
    } else if (index == 1) {
      EXT2_DIR_INFO* info = find_directory_info(ctx, dir);
      if (!info) {
        ext2CheckProblem(ctx, 0x02001C, &p);
        ext2CheckSetAbort(ctx);
        return DBLIST_ABORT;
      }
      if (check_dotdot_entry(ctx, d, info, &p)) changed = true;
    } else if (d->inode == dir) {
      if (ext2CheckProblem(ctx, 0x020004, &p)) {
        d->inode = 0;
        changed = true;
      }
    }
    if (ext2CheckStopped(ctx)) return DBLIST_ABORT;
    const ext2_ino_t ino = d->inode;
    p.ino2 = ino;
    if (ino != 0) {
      u32 problem = 0;
      // The range test comes before the map tests, which need a valid inode number. Reserved
      // inodes are marked in use by pass 1, so the used map alone would let entries naming them
      // through.
      if ((ino != EXT2_ROOT_INO && ino < firstIno) || ino > inodes) {
        problem = 0x020002;
      } else if (ext2fs_test_inode_bitmap2(ctx->inodeUsedMap, ino)) {
        const u32 n = NameLength(d);
        if (ctx->inodeBbMap && ext2fs_test_inode_bitmap2(ctx->inodeBbMap, ino)) problem = 0x020005;
        else if (index >= 2 && n == 1 && d->name[0] == '.') problem = 0x02001A;
        else if (index >= 2 && n == 2 && d->name[0] == '.' && d->name[1] == '.') problem = 0x02001B;
        else if (index >= 2 && ino == EXT2_ROOT_INO) problem = 0x020007;
      } else {
        problem = 0x020003;
      }
      bool cleared = false, skip = false;
      if (problem) {
        if (ext2CheckProblem(ctx, problem, &p)) {
          d->inode = 0;
          changed = cleared = true;
        } else {
          ext2CheckNotValid(ctx);
          // A refused number that is out of range or reserved must not reach the maps and counters
          // below. Entries kept despite other problems go on and have their link counted.
          skip = problem == 0x020002;
        }
        if (ext2CheckStopped(ctx)) return DBLIST_ABORT;
      }
      if (!cleared && !skip) {
        if (ctx->inodeBadMap && ext2fs_test_inode_bitmap2(ctx->inodeBadMap, ino)) {
          // The scratch area begins one block into the buffer, so that releasing an inode does not
          // overwrite the directory block still being walked.
          if (ProcessBadInode(ctx, dir, ino, buf + bs)) {
            d->inode = 0;
            changed = cleared = true;
          }
          if (ext2CheckStopped(ctx)) return DBLIST_ABORT;
        }
      }
      if (!cleared && !skip) {
        if (check_entry_name(ctx, d, &p)) changed = true;
        if (ext2CheckStopped(ctx)) return DBLIST_ABORT;
        // "." and ".." also name directories but do not say where one is attached, so they are
        // left out. The first ordinary entry sets the parent, and a later one is an extra link
        // that may be cleared.
        if (index >= 2 && ext2fs_test_inode_bitmap2(ctx->inodeDirMap, ino)) {
          EXT2_DIR_INFO* sub = find_directory_info(ctx, ino);
          if (!sub) {
            p.ino = ino;
            ext2CheckProblem(ctx, 0x02001C, &p);
            ext2CheckSetAbort(ctx);
            return DBLIST_ABORT;
          }
          if (sub->parent) {
            p.ino2 = sub->parent;
            if (ext2CheckProblem(ctx, 0x020006, &p)) {
              d->inode = 0;
              changed = cleared = true;
            }
            if (ext2CheckStopped(ctx)) return DBLIST_ABORT;
          } else {
            sub->parent = dir;
          }
        }
        // Surviving entries count, "." and ".." included. A directory with one subdirectory
        // reaches 3: its name in the parent, its own "." and the ".." of the child.
        if (!cleared) ext2fs_icount_increment(ctx->inodeCount, ino, nullptr);
      }
    }
    offset += recLen;
  }
  if (changed) {
    rc = ext2fs_write_dir_block4(fs, db->blk, buf, 0, dir);
    if (rc) {
      p.errcode = rc;
      if (!ext2CheckProblem(ctx, 0x020021, &p)) {
        ext2CheckSetAbort(ctx);
        return DBLIST_ABORT;
      }
    }
    ext2fs_mark_changed(fs);
  }
  return ext2CheckStopped(ctx) ? DBLIST_ABORT : 0;
}

}  // namespace

void pass2(EXT2_CHECK_CONTEXT* ctx) {
  ext2_filsys fs = ctx->fs;
  EXT2_PROBLEM_CONTEXT p;
  ext2ClearProblemContext(&p);
  ext2CheckProblem(ctx, 0x020000, &p);
  // The link counts of pass 1 serve as a hint for sizing the new table, while the counts
  // themselves start from zero.
  p.errcode = ext2fs_create_icount2(fs, 0, 0, ctx->inodeLinkInfo, &ctx->inodeCount);
  if (p.errcode) {
    ext2CheckProblem(ctx, 0x02001E, &p);
    ext2CheckSetAbort(ctx);
    return;
  }
  // One block for the directory and three for the walks of pass 2's repairs.
  PASS2_STATE s{ctx, nullptr, 0, 0};
  s.buffer = static_cast<char*>(ext2CheckAllocate(ctx, fs->blocksize * 4, "directory scan buffer"));
  if (!s.buffer) return;
  // The root has no entry in a parent, so it is made its own parent up front and does not look
  // unattached.
  if (EXT2_DIR_INFO* root = find_directory_info(ctx, EXT2_ROOT_INO)) root->parent = EXT2_ROOT_INO;
  s.total = fs->dblist ? static_cast<u32>(ext2fs_dblist_count2(fs->dblist)) : 0;
  if (!ext2CheckTick(ctx, 2, 0, s.total) && fs->dblist) {
    p.errcode = ext2fs_dblist_iterate2(fs->dblist, check_directory_block, &s);
    if (p.errcode && !ext2CheckStopped(ctx)) {
      ext2CheckProblem(ctx, 0x02001F, &p);
      ext2CheckSetAbort(ctx);
    }
  }
  std::free(s.buffer);
  // On a stop the directory list and bad inode map are left in place. Otherwise both have served
  // their purpose here, as the directory information and link counts now hold the results.
  if (ext2CheckStopped(ctx)) return;
  ext2fs_free_dblist(fs->dblist);
  if (ctx->inodeBadMap) ext2fs_free_inode_bitmap(ctx->inodeBadMap);
  ctx->inodeBadMap = nullptr;
}
