// The room an ext2 volume has for a file written over from its start: what a copy
// compares before it replaces a file, so that one that cannot fit keeps the old file.
#include <ext2fs/ext2fs.h>

#include "fs/ext2/Ext2Check.h"
#include "fs/ext2/Ext2File.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

// Blocks a file of size bytes takes under a block map: its data blocks, and the
// single, double and triple indirect blocks that map them. The volumes this engine
// writes hold no extents.
u64 MappedBlocks(u64 size, u64 blockSize) {
  const u64 data = (size + blockSize - 1) / blockSize;
  const u64 per = blockSize / 4;
  u64 rest = data > EXT2_NDIR_BLOCKS ? data - EXT2_NDIR_BLOCKS : 0;
  u64 map = 0;
  if (rest) {
    map += 1;
    rest -= rest < per ? rest : per;
  }
  if (rest) {
    const u64 under = rest < per * per ? rest : per * per;
    map += 1 + (under + per - 1) / per;
    rest -= under;
  }
  if (rest) map += 1 + (rest + per * per - 1) / (per * per) + (rest + per - 1) / per;
  return data + map;
}

}  // namespace

ZKSTATUS EXT2_FILESYSTEM::CountAllocatableBlocks(u64* count) {
  if (!count) return ZK_BAD_PARAMETER;
  *count = 0;
  if (!fs) return ZK_NOT_LOADED;
  if (!fs->block_map) {
    const errcode_t rc = ext2fs_read_block_bitmap(fs);
    if (rc) return ext2MapError(rc);
  }
  const blk64_t first = fs->super->s_first_data_block, end = ext2fs_blocks_count(fs->super);
  if (end <= first) return ZK_OK;
  blk64_t used = 0;
  const errcode_t rc = ext2fs_count_used_clusters(fs, first, end - 1, &used);
  if (rc) return ext2MapError(rc);
  // The reserve is marked in the bitmap, and is this volume's files' to take.
  *count = (end - first) - used + reserved.Items().size();
  return ZK_OK;
}

ZKSTATUS ZKEXT2_FILE::RoomFor(u64 size, FILE_ROOM* room) {
  if (!room) return ZK_BAD_PARAMETER;
  *room = FILE_ROOM{};
  ZKSTATUS rc = InitFileSystem();
  if (rc != ZK_OK) return rc;
  bool opened = false;
  rc = OpenForQuery(&opened);
  ext2_filsys fs = fileSystem ? fileSystem->Handle() : nullptr;
  u64 held = 0;
  bool known = fs && !fileSystem->ReadOnly();
  if (known && rc == ZK_OK && openFile) {
    const ext2_inode* inode = ext2fs_file_get_inode(openFile->file);
    // i_blocks counts 512-byte sectors, an extended-attribute block among them that
    // a rewrite keeps.
    held = inode->i_blocks / (fs->blocksize / 512);
    if (inode->i_file_acl && held) --held;
    if (LINUX_S_ISDIR(inode->i_mode)) known = false;
  } else if (rc != ZK_FILE_NOT_FOUND) {
    known = false;
  }
  if (opened) (void)Close(0, nullptr);  // opened for the query alone, read only
  const u64 need = known ? MappedBlocks(size, fs->blocksize) : 0;
  // The groups' counts (the reserve among their free blocks) tell a file that fits by
  // far without a count of the bitmap, which a tree of small files would pay for each.
  u64 free = 0;
  if (known) {
    for (dgrp_t g = 0; g < fs->group_desc_count; ++g) free += ext2fs_bg_free_blocks_count(fs, g);
    if (need > held && need - held > free / 2) known = fileSystem->CountAllocatableBlocks(&free) == ZK_OK;
  }
  if (known) {
    room->unitBytes = fs->blocksize;
    room->freeUnits = free;
    room->heldUnits = held;
    room->neededUnits = need;
    room->maxFileBytes = ext2LargestFileSize(fs->blocksize);
  }
  return UnInitFileSystem();
}
