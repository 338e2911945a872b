// One directory's blocks held in memory for the name edits of the file routines.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "fs/ext2/Ext2Fs.h"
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

errcode_t EXT2_DIRECTORY::AddMissingEntry(const char* name, ext2_ino_t newIno, u8 fileType,
                                          EXT2_DIR_ROOM* room) {
  if (!name) return 0;
  return Link(name, newIno, fileType, room);
}

namespace {

int CollectDirBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t count, blk64_t, int, void* priv) {
  // The map's own blocks (count < 0) hold no names, as the library's scan skips them.
  if (count >= 0) static_cast<std::vector<blk64_t>*>(priv)->push_back(*block);
  return 0;
}

// The slots of one block as the library's link scan walks it (dir_iterate's walk,
// link_proc's tests). false when the scan would call a record damaged, would stop
// short of the block's end, or would join an unused record to the one before it: a
// scan that changes or refuses a block is left to the library.
bool BlockSlots(ext2_filsys fs, const char* block, u32 index, std::vector<EXT2_DIR_ROOM::SLOT>* slots) {
  const u32 bs = fs->blocksize;
  u32 offset = 0;
  while (offset < bs - 8) {
    ext2_dir_entry head{};
    std::memcpy(&head, block + offset, 8);
    unsigned int len = 0;
    const u32 nameLen = ext2fs_dirent_name_len(&head);
    if (ext2fs_get_rec_len(fs, &head, &len) || offset + len > bs || len < 8 || len % 4 || nameLen + 8 > len)
      return false;
    if (offset + len < bs - 8) {
      ext2_dir_entry next{};
      std::memcpy(&next, block + offset + len, 8);
      if (next.inode == 0 && offset + len + next.rec_len <= bs) return false;
    }
    const u32 room = head.inode ? len - EXT2_DIR_REC_LEN(nameLen) : len;
    if (room) slots->push_back(EXT2_DIR_ROOM::SLOT{index, offset, room});
    offset += len;
  }
  return offset == bs;
}

}  // namespace

void ext2LoadRoom(ext2_filsys fs, ext2_ino_t dir, EXT2_DIR_ROOM* room) {
  room->ino = 0;
  room->blocks.clear();
  room->bytes.clear();
  room->slots.clear();
  // Checksummed blocks, hashed or encoded names and inline or indexed directories
  // link the library's own way.
  if (!(fs->flags & EXT2_FLAG_RW) || ext2fs_has_feature_metadata_csum(fs->super) ||
      ext2fs_has_feature_inline_data(fs->super) || ext2fs_has_feature_casefold(fs->super) ||
      ext2fs_has_feature_encrypt(fs->super))
    return;
  ext2_inode inode{};
  if (ext2fs_read_inode(fs, dir, &inode) || !LINUX_S_ISDIR(inode.i_mode) ||
      (inode.i_flags & (EXT2_INDEX_FL | EXT4_INLINE_DATA_FL | EXT4_ENCRYPT_FL | EXT4_CASEFOLD_FL)) ||
      EXT2_I_SIZE(&inode) > kMaxDirectoryBytes)
    return;
  std::vector<blk64_t> blocks;
  if (ext2fs_block_iterate3(fs, dir, BLOCK_FLAG_READ_ONLY, nullptr, CollectDirBlock, &blocks) ||
      blocks.size() * fs->blocksize > kMaxDirectoryBytes)
    return;
  std::vector<char> bytes(blocks.size() * fs->blocksize);
  std::vector<EXT2_DIR_ROOM::SLOT> slots;
  for (size_t b = 0; b < blocks.size(); ++b) {
    char* block = bytes.data() + b * fs->blocksize;
    if (ext2fs_read_dir_block4(fs, blocks[b], block, 0, dir) ||
        !BlockSlots(fs, block, static_cast<u32>(b), &slots))
      return;
  }
  room->blocks = std::move(blocks);
  room->bytes = std::move(bytes);
  room->slots = std::move(slots);
  room->ino = dir;
}

errcode_t ext2LinkInRoom(ext2_filsys fs, EXT2_DIR_ROOM* room, const char* name, ext2_ino_t ino, int flags) {
  if (!(fs->flags & EXT2_FLAG_RW)) return EXT2_ET_RO_FILSYS;
  const u32 n = name ? static_cast<u32>(std::strlen(name)) : 0;
  // An empty name's record may start where the library's scan no longer looks.
  if (n == 0) {
    room->ino = 0;
    return EXT2_ET_DIR_NO_SPACE;
  }
  const u32 need = EXT2_DIR_REC_LEN(n);
  auto slot = room->slots.begin();
  while (slot != room->slots.end() && slot->room < need) ++slot;
  // Every slot was one the scan would pass without a change.
  if (slot == room->slots.end()) return EXT2_ET_DIR_NO_SPACE;
  char* block = room->bytes.data() + static_cast<size_t>(slot->block) * fs->blocksize;
  u32 at = slot->offset;
  auto* e = reinterpret_cast<ext2_dir_entry*>(block + at);
  unsigned int len = 0;
  errcode_t rc = ext2fs_get_rec_len(fs, e, &len);
  if (rc == 0 && e->inode) {
    // A used record gives up what lies past its name, as a new unused one that the
    // scan's next step fills.
    const u32 kept = EXT2_DIR_REC_LEN(ext2fs_dirent_name_len(e));
    rc = ext2fs_set_rec_len(fs, kept, e);
    if (rc == 0) {
      e = reinterpret_cast<ext2_dir_entry*>(block + at + e->rec_len);
      e->inode = 0;
      ext2fs_dirent_set_name_len(e, 0);
      ext2fs_dirent_set_file_type(e, 0);
      rc = ext2fs_set_rec_len(fs, len - kept, e);
      at += kept;
      len -= kept;
    }
  }
  if (rc == 0) {
    e->inode = ino;
    ext2fs_dirent_set_name_len(e, static_cast<int>(n));
    std::memcpy(e->name, name, n);
    if (ext2fs_has_feature_filetype(fs->super)) ext2fs_dirent_set_file_type(e, flags & 0x7);
    // The name after its inode: a cut between them leaves an inode that nothing names.
    EXT2_WRITE_ORDER_SCOPE order(EXT2_WRITE_ORDER::AFTER_HELD, ext2InodeBlock(fs, ino));
    rc = ext2fs_write_dir_block4(fs, room->blocks[slot->block], block, 0, room->ino);
  }
  if (rc) {
    room->ino = 0;
    return rc;
  }
  slot->offset = at;
  slot->room = len - need;
  if (slot->room == 0) room->slots.erase(slot);
  return 0;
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

errcode_t EXT2_DIRECTORY::Link(const char* name, ext2_ino_t newIno, u8 fileType, EXT2_DIR_ROOM* room) {
  if (room) {
    if (room->ino != ino) ext2LoadRoom(fs, ino, room);
    if (room->ino == ino) {
      errcode_t rc = ext2LinkInRoom(fs, room, name, newIno, fileType);
      if (rc != EXT2_ET_DIR_NO_SPACE) return rc;
      // The library's link finds no room either and grows the directory.
      room->ino = 0;
    }
  }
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
