// Changes of names on the ext2 volume: files and directories made, deleted and renamed.
// Every change goes through the library handle; the names of a directory are edited
// with EXT2_DIRECTORY, which reloads the directory for each operation (the creates in
// the remembered directory link through its kept blocks).
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/disk/Disk.h"
#include "fs/ext2/Ext2Fs.h"
#include "fs/ext2/Ext2Internal.h"

namespace {

u32 Now() { return GetSystemUnixTime(); }

// A name of a directory whose joined path would pass the path limit: refused, as a
// cut path could name another file. In the root the path is the name alone. name is
// its bytes, dir as shown.
bool PathTooLong(const char* dir, const char* name) {
  const size_t n = std::strlen(name);
  const size_t d = ext2PathBytes(dir);
  return n > EXT2_NAME_LEN || d + (d ? 1 : 0) + n > EXT2_MAX_PATH;
}

struct EMPTY_CONTEXT {
  bool empty = true;
};

int EmptyEntry(ext2_ino_t, int entry, ext2_dir_entry* e, int, int, char*, void* priv) {
  if (entry == DIRENT_DOT_FILE || entry == DIRENT_DOT_DOT_FILE || e->inode == 0) return 0;
  static_cast<EMPTY_CONTEXT*>(priv)->empty = false;
  return DIRENT_ABORT;
}

struct DOTDOT_CONTEXT {
  ext2_ino_t parent;
  bool done = false;
};

int RepointDotDot(ext2_ino_t, int entry, ext2_dir_entry* e, int, int, char*, void* priv) {
  if (entry != DIRENT_DOT_DOT_FILE) return 0;
  auto* c = static_cast<DOTDOT_CONTEXT*>(priv);
  e->inode = c->parent;
  c->done = true;
  return DIRENT_CHANGED | DIRENT_ABORT;
}

struct COLLECT_CONTEXT {
  std::vector<blk64_t>* blocks;
};

int CollectBlock(ext2_filsys, blk64_t* block, e2_blkcnt_t, blk64_t, int, void* priv) {
  static_cast<COLLECT_CONTEXT*>(priv)->blocks->push_back(*block);
  return 0;
}

}  // namespace

ZKSTATUS EXT2_FILESYSTEM::WritableParent(const char* dir, const char*& name, std::string& bytes,
                                         bool refuseDots, ext2_ino_t* dirIno,
                                         ext2_inode* dirInode) {
  if (name && !ext2VolumePath(name, bytes)) return ZK_BAD_ENTRY_NAME;
  if (name) name = bytes.c_str();
  if (!dir || !name) return ZK_BAD_PARAMETER;
  if (PathTooLong(dir, name)) return ZK_BAD_ENTRY_NAME;
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  if (refuseDots && (!*name || !std::strcmp(name, ".") || !std::strcmp(name, ".."))) return ZK_BAD_ENTRY_NAME;
  ZKSTATUS st = LookupInode(dir, dirIno, dirInode);
  if (st != ZK_OK) return st;
  return LINUX_S_ISDIR(dirInode->i_mode) ? ZK_OK : ZK_PATH_NOT_FOUND;
}

// A new name leaves every name that was found where it was: a lookup that got past a
// name still gets past it, and the new one was missing.
ZKSTATUS EXT2_FILESYSTEM::CreateFile(const char* name, const char* dir) {
  EXT2_KEEP_NAMES keep(this);
  std::string bytes;
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, bytes, false, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  // The directory's blocks as the last create here left them, while no other change
  // has reached the disk (the remembered directory's rule); loaded anew otherwise.
  const bool remembered = names.valid && names.handle == fs && names.writes == phyWriteCount() && names.ino == dirIno;
  if (!remembered) room.ino = 0;
  ext2_ino_t existing = 0;
  errcode_t rc = KnownMissing(dirIno, &dirInode, name) ? EXT2_ET_FILE_NOT_FOUND : d.Lookup(name, &existing);
  if (rc == 0) return ZK_FILE_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);
  ext2_ino_t ino = 0;
  std::vector<char> old;
  st = NewInode(dirIno, &dirInode, 0, &ino, &old);
  if (st != ZK_OK) return st;
  EXT2_ALLOC_SCOPE order(this);
  ext2_inode inode{};
  inode.i_links_count = 1;
  inode.i_mode = LINUX_S_IFREG | 0644;
  inode.i_atime = inode.i_ctime = inode.i_mtime = Now();
  rc = ext2fs_write_new_inode(fs, ino, &inode);
  if (rc == 0) rc = d.AddMissingEntry(name, ino, EXT2_FT_REG_FILE, remembered ? &room : nullptr);
  if (rc) {
    // Left with a link count, the unnamed inode would count as a lost file; left
    // marked, as a used one that nothing names.
    ext2UndoNewInode(fs, ino, old);
    DropIndex();
    return ext2MapError(rc);
  }
  NameAdded(dirIno, name, ino);
  ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::NewInode(ext2_ino_t dirIno, const ext2_inode* dirInode, u16 mode, ext2_ino_t* ino,
                                   std::vector<char>* old) {
  // Damage in the directory to be edited or in the group to allocate from refuses the
  // change before anything is written.
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return ext2MapError(rc);
  ZKSTATUS st = ext2InodeWriteFault(fs, dirIno, dirInode, true);
  if (st != ZK_OK) return st;
  bool isReserved = false;
  rc = PickInode(dirIno, mode, ino, &isReserved);
  if (rc) return ext2MapError(rc);
  // The directory's own group was looked at just now, with the same bitmaps.
  if (ext2fs_group_of_ino(fs, *ino) != ext2fs_group_of_ino(fs, dirIno)) {
    st = ext2GroupWriteFault(fs, ext2fs_group_of_ino(fs, *ino));
    if (st != ZK_OK) return st;
  }
  rc = ext2SaveInode(fs, *ino, old);
  // An inode the bitmap calls free that still has links belongs to a file: taking it
  // would join the two.
  if (rc == 0 && reinterpret_cast<const ext2_inode*>(old->data())->i_links_count) return ZK_INODE_USED_NOT_MARKED_USED;
  // Marked used on the disk before the inode and its name are written: with the next
  // free ones of its group, for the files that follow.
  if (rc == 0 && !isReserved) rc = ReserveInodes(*ino);
  if (rc == 0) TakeReservedInode(*ino);
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::InodeBlocks(ext2_ino_t ino, ext2_inode* inode, std::vector<blk64_t>* blocks) {
  // Only inodes whose block words are blocks (not fast-symlink text or device
  // numbers) have blocks to free.
  blocks->clear();
  if (!ext2fs_inode_has_valid_blocks2(fs, inode)) return ZK_OK;
  COLLECT_CONTEXT c{blocks};
  return ext2MapError(ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_READ_ONLY, nullptr, CollectBlock, &c));
}

ZKSTATUS EXT2_FILESYSTEM::FreeInode(ext2_ino_t ino, ext2_inode* inode, const std::vector<blk64_t>& blocks) {
  // Only blocks of the volume that are in use are freed.
  const blk64_t first = fs->super->s_first_data_block, count = ext2fs_blocks_count(fs->super);
  for (blk64_t b : blocks)
    if (b >= first && b < count && ext2fs_test_block_bitmap2(fs->block_map, b))
      ext2fs_block_alloc_stats2(fs, b, -1);
  inode->i_dtime = Now();
  inode->i_links_count = 0;
  errcode_t rc = ext2fs_write_inode(fs, ino, inode);
  if (rc) return ext2MapError(rc);
  if (ext2fs_test_inode_bitmap2(fs->inode_map, ino))
    ext2fs_inode_alloc_stats2(fs, ino, -1, LINUX_S_ISDIR(inode->i_mode) ? 1 : 0);
  return ZK_OK;
}

ZKSTATUS EXT2_FILESYSTEM::DeleteEntry(const char* dir, const char* name) {
  DropNames();
  std::string bytes;
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, bytes, true, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  // The name itself, not what a symbolic link of that name points at.
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  ext2_ino_t ino = 0;
  errcode_t rc = d.Lookup(name, &ino);
  if (rc == 0) rc = ext2fs_read_bitmaps(fs);
  ext2_inode inode{};
  if (rc == 0) rc = ext2fs_read_inode(fs, ino, &inode);
  if (rc) return ext2MapError(rc);
  st = ext2InodeWriteFault(fs, dirIno, &dirInode, true);
  if (st == ZK_OK) st = ext2InodeWriteFault(fs, ino, &inode, false);
  if (st != ZK_OK) return st;
  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  if (isDir) {
    EMPTY_CONTEXT e;
    rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, EmptyEntry, &e);
    if (rc) return ext2MapError(rc);
    if (!e.empty) return ZK_DIR_NOT_EMPTY;
  }
  // The block map the inode's release walks is read before the name goes: a damaged
  // one refuses the delete with nothing written.
  std::vector<blk64_t> blocks;
  if (isDir || inode.i_links_count <= 1) {
    st = InodeBlocks(ino, &inode, &blocks);
    if (st != ZK_OK) return st;
  }
  rc = d.Delete(name);
  if (rc) return ext2MapError(rc);
  if (isDir) {
    st = FreeInode(ino, &inode, blocks);
    // The parent loses the removed directory's "..".
    ext2_inode parent{};
    if (st == ZK_OK && ext2fs_read_inode(fs, dirIno, &parent) == 0 && parent.i_links_count > 1) {
      --parent.i_links_count;
      rc = ext2fs_write_inode(fs, dirIno, &parent);
      if (rc) st = ext2MapError(rc);
    }
    return st;
  }
  // One name of a file: the inode goes with its last link.
  if (inode.i_links_count > 1) {
    --inode.i_links_count;
    return ext2MapError(ext2fs_write_inode(fs, ino, &inode));
  }
  return FreeInode(ino, &inode, blocks);
}

ZKSTATUS EXT2_FILESYSTEM::CreateDirectory(const char* dir, const char* name) {
  EXT2_KEEP_NAMES keep(this);
  std::string bytes;
  ext2_ino_t dirIno = 0;
  ext2_inode dirInode{};
  ZKSTATUS st = WritableParent(dir, name, bytes, false, &dirIno, &dirInode);
  if (st != ZK_OK) return st;
  EXT2_DIRECTORY d(fs, dirIno, &dirInode);
  ext2_ino_t existing = 0;
  errcode_t rc = d.Lookup(name, &existing);
  if (rc == 0) return ZK_DIR_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);
  // The inode is chosen here to be marked used on the disk before mkdir names it.
  ext2_ino_t ino = 0;
  std::vector<char> old;
  st = NewInode(dirIno, &dirInode, LINUX_S_IFDIR | 0755, &ino, &old);
  if (st != ZK_OK) return st;
  EXT2_ALLOC_SCOPE order(this);
  // The library's own link edits the parent's blocks.
  if (room.ino == dirIno) room.ino = 0;
  rc = ext2fs_mkdir(fs, dirIno, ino, name);
  if (rc == EXT2_ET_DIR_NO_SPACE) {
    rc = ext2fs_expand_dir(fs, dirIno);
    if (rc == 0) rc = ext2fs_mkdir(fs, dirIno, ino, name);
  }
  // The library counts the inode only once its name is in: a failure leaves it free.
  if (rc) {
    ext2UndoNewInode(fs, ino, old);
    DropIndex();
  } else {
    NameAdded(dirIno, name, ino);
  }
  return ext2MapError(rc);
}

ZKSTATUS EXT2_FILESYSTEM::RenameFile(const char* oldName, const char* oldDir, const char* newName,
                                     const char* newDir) {
  DropNames();
  std::string oldBytes, newBytes;
  if ((oldName && !ext2VolumePath(oldName, oldBytes)) || (newName && !ext2VolumePath(newName, newBytes)))
    return ZK_BAD_ENTRY_NAME;
  if (oldName) oldName = oldBytes.c_str();
  if (newName) newName = newBytes.c_str();
  if (!oldName || !oldDir || !newName || !newDir) return ZK_BAD_PARAMETER;
  if (PathTooLong(oldDir, oldName) || PathTooLong(newDir, newName)) return ZK_BAD_ENTRY_NAME;
  if (!fs) return ZK_NOT_LOADED;
  if (readOnly) return ZK_WRITE_PROTECTED;
  if (!*newName || std::strchr(newName, '/') || !std::strcmp(newName, ".") ||
      !std::strcmp(newName, "..") || std::strlen(newName) > EXT2_NAME_LEN)
    return ZK_BAD_ENTRY_NAME;
  errcode_t rc = ext2fs_read_bitmaps(fs);
  if (rc) return ext2MapError(rc);
  EXT2_ALLOC_SCOPE order(this);
  ext2_ino_t oldDirIno = 0, newDirIno = 0;
  ext2_inode oldDirInode{}, newDirInode{};
  ZKSTATUS st = LookupInode(oldDir, &oldDirIno, &oldDirInode);
  if (st == ZK_OK) st = LookupInode(newDir, &newDirIno, &newDirInode);
  if (st != ZK_OK) return st;
  if (!LINUX_S_ISDIR(oldDirInode.i_mode) || !LINUX_S_ISDIR(newDirInode.i_mode))
    return ZK_PATH_NOT_FOUND;
  EXT2_DIRECTORY from(fs, oldDirIno, &oldDirInode);
  ext2_ino_t ino = 0;
  rc = from.Lookup(oldName, &ino);
  if (rc) return ext2MapError(rc);
  ext2_inode inode{};
  rc = ext2fs_read_inode(fs, ino, &inode);
  if (rc) return ext2MapError(rc);
  const u8 type = ext2FileTypeOfMode(inode.i_mode);
  st = ext2InodeWriteFault(fs, oldDirIno, &oldDirInode, true);
  if (st == ZK_OK && newDirIno != oldDirIno) st = ext2InodeWriteFault(fs, newDirIno, &newDirInode, true);
  if (st == ZK_OK) st = ext2InodeWriteFault(fs, ino, &inode, LINUX_S_ISDIR(inode.i_mode));
  if (st != ZK_OK) return st;
  // An existing new name is refused before anything changes.
  EXT2_DIRECTORY to(fs, newDirIno, &newDirInode);
  ext2_ino_t clash = 0;
  rc = to.Lookup(newName, &clash);
  if (rc == 0) return ZK_DIR_EXISTS;
  if (rc != EXT2_ET_FILE_NOT_FOUND) return ext2MapError(rc);

  if (oldDirIno == newDirIno) return ext2MapError(from.Rename(oldName, newName, ino, type));

  const bool isDir = LINUX_S_ISDIR(inode.i_mode);
  if (isDir) {
    // A directory cannot go into its own subtree: walk up from the new parent.
    ext2_ino_t up = newDirIno;
    for (u32 depth = 0; up != EXT2_ROOT_INO; ++depth) {
      if (up == ino || depth > 65536) return ZK_BAD_ENTRY_NAME;
      ext2_ino_t parent = 0;
      rc = ext2fs_lookup(fs, up, "..", 2, nullptr, &parent);
      if (rc) return ext2MapError(rc);
      if (parent == up) break;
      up = parent;
    }
  }
  rc = to.AddEntry(newName, ino, type);
  if (rc == 0) rc = from.Remove(oldName);
  if (rc) return ext2MapError(rc);
  if (isDir) {
    DOTDOT_CONTEXT c{newDirIno};
    rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, RepointDotDot, &c);
    ext2_inode p{};
    if (rc == 0 && ext2fs_read_inode(fs, oldDirIno, &p) == 0 && p.i_links_count > 1) {
      --p.i_links_count;
      rc = ext2fs_write_inode(fs, oldDirIno, &p);
    }
    if (rc == 0) rc = ext2fs_read_inode(fs, newDirIno, &p);
    if (rc == 0) {
      ++p.i_links_count;
      rc = ext2fs_write_inode(fs, newDirIno, &p);
    }
  }
  return ext2MapError(rc);
}
