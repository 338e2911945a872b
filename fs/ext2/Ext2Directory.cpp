// One directory's blocks held in memory for the name edits of the file routines.
#include <cstdlib>
#include <cstring>

#include "fs/ext2/Ext2Internal.h"

namespace {

// A directory larger than this is taken for a damaged inode.
constexpr u64 kMaxDirectoryBytes = 16u << 20;

}  // namespace

u8 ext2FileTypeOfMode(u16 mode) {
  switch (mode & 0xF000) {
    case LINUX_S_IFDIR: return EXT2_FT_DIR;
    case LINUX_S_IFCHR: return EXT2_FT_CHRDEV;
    case LINUX_S_IFBLK: return EXT2_FT_BLKDEV;
    case LINUX_S_IFIFO: return EXT2_FT_FIFO;
    case LINUX_S_IFSOCK: return EXT2_FT_SOCK;
    case LINUX_S_IFLNK: return EXT2_FT_SYMLINK;
    default: return EXT2_FT_REG_FILE;
  }
}

EXT2_DIRECTORY::EXT2_DIRECTORY(ext2_filsys f, ext2_ino_t i, const ext2_inode* in)
    : fs(f), blocks(0), buffer(nullptr), ino(i), inode(*in) {}

EXT2_DIRECTORY::~EXT2_DIRECTORY() { std::free(buffer); }

errcode_t EXT2_DIRECTORY::Load() {
  // The buffer is taken at the first load: a create that knows the name is missing
  // only links.
  if (!buffer) {
    const u64 size = EXT2_I_SIZE(&inode);
    if (size > kMaxDirectoryBytes) return EXT2_ET_DIR_CORRUPTED;
    blocks = (size + fs->blocksize - 1) / fs->blocksize;
    buffer = static_cast<char*>(std::calloc(blocks ? blocks : 1, fs->blocksize));
    if (!buffer) {
      blocks = 0;
      return EXT2_ET_NO_MEMORY;
    }
  }
  if (!LINUX_S_ISDIR(inode.i_mode)) return EXT2_ET_NO_DIRECTORY;
  for (u64 b = 0; b < blocks; ++b) {
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, &inode, nullptr, 0, b, nullptr, &phys);
    if (rc) return rc;
    if (phys < fs->super->s_first_data_block || phys >= ext2fs_blocks_count(fs->super))
      return EXT2_ET_DIR_CORRUPTED;
    rc = ext2fs_read_dir_block4(fs, phys, buffer + b * fs->blocksize, 0, ino);
    if (rc) return rc;
  }
  return 0;
}

errcode_t EXT2_DIRECTORY::Store() {
  if (!buffer || blocks == 0) return 0;
  for (u64 b = 0; b < blocks; ++b) {
    blk64_t phys = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, &inode, nullptr, 0, b, nullptr, &phys);
    if (rc) return rc;
    if (phys < fs->super->s_first_data_block || phys >= ext2fs_blocks_count(fs->super))
      return EXT2_ET_DIR_CORRUPTED;
    rc = ext2fs_write_dir_block4(fs, phys, buffer + b * fs->blocksize, 0, ino);
    if (rc) return rc;
  }
  return 0;
}

ext2_dir_entry* EXT2_DIRECTORY::Find(const char* name, errcode_t* corrupt, ext2_dir_entry** before) {
  *corrupt = 0;
  if (before) *before = nullptr;
  const size_t want = std::strlen(name);
  const u32 bs = fs->blocksize;
  for (u64 b = 0; b < blocks; ++b) {
    char* block = buffer + b * bs;
    u32 offset = 0;
    ext2_dir_entry* previous = nullptr;
    while (offset + 8 <= bs) {
      // The header is copied out: the entry is trusted to be aligned only once its
      // length is known to be whole words.
      ext2_dir_entry head{};
      std::memcpy(&head, block + offset, 8);
      unsigned int recLen = 0;
      const u32 nameLen = ext2fs_dirent_name_len(&head);
      // A length not in whole words, short of its name or past its block is damage.
      if (ext2fs_get_rec_len(fs, &head, &recLen) || recLen % 4 || recLen < 8 + nameLen ||
          offset + recLen > bs) {
        *corrupt = EXT2_ET_DIR_CORRUPTED;
        return nullptr;
      }
      auto* e = reinterpret_cast<ext2_dir_entry*>(block + offset);
      if (head.inode && nameLen == want && std::memcmp(block + offset + 8, name, want) == 0) {
        if (before) *before = previous;
        return e;
      }
      previous = e;
      offset += recLen;
    }
  }
  return nullptr;
}

errcode_t EXT2_DIRECTORY::Lookup(const char* name, ext2_ino_t* out) {
  errcode_t rc = Load();
  if (rc) return rc;
  ext2_dir_entry* e = Find(name, &rc);
  if (rc) return rc;
  if (!e) return EXT2_ET_FILE_NOT_FOUND;
  *out = e->inode;
  return 0;
}

errcode_t EXT2_DIRECTORY::Unlink(const char* name, bool clearName) {
  errcode_t rc = Load();
  if (rc) return rc;
  ext2_dir_entry* before = nullptr;
  ext2_dir_entry* e = Find(name, &rc, &before);
  if (rc) return rc;
  if (!e) return EXT2_ET_FILE_NOT_FOUND;
  unsigned int len = 0, beforeLen = 0;
  if (before && ext2fs_get_rec_len(fs, e, &len) == 0 && ext2fs_get_rec_len(fs, before, &beforeLen) == 0 &&
      ext2fs_set_rec_len(fs, beforeLen + len, before) == 0) {
    if (clearName) std::memset(e, 0, len);
  } else {
    e->inode = 0;
    if (clearName) std::memset(e->name, 0, ext2fs_dirent_name_len(e));
  }
  return Store();
}

errcode_t EXT2_DIRECTORY::Delete(const char* name) { return Unlink(name, false); }

errcode_t EXT2_DIRECTORY::Remove(const char* name) { return Unlink(name, true); }

errcode_t EXT2_DIRECTORY::Rename(const char* oldName, const char* newName, ext2_ino_t newIno,
                                 u8 fileType) {
  if (!oldName || !newName) return 0;
  errcode_t rc = Load();
  if (rc) return rc;
  ext2_dir_entry* e = Find(oldName, &rc);
  if (rc) return rc;
  if (!e) return EXT2_ET_FILE_NOT_FOUND;
  if (newIno == 0) newIno = e->inode;
  const size_t n = std::strlen(newName);
  if (n > static_cast<size_t>(ext2fs_dirent_name_len(e))) {
    // The new name goes in first: a failure leaves the old one in place.
    rc = AddEntry(newName, newIno, fileType);
    if (rc) return rc;
    return Remove(oldName);
  }
  std::memset(e->name, 0, ext2fs_dirent_name_len(e));
  std::memcpy(e->name, newName, n);
  e->inode = newIno;
  ext2fs_dirent_set_name_len(e, static_cast<int>(n));
  return Store();
}

errcode_t EXT2_DIRECTORY::AddEntry(const char* name, ext2_ino_t newIno, u8 fileType) {
  if (!name) return 0;
  errcode_t rc = Load();
  if (rc) return rc;
  ext2_dir_entry* e = Find(name, &rc);
  if (rc) return rc;
  if (e) return EXT2_ET_DIR_EXISTS;
  return Link(name, newIno, fileType);
}

errcode_t EXT2_DIRECTORY::AddMissingEntry(const char* name, ext2_ino_t newIno, u8 fileType) {
  if (!name) return 0;
  return Link(name, newIno, fileType);
}

namespace {

// The library's growth of a directory by one block, for a block-mapped directory whose
// new block is a direct one: the same block taken (the allocator with the goal the
// library gives it), written empty, then named with the new size in one inode write.
// The library writes the block's number and the size apart, and a cut between them
// leaves a size short of the blocks. *done is false when nothing was changed and the
// growth is left to the library.
errcode_t GrowDirectory(ext2_filsys fs, ext2_ino_t ino, bool* done) {
  *done = false;
  ext2_inode inode{};
  errcode_t rc = ext2fs_read_inode(fs, ino, &inode);
  if (rc) return rc;
  const u64 size = EXT2_I_SIZE(&inode);
  if (!fs->get_alloc_block || fs->get_alloc_block2 || (inode.i_flags & (EXT4_EXTENTS_FL | EXT4_INLINE_DATA_FL)) ||
      size == 0 || size % fs->blocksize || size / fs->blocksize >= EXT2_NDIR_BLOCKS)
    return 0;
  const u64 n = size / fs->blocksize;
  for (u64 i = 0; i < EXT2_N_BLOCKS; ++i)
    if ((i < n) != (inode.i_block[i] != 0)) return 0;
  blk64_t b = 0;
  rc = fs->get_alloc_block(fs, inode.i_block[n - 1], &b);
  if (rc) return rc;
  *done = true;
  char* block = nullptr;
  rc = ext2fs_new_dir_block(fs, 0, 0, &block);
  if (rc) return rc;
  rc = ext2fs_write_dir_block4(fs, b, block, 0, ino);
  ext2fs_free_mem(&block);
  if (rc) return rc;
  ext2fs_block_alloc_stats2(fs, b, +1);
  inode.i_block[n] = static_cast<u32>(b);
  rc = ext2fs_inode_size_set(fs, &inode, size + fs->blocksize);
  if (rc == 0) rc = ext2fs_iblk_add_blocks(fs, &inode, 1);
  if (rc == 0) rc = ext2fs_write_inode(fs, ino, &inode);
  return rc;
}

}  // namespace

errcode_t EXT2_DIRECTORY::Link(const char* name, ext2_ino_t newIno, u8 fileType) {
  errcode_t rc = ext2fs_link(fs, ino, name, newIno, fileType);
  if (rc == EXT2_ET_DIR_NO_SPACE) {
    bool grown = false;
    rc = GrowDirectory(fs, ino, &grown);
    if (rc == 0 && !grown) rc = ext2fs_expand_dir(fs, ino);
    if (rc == 0) rc = ext2fs_link(fs, ino, name, newIno, fileType);
  }
  if (rc == 0) {
    // The directory may have grown: later edits see its new size.
    if (ext2fs_read_inode(fs, ino, &inode) == 0 && EXT2_I_SIZE(&inode) <= kMaxDirectoryBytes) {
      const u64 n = (EXT2_I_SIZE(&inode) + fs->blocksize - 1) / fs->blocksize;
      char* grown = static_cast<char*>(std::realloc(buffer, (n ? n : 1) * fs->blocksize));
      if (grown) {
        buffer = grown;
        blocks = n;
      }
    }
  }
  return rc;
}
