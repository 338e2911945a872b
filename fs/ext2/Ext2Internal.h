// Pieces shared by the ext2 sources only.
#pragma once
#include <ext2fs/ext2fs.h>

#include <string>
#include <vector>

#include "engine/core/ZkTypes.h"

class EXT2_FILESYSTEM;
struct EXT2_DIR_ROOM;

// The I/O manager's current volume: the one that the next channel opens on.
void ext2SetCurrentVolume(EXT2_FILESYSTEM* v);
void ext2ForgetVolume(EXT2_FILESYSTEM* v);

// A name's bytes on the volume as the engine shows them: UTF-8 as it is, else with
// the bytes escaped ("%E9"); see Ext2Names.cpp.
std::string ext2ShowName(const char* raw, size_t n);
// The volume's bytes of a shown name or path (its names apart by '/' or '\');
// false when a name in it is no shown form, so that it would not list as given.
bool ext2VolumePath(const char* shown, std::string& raw);
// Sets the bits of blocks (or inodes) in their groups' bitmaps on the disk, read and
// written back, before the structures that name them are written.
errcode_t ext2MarkUsedOnDisk(ext2_filsys fs, bool inodes, std::vector<u64> items);

// The check-disk code of damage that a change would write through, found before its
// first write (bitmaps in memory); ZK_OK when none. The group: its structures where
// they belong and marked used. The inode (a directory edited, a file changed): in use
// and marked, with its blocks (when asked) on the volume and marked.
ZKSTATUS ext2GroupWriteFault(ext2_filsys fs, dgrp_t group);
ZKSTATUS ext2InodeWriteFault(ext2_filsys fs, ext2_ino_t ino, const ext2_inode* inode, bool blocks);
// A new inode's bytes before a create writes them; the undo of a create that failed
// puts them back and clears the inode's bit that ext2MarkUsedOnDisk set.
errcode_t ext2SaveInode(ext2_filsys fs, ext2_ino_t ino, std::vector<char>* bytes);
void ext2UndoNewInode(ext2_filsys fs, ext2_ino_t ino, std::vector<char>& saved);

// While one lives (on), the blocks read (Writes false) or written (true) are file
// data that nothing reads again: the channel's cache keeps no copy of them, nor does
// the disk's sector cache; a copy either holds already is kept what the disk holds.
// Reads: only those that map no block through a block of the volume (an indirect or
// extent block is worth keeping).
template <bool Writes>
class EXT2_DATA_SCOPE {
 public:
  explicit EXT2_DATA_SCOPE(bool on);
  ~EXT2_DATA_SCOPE();
  EXT2_DATA_SCOPE(const EXT2_DATA_SCOPE&) = delete;
  EXT2_DATA_SCOPE& operator=(const EXT2_DATA_SCOPE&) = delete;

 private:
  bool previous;
};
using EXT2_DATA_READ_SCOPE = EXT2_DATA_SCOPE<false>;
using EXT2_DATA_WRITE_SCOPE = EXT2_DATA_SCOPE<true>;

// Where the next single-block write of the channel goes among the blocks it holds
// while the volume writes behind (Ext2Io.cpp). IN_TURN: after them all, as every write.
// UNNAMED: a block handed out for this file that nothing on the disk names yet; it
// goes ahead of them. AFTER_HELD: a directory block with a new name, held after its
// inode's block when that block is the one held, so the inode reaches the disk first.
enum class EXT2_WRITE_ORDER { IN_TURN, UNNAMED, AFTER_HELD };
class EXT2_WRITE_ORDER_SCOPE {
 public:
  // after: the inode-table block of the inode that AFTER_HELD's name gives.
  explicit EXT2_WRITE_ORDER_SCOPE(EXT2_WRITE_ORDER order, blk64_t after = 0);
  ~EXT2_WRITE_ORDER_SCOPE();
  EXT2_WRITE_ORDER_SCOPE(const EXT2_WRITE_ORDER_SCOPE&) = delete;
  EXT2_WRITE_ORDER_SCOPE& operator=(const EXT2_WRITE_ORDER_SCOPE&) = delete;
};
// The block of the inode table that holds ino.
blk64_t ext2InodeBlock(ext2_filsys fs, ext2_ino_t ino);
// True while the library takes its blocks from EXT2_ALLOC_SCOPE's reserve: each block
// it hands out is marked used on the disk and named by nothing there.
bool ext2AllocatesFromReserve(ext2_filsys fs);

// The directory's blocks read into room (room->ino set), when its links are ones that
// ext2LinkInRoom makes as the library would; else room->ino stays 0 and the library
// links.
void ext2LoadRoom(ext2_filsys fs, ext2_ino_t dir, EXT2_DIR_ROOM* room);
// ext2fs_link of a name into the directory held in room: the same record taken, the
// same bytes and the same block written, without a scan of the directory. Any error
// drops room; EXT2_ET_DIR_NO_SPACE leaves the directory as it was, for the library.
errcode_t ext2LinkInRoom(ext2_filsys fs, EXT2_DIR_ROOM* room, const char* name, ext2_ino_t ino, int flags);

// The file type of a directory entry for an inode's mode.
u8 ext2FileTypeOfMode(u16 mode);

// Every block of one directory in memory, to find, rename, delete and add names.
// The library's bitmap write at a flush (fs->write_bitmaps), the same bytes in the
// same order without its bit-by-bit padding of the last group.
errcode_t ext2WriteBitmaps(ext2_filsys fs);

class EXT2_DIRECTORY {
 public:
  EXT2_DIRECTORY(ext2_filsys fs, ext2_ino_t ino, const ext2_inode* inode);
  virtual ~EXT2_DIRECTORY();
  EXT2_DIRECTORY(const EXT2_DIRECTORY&) = delete;
  EXT2_DIRECTORY& operator=(const EXT2_DIRECTORY&) = delete;

  errcode_t Load();
  errcode_t Store();
  // The inode of a name (exact, case-sensitive); EXT2_ET_FILE_NOT_FOUND when none.
  errcode_t Lookup(const char* name, ext2_ino_t* ino);
  // The entry leaves the directory: its record joins the one before it in its
  // block, or, first in its block, it keeps its place with inode 0. Remove also
  // clears the name bytes.
  errcode_t Delete(const char* name);
  errcode_t Remove(const char* name);
  // In place when the new name fits in the old one's bytes, else a new entry first.
  errcode_t Rename(const char* oldName, const char* newName, ext2_ino_t ino, u8 fileType);
  // EXT2_ET_DIR_EXISTS when the name is there already.
  errcode_t AddEntry(const char* name, ext2_ino_t ino, u8 fileType);
  // AddEntry for a name that Lookup on this object has just not found, with nothing
  // edited in the directory since: no second load and search.
  // room (when given): the directory's blocks kept for its next links, loaded here
  // when it holds another directory.
  errcode_t AddMissingEntry(const char* name, ext2_ino_t ino, u8 fileType, EXT2_DIR_ROOM* room = nullptr);

 private:
  // The entry of a name in the buffer, or none; a broken record gives corrupt.
  ext2_dir_entry* Find(const char* name, errcode_t* corrupt, ext2_dir_entry** before = nullptr);
  errcode_t Link(const char* name, ext2_ino_t ino, u8 fileType, EXT2_DIR_ROOM* room = nullptr);
  errcode_t Unlink(const char* name, bool clearName);

  ext2_filsys fs;
  u64 blocks;
  char* buffer;
  ext2_ino_t ino;
  ext2_inode inode;
};
