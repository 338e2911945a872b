// Open files of the ext2 volume: opens, reads (with the block map read ahead), writes
// that grow a file, sizes, times, attributes and the sectors a file holds.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/fileaccess/FileBase.h"
#include "fs/ext2/Ext2FilesInternal.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

constexpr u16 kWriteBits = 0222;
constexpr u16 kReadOnlyTestBits = 0200 | 020 | 02;

// The blocks of the tree under an indirect block of the given level (1 single, 2
// double, 3 triple; 0 a data block), the tree's own blocks included. Every block must
// lie on the volume, and a map that names more blocks than the volume has (a loop)
// is damaged.
errcode_t CollectTree(ext2_filsys fs, blk_t b, int level, std::vector<blk64_t>& out) {
  if (b < fs->super->s_first_data_block || b >= ext2fs_blocks_count(fs->super) ||
      out.size() >= ext2fs_blocks_count(fs->super))
    return EXT2_ET_BAD_IND_BLOCK;
  out.push_back(b);
  if (level == 0) return 0;
  std::vector<blk_t> entries(fs->blocksize / 4);
  errcode_t rc = ext2fs_read_ind_block(fs, b, entries.data());
  for (size_t i = 0; rc == 0 && i < entries.size(); ++i)
    if (entries[i]) rc = CollectTree(fs, entries[i], level - 1, out);
  return rc;
}

// Frees the blocks of a block-mapped inode past size, before the size is written:
// the block words (direct ones and whole trees) that lie past the end leave the inode
// in one write, then their blocks are freed in the bitmaps; only a tree that the end
// falls into is cut by the library. A cut between these writes leaves blocks marked
// used that nothing holds, never a size short of its blocks.
errcode_t ShrinkBlocks(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 size, bool* dropped) {
  if (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(fs, inode))
    return 0;
  const u64 perBlock = fs->blocksize / 4;
  const u64 keep = (size + fs->blocksize - 1) / fs->blocksize;
  ext2_inode cut = *inode;
  std::vector<blk64_t> drop;
  bool partial = false;
  u64 first = 0;
  for (int slot = 0; slot < EXT2_N_BLOCKS; ++slot) {
    const int level = slot < EXT2_NDIR_BLOCKS ? 0 : slot - EXT2_NDIR_BLOCKS + 1;
    u64 span = 1;
    for (int l = 0; l < level; ++l) span *= perBlock;
    if (cut.i_block[slot] && first + span > keep) {
      if (first < keep) {
        partial = true;
      } else {
        errcode_t rc = CollectTree(fs, cut.i_block[slot], level, drop);
        if (rc) return rc;
        cut.i_block[slot] = 0;
      }
    }
    first += span;
  }
  if (!drop.empty()) {
    if (ext2fs_iblk_sub_blocks(fs, &cut, drop.size())) ext2fs_iblk_set(fs, &cut, 0);
    errcode_t rc = ext2fs_write_inode(fs, ino, &cut);
    if (rc) return rc;
    *inode = cut;
    *dropped = true;
    for (blk64_t b : drop)
      if (ext2fs_test_block_bitmap2(fs->block_map, b)) ext2fs_block_alloc_stats2(fs, b, -1);
  }
  if (!partial) return 0;
  *dropped = true;
  return ext2fs_punch(fs, ino, inode, nullptr, keep, ~0ULL);
}

}  // namespace

void ext2ModeToAttributes(const ext2_inode* inode, u32* word) {
  const u16 mode = inode->i_mode;
  u32 w = static_cast<u32>(mode) << 16 | 0x100;
  if (LINUX_S_ISDIR(mode)) w |= ZK_ATTR_DIRECTORY;
  if (!(mode & kReadOnlyTestBits)) w |= 0x1;
  if (inode_uid(*inode) == 0) w |= 0x1000;
  if (inode_gid(*inode) == 0) w |= 0x2000;
  *word = w;
}

void ext2AttributesToMode(u32 word, ext2_inode* inode) {
  // A word without a mode (from FAT, NTFS or the host) keeps the inode's own one, or
  // the usual 0644 and 0755 of a new file or directory: never a world-writable file.
  u16 mode = static_cast<u16>(word >> 16);
  if (word < 0x10000) {
    mode = inode->i_mode;
    if ((mode & 0xF000) == 0)
      mode = (word & ZK_ATTR_DIRECTORY) ? (LINUX_S_IFDIR | 0755) : (LINUX_S_IFREG | 0644);
  }
  // The read-only bit rules the write bits: set, none stays; cleared on a mode
  // without any, the owner gets his back.
  if (word & 0x1) mode = static_cast<u16>(mode & ~kWriteBits);
  else if (!(mode & kReadOnlyTestBits)) mode = static_cast<u16>(mode | 0200);
  inode->i_mode = mode;
  if (word & 0x1000) {
    inode->i_uid = 0;
    ext2fs_set_i_uid_high(*inode, 0);
  }
  if (word & 0x2000) {
    inode->i_gid = 0;
    ext2fs_set_i_gid_high(*inode, 0);
  }
}

ZKSTATUS EXT2_FILESYSTEM::OpenFile(const char* path, EXT2_FILE_HOLDER** out, bool write) {
  if (!out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  if (!fs) return ZK_NOT_LOADED;
  if (write && readOnly) return ZK_WRITE_PROTECTED;
  std::string p;
  ZKSTATUS st = ext2LibraryPath(path, p);
  if (st != ZK_OK) return st;
  ext2_ino_t ino = 0;
  ext2_inode inode{};
  errcode_t rc = ResolvePath(p.c_str(), &ino, &inode);
  if (rc) return ext2MapError(rc);
  // A FIFO, socket or device node holds no bytes of a file to read or write.
  if (!LINUX_S_ISREG(inode.i_mode) && !LINUX_S_ISDIR(inode.i_mode)) return ZK_NOT_SUPPORTED;
  auto* h = new (std::nothrow) EXT2_FILE_HOLDER{nullptr};
  if (!h) return ZK_NO_MEMORY;
  // The inode the lookup has just read: the handle need not read it again.
  rc = ext2fs_file_open2(fs, ino, &inode, write ? EXT2_FILE_WRITE : 0, &h->file);
  if (rc) {
    delete h;
    return ext2MapError(rc);
  }
  *out = h;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::GetFileTimes(EXT2_FILE_HOLDER* f, u64* creation, u64* access,
                                       u64* modification, u64* fourth) {
  if (!f || !fs) return ZK_BAD_PARAMETER;
  ext2_inode inode{};
  errcode_t rc = ext2ReadInode(fs, KnownInodes(), ext2fs_file_get_inode_num(f->file), &inode);
  if (rc) return ext2MapError(rc);
  if (creation) *creation = UnixTimeToFileTime(static_cast<s32>(inode.i_ctime));
  if (access) *access = UnixTimeToFileTime(static_cast<s32>(inode.i_atime));
  if (modification) *modification = UnixTimeToFileTime(static_cast<s32>(inode.i_mtime));
  if (fourth) *fourth = ~0ULL;
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::SetFileTimes(EXT2_FILE_HOLDER* f, u64 creation, u64 access,
                                       u64 modification) {
  if (!f || !fs) return ZK_BAD_PARAMETER;
  if (creation == ~0ULL && access == ~0ULL && modification == ~0ULL) return ZK_OK;
  if (readOnly) return ZK_WRITE_PROTECTED;
  // The handle's own inode copy, written at once: a later write of that copy (a size
  // change) keeps the times, and the times keep what the handle changed.
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  if (creation != ~0ULL) inode->i_ctime = FileTimeToUnixTime(creation);
  if (access != ~0ULL) inode->i_atime = FileTimeToUnixTime(access);
  if (modification != ~0ULL) inode->i_mtime = FileTimeToUnixTime(modification);
  return ext2MapError(ext2fs_write_inode(fs, ext2fs_file_get_inode_num(f->file), inode));
}

FILE_EXTENTS* EXT2_FILESYSTEM::GetFileExtents(const char* path) {
  if (!path || !fs) return nullptr;
  EXT2_FILE_HOLDER* f = nullptr;
  if (OpenFile(path, &f, false) != ZK_OK) return nullptr;
  const ext2_ino_t ino = ext2fs_file_get_inode_num(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  const u64 size = EXT2_I_SIZE(inode);
  const u64 blocks = (size + fs->blocksize - 1) / fs->blocksize;
  auto* list = new (std::nothrow) FILE_EXTENTS;
  const blk64_t first = fs->super->s_first_data_block, count = ext2fs_blocks_count(fs->super);
  for (u64 i = 0; list && i < blocks; ++i) {
    // Mapped without allocation: a hole is reported, never filled.
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, inode, nullptr, 0, i, nullptr, &phys);
    if (rc || phys == 0 || phys < first || phys >= count ||
        list->Add(static_cast<u32>(phys * sectorsPerBlock), sectorsPerBlock) != ZK_OK) {
      delete list;
      list = nullptr;
      break;
    }
    DbgPrintf("\r\nt->ulStartSector = %lu", static_cast<unsigned long>(phys * sectorsPerBlock));
    DbgPrintf("\r\nt->ulNumSectors = %lu", static_cast<unsigned long>(sectorsPerBlock));
  }
  (void)ext2FileClose(f);  // opened to read: the close writes nothing
  return list;
}

ZKSTATUS ext2FileClose(EXT2_FILE_HOLDER* f) {
  if (!f) return ZK_OK;
  errcode_t rc = ext2fs_file_close(f->file);
  delete f;
  return ext2MapError(rc);
}

ZKSTATUS ext2FileSeek(EXT2_FILE_HOLDER* f, u64 position) {
  if (!f) return ZK_BAD_PARAMETER;
  return ext2MapError(ext2fs_file_llseek(f->file, position, EXT2_SEEK_SET, nullptr));
}

u64 ext2FileGetPosition(EXT2_FILE_HOLDER* f) {
  if (!f) return 0;
  __u64 pos = 0;
  if (ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos)) return 0;
  return pos;
}

// A file whose blocks the inode maps by itself: its direct block words, or extents
// held in the inode. Reading it reads its data blocks only (inline data may read an
// attribute block).
bool MapsInInode(ext2_filsys fs, const ext2_inode* inode) {
  if (inode->i_flags & EXT4_INLINE_DATA_FL) return false;
  if (inode->i_flags & EXT4_EXTENTS_FL) {
    // The extent header's magic and depth words (ext3_extents.h).
    u16 words[4];
    std::memcpy(words, inode->i_block, sizeof words);
    return ext2fs_le16_to_cpu(words[0]) == 0xF30A && ext2fs_le16_to_cpu(words[3]) == 0;
  }
  return EXT2_I_SIZE(inode) <= static_cast<u64>(EXT2_NDIR_BLOCKS) * fs->blocksize;
}

// The map blocks of a read of a block-mapped file, read (and so cached) before its
// data: each run of a block's worth of block numbers past the direct words shares
// one chain of indirect blocks, so one block of each run is mapped. false when the
// file is not block-mapped and its map is left to the read itself.
bool MapAhead(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, u64 pos, u32 count) {
  if (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL) || !ext2fs_inode_has_valid_blocks2(fs, inode))
    return false;
  if (count == 0) return true;
  const u64 bs = fs->blocksize, perBlock = bs / 4;
  const u64 first = pos / bs, last = (pos + count - 1) / bs;
  std::vector<char> work(static_cast<size_t>(bs) * 2);
  for (u64 l = std::max<u64>(first, EXT2_NDIR_BLOCKS); l <= last;) {
    blk64_t phys = 0;
    // A failure is the read's own to meet and report.
    ext2fs_bmap2(fs, ino, inode, work.data(), 0, l, nullptr, &phys);
    l = (l - EXT2_NDIR_BLOCKS) / perBlock * perBlock + EXT2_NDIR_BLOCKS + perBlock;
  }
  return true;
}

ZKSTATUS ext2FileRead(EXT2_FILE_HOLDER* f, void* buffer, u32 count) {
  if (!f || !buffer) return ZK_OK;
  unsigned int got = 0;
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  __u64 pos = 0;
  bool dataOnly = MapsInInode(fs, inode);
  if (!dataOnly && ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos) == 0)
    dataOnly = MapAhead(fs, ext2fs_file_get_inode_num(f->file), inode, pos, count);
  EXT2_DATA_READ_SCOPE data(dataOnly);
  f->bufferUsed = true;
  errcode_t rc = ext2fs_file_read(f->file, buffer, count, &got);
  if (rc) return ext2MapError(rc);
  return got == count ? ZK_OK : ZK_MISC;
}

// A write that grows a block-mapped file into holes of its direct block words only:
// its blocks are taken as the library takes them (the same goal, the same allocator),
// each written with its bytes, and then named with the new size in one inode write.
// The library would write the size, then each block as zeros, the inode naming it, and
// the bytes; here the bytes come before the inode, and the library's own write of them
// finds the disk holding them already. alone: the channel keeps no copy of the blocks,
// for no such write is to follow when the blocks are *whole (every one written and
// named). *named is false when the write is not of that kind and nothing was changed.
errcode_t GrowIntoNewBlocks(ext2_file_t file, u64 pos, const char* data, u32 count, bool alone, bool* named,
                            bool* whole) {
  *named = *whole = false;
  ext2_filsys fs = ext2fs_file_get_fs(file);
  ext2_inode* inode = ext2fs_file_get_inode(file);
  const ext2_ino_t ino = ext2fs_file_get_inode_num(file);
  const u32 bs = fs->blocksize;
  if (count == 0 || !ino || !fs->get_alloc_block || fs->get_alloc_block2 ||
      (inode->i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)) ||
      !ext2fs_inode_has_valid_blocks2(fs, inode))
    return 0;
  const u64 first = pos / bs, last = (pos + count - 1) / bs;
  if (last >= EXT2_NDIR_BLOCKS) return 0;
  for (u64 l = first; l <= last; ++l)
    if (inode->i_block[l]) return 0;
  // The first block's allocation failing leaves it all to the library, unchanged.
  blk64_t goal = first ? inode->i_block[first - 1] : ext2fs_find_inode_goal(fs, ino, inode, first);
  blk64_t b = 0;
  if (fs->get_alloc_block(fs, goal, &b)) return 0;
  *named = true;
  errcode_t rc = ext2fs_inode_size_set(fs, inode, pos + count);
  std::unique_ptr<char[]> block(new (std::nothrow) char[bs]);
  if (!block) rc = EXT2_ET_NO_MEMORY;
  u32 added = 0;
  for (u64 l = first; rc == 0 && l <= last; ++l) {
    if (l != first) {
      goal = inode->i_block[l - 1];
      // A failed allocation is the library's to meet again and report.
      if (fs->get_alloc_block(fs, goal, &b)) break;
    }
    // The block as the library's buffer holds it: zeros around the bytes written.
    const u64 start = l * bs;
    const u64 from = std::max<u64>(start, pos), to = std::min<u64>(start + bs, pos + count);
    std::memset(block.get(), 0, static_cast<size_t>(from - start));
    std::memcpy(block.get() + (from - start), data + (from - pos), static_cast<size_t>(to - from));
    std::memset(block.get() + (to - start), 0, static_cast<size_t>(start + bs - to));
    {
      // A block of the reserve: its bytes may reach the disk before what is held.
      EXT2_WRITE_ORDER_SCOPE order(ext2AllocatesFromReserve(fs) ? EXT2_WRITE_ORDER::UNNAMED
                                                                 : EXT2_WRITE_ORDER::IN_TURN);
      EXT2_DATA_WRITE_SCOPE dataBlock(alone);
      rc = io_channel_write_blk64(fs->io, b, 1, block.get());
    }
    if (rc) break;
    ext2fs_block_alloc_stats2(fs, b, +1);
    inode->i_block[l] = static_cast<u32>(b);
    ++added;
  }
  // The size and the blocks that hold their bytes, in one write; after a failure too,
  // as the library would have written them.
  errcode_t named_rc = added ? ext2fs_iblk_add_blocks(fs, inode, added) : 0;
  if (named_rc == 0) named_rc = ext2fs_write_inode(fs, ino, inode);
  *whole = rc == 0 && named_rc == 0 && added == last - first + 1;
  return rc ? rc : named_rc;
}

ZKSTATUS ext2FileWrite(EXT2_FILE_HOLDER* f, const void* buffer, u32 count) {
  if (!f || !buffer) return ZK_OK;
  // The size covers the bytes before their blocks are named: the library writes the
  // inode with each new block, and a size short of its blocks is a damaged file.
  __u64 pos = 0, size = 0;
  errcode_t rc = ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos);
  if (rc == 0) rc = ext2fs_file_get_lsize(f->file, &size);
  bool named = false, whole = false;
  f->grownTo = ~0ull;
  if (rc == 0 && pos + count > size) {
    rc = ext2fs_file_flush(f->file);
    if (rc == 0)
      rc = GrowIntoNewBlocks(f->file, pos, static_cast<const char*>(buffer), count, !f->bufferUsed, &named,
                             &whole);
    if (rc == 0 && !named) rc = ext2fs_file_set_size2(f->file, pos + count);
  }
  if (rc) return ext2MapError(rc);
  if (whole && !f->bufferUsed) {
    // Every byte is on the disk and named, and the library's buffer holds no block:
    // its own write would only move the position past them.
    rc = ext2fs_file_llseek(f->file, pos + count, EXT2_SEEK_SET, nullptr);
    if (rc) return ext2MapError(rc);
    f->grownTo = pos + count;
    return ZK_OK;
  }
  f->bufferUsed = true;
  unsigned int done = 0;
  rc = ext2fs_file_write(f->file, buffer, count, &done);
  if (rc) return ext2MapError(rc);
  if (done != count) return ZK_WRITE_FAULT;
  // Its new blocks hold zeros past the bytes (GrowIntoNewBlocks).
  if (named) f->grownTo = pos + count;
  return ZK_OK;
}

u64 ext2FileGetSize(EXT2_FILE_HOLDER* f) {
  if (!f) return 0;
  __u64 size = 0;
  if (ext2fs_file_get_lsize(f->file, &size)) return 0;
  return size;
}

ZKSTATUS ext2FileSetSize(EXT2_FILE_HOLDER* f, u64 size) {
  if (!f) return ZK_BAD_PARAMETER;
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  const ext2_ino_t ino = ext2fs_file_get_inode_num(f->file);
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  // A shorter size frees the blocks past it: without the bitmaps loaded the library
  // would count them free but leave them marked used. The data written so far goes
  // first, so a new size on the volume has its bytes there.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc == 0) rc = ext2fs_file_flush(f->file);
  // The size a write just grew the file to: the library would write the same inode
  // and zero what is zero already.
  const bool grown = f->grownTo == size && EXT2_I_SIZE(inode) == size;
  f->grownTo = ~0ull;
  if (grown) return ext2MapError(rc);
  bool dropped = false;
  if (rc == 0 && size < EXT2_I_SIZE(inode)) rc = ShrinkBlocks(fs, ino, inode, size, &dropped);
  if (rc == 0) rc = ext2fs_file_set_size2(f->file, size);
  if (rc == 0 && dropped) {
    // The handle may still hold a block that is free now: opened anew, it maps its
    // blocks again.
    __u64 pos = 0;
    ext2_file_t again = nullptr;
    rc = ext2fs_file_llseek(f->file, 0, EXT2_SEEK_CUR, &pos);
    if (rc == 0) rc = ext2fs_file_close(f->file);
    if (rc == 0) rc = ext2fs_file_open(fs, ino, EXT2_FILE_WRITE, &again);
    f->file = again;
    if (rc == 0) rc = ext2fs_file_llseek(again, pos, EXT2_SEEK_SET, nullptr);
  }
  return ext2MapError(rc);
}

ZKSTATUS ext2FileGetAttributes(EXT2_FILE_HOLDER* f, u32* word) {
  if (!f || !word) return ZK_BAD_PARAMETER;
  ext2ModeToAttributes(ext2fs_file_get_inode(f->file), word);
  return ZK_OK;
}

ZKSTATUS ext2FileSetAttributes(EXT2_FILE_HOLDER* f, u32 word) {
  if (!f) return ZK_BAD_PARAMETER;
  ext2_inode* inode = ext2fs_file_get_inode(f->file);
  const u16 type = inode->i_mode & 0xF000;
  ext2AttributesToMode(word, inode);
  // The file stays what it is: only the permission bits and the owners change.
  inode->i_mode = static_cast<u16>(type | (inode->i_mode & 07777));
  ext2_filsys fs = ext2fs_file_get_fs(f->file);
  return ext2MapError(ext2fs_write_inode(fs, ext2fs_file_get_inode_num(f->file), inode));
}
