// The ext2/ext3 volume: one open libext2fs handle reached through the engine's own
// I/O manager, which turns the library's block transfers into logical I/O on the
// partition (so a volume inside a disk image or a partition works alike).
#pragma once
#include <string>
#include <ext2fs/ext2fs.h>

#include <unordered_map>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"

class BAD_SECT_LIST;
class DIR_LIST;
class USAGE_BITMAP;

// Paths inside the volume are at most this many bytes (without the NUL and without a
// separator at either end): Linux's PATH_MAX of 4,096 with its end. No field on the
// disk holds a path; a name stays at 255 bytes.
constexpr u32 EXT2_MAX_PATH = 4095;
// Bytes of a path inside the volume (no partition prefix) as the volume counts them:
// its shown escapes decoded, without one separator at either end.
size_t ext2PathBytes(const char* path);

// Library code (0x7F2BB700 + n) or engine code to an engine code.
ZKSTATUS ext2MapError(errcode_t code);
// True when the superblock's feature words hold a feature the volume class refuses;
// *names (when given) lists them as mke2fs names them.
bool ext2RefusedFeatures(u32 compat, u32 incompat, u32 roCompat, std::string* names);
// Tells the user, once a run for each partition, which features made it refused.
void ext2NameRefusal(const PART_INFO* pi, const std::string& names);

// One extent of a remap list: blocks [first, first + count).
struct EXT2_EXTENT {
  u32 first;
  u32 count;
  EXT2_EXTENT* next;
};
// Engine-wide remapping of block transfers while a resize relocates a volume.
void ext2SetRemap(bool on, EXT2_EXTENT* from, EXT2_EXTENT* to);
u32 ext2RemapBlock(u32 block);
// Remapping is switched on with both lists.
bool ext2RemapActive();

// The I/O manager that ext2fs_open and ext2fs_initialize are given.
io_manager ext2IoManager();

// The open library file of one path.
struct EXT2_FILE_HOLDER {
  ext2_file_t file;
  // The size this handle's last write grew the file to, every byte of its last block
  // past it zero; none (~0) once anything else changed it.
  u64 grownTo = ~0ull;
  // The library's own block buffer of this handle has served a read or a write. Until
  // then it holds no block: a write GrowIntoNewBlocks put on the disk whole needs no
  // second pass through it.
  bool bufferUsed = false;
};

// One directory's blocks as a link scans them, kept between the creates of a tree while
// nothing else edits the directory (see Ext2Directory.cpp); ino 0 holds none.
struct EXT2_DIR_ROOM {
  // An entry with room after its name (or an unused one): in block, at offset, room
  // bytes a new record can take there.
  struct SLOT {
    u32 block;
    u32 offset;
    u32 room;
  };
  ext2_ino_t ino = 0;
  std::vector<blk64_t> blocks;
  std::vector<char> bytes;
  // In the order the library's scan meets them.
  std::vector<SLOT> slots;
};

// Inodes as a listing read them, for the opens of its files that follow: kept for
// one handle while the disk has seen no write and the library has written no inode
// since (see Ext2Paths.cpp). At most kCapacity, in the order read.
struct EXT2_KNOWN_INODES {
  static constexpr u32 kCapacity = 4096;
  ext2_filsys handle = nullptr;
  u64 writes = 0;
  u64 inodeWrites = 0;
  std::vector<ext2_ino_t> inos;
  std::vector<ext2_inode> inodes;
  // Open addressing over inos: an index + 1, 0 for a free slot.
  std::vector<u32> slots;
  const ext2_inode* Find(ext2_ino_t ino) const;
  // The first inode read of each number is kept.
  void Add(ext2_ino_t ino, const ext2_inode& inode);
  void Clear();
};

// Blocks or inodes reserved ahead, not handed out. Kept in falling order: the takes
// of a tree copy come in rising order, so each is the last one.
class EXT2_RESERVE {
 public:
  bool empty() const { return items.empty(); }
  // The first one a search from start meets that wraps at the end: the smallest at
  // or past start, else the smallest of all. Not empty.
  u64 FirstFrom(u64 start) const;
  // Drops one; false when it is not here.
  bool Take(u64 item);
  void Add(const std::vector<u64>& more);
  const std::vector<u64>& Items() const { return items; }
  void clear() { items.clear(); }

 private:
  std::vector<u64> items;
};

class EXT2_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit EXT2_FILESYSTEM(PART_INFO* pi);
  ~EXT2_FILESYSTEM() override;

  ZKSTATUS Init() override;
  ZKSTATUS InitIfNeeded() override;
  ZKSTATUS UnInit() override;
  ZKSTATUS AddBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS ClearBadSectors() override;
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  ZKSTATUS GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) override;
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                     PART_INFO* target) override;
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS UpdateHiddenSectors() override;
  ZKSTATUS Resize(u32 currentSects, u32 newSects, void* context1, void* context2) override;
  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32 flags) override;
  // ReadDirectory's entries (with details) as they come out of a name buffer of
  // nameRoom bytes, cut to fit, without "." and ".." and those the pattern (no case)
  // does not match; what a listing read in full and then filtered gives.
  ZKSTATUS ReadDirectoryMatching(DIR_LIST* list, const char* path, const char* pattern, u32 nameRoom);
  FILE_EXTENTS* GetFileExtents(const char* path) override;
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;
  // The reserves given back and every copy written, as the unmount would.
  ZKSTATUS SettleVolume() override;

  // superblock and blockSize 0: the library's defaults. create: make a new volume
  // over the partition instead of opening the one on it.
  ZKSTATUS Mount(u32 superblock, u32 blockSize, bool create);
  // Writes what the library holds changed (bitmaps, group descriptors, the primary
  // superblock), so that a change is on the volume when its operation reports; the
  // handle stays open.
  ZKSTATUS Flush();
  // The close of a written file inside an operation that holds the volume for many
  // files: its blocks and inodes are marked used on the disk already and its inode
  // and names written, so only the counts wait (for a full flush or the unmount),
  // with what is reserved ahead for the next files.
  ZKSTATUS SettleHeld();
  // While one or more are begun, the I/O manager may hold the last block written
  // until the next write or flush (see Ext2Io.cpp); the last end writes it.
  void BeginWriteBehind() { ++writeBehind; }
  ZKSTATUS EndWriteBehind();
  bool WriteBehind() const { return writeBehind > 0; }
  ZKSTATUS SetVolumeLabel(const char* text);
  ZKSTATUS MarkInodeTables(USAGE_BITMAP* source, USAGE_BITMAP** out);

  // File routines: paths use "/" inside the volume.
  ZKSTATUS OpenFile(const char* path, EXT2_FILE_HOLDER** out, bool write);
  ZKSTATUS LookupInode(const char* path, ext2_ino_t* ino, ext2_inode* inode);
  // The directory that is to take or lose name: name turned into its volume bytes
  // (held in bytes, name then points there), arguments and path length checked, the
  // volume mounted and writable, (with refuseDots) name neither empty nor a dot entry,
  // and dir a directory.
  ZKSTATUS WritableParent(const char* dir, const char*& name, std::string& bytes, bool refuseDots,
                          ext2_ino_t* dirIno, ext2_inode* dirInode);
  bool FileExists(const char* name, const char* dir);
  ZKSTATUS CreateFile(const char* name, const char* dir);
  ZKSTATUS GetFileTimes(EXT2_FILE_HOLDER* f, u64* creation, u64* access, u64* modification,
                        u64* fourth);
  ZKSTATUS SetFileTimes(EXT2_FILE_HOLDER* f, u64 creation, u64 access, u64 modification);
  // Removes one name of a file (the inode goes with its last link) or an empty
  // directory: name and inode together.
  ZKSTATUS DeleteEntry(const char* dir, const char* name);
  ZKSTATUS CreateDirectory(const char* dir, const char* name);
  ZKSTATUS RenameFile(const char* oldName, const char* oldDir, const char* newName,
                      const char* newDir);
  // Patches grub's stage 2 on this volume; see the source for the checks.
  ZKSTATUS UpdateGrubStage2(u32* firstSector, u32* oldNumber, u32* newNumber);

  // The volume takes no change (its journal needs recovery): every change gives 41.
  bool ReadOnly() const { return readOnly; }
  // The next mount opens the volume without write access (a check that repairs nothing).
  void SetOpenReadOnly(bool on) { openReadOnly = on; }
  ext2_filsys Handle() const { return fs; }
  // The handle was released elsewhere (a resize wrote and freed it).
  void ForgetHandle() {
    fs = nullptr;
    flags = 0;
    DropNames();
    reserved.clear();
    reservedInodes.clear();
    reserveBatch = inodeBatch = reserveTaken = 0;
  }
  // A block for the library's allocator (EXT2_ALLOC_SCOPE), marked used on the disk
  // already: the one the library's own search would give; ReleaseReserved gives back
  // the blocks and inodes not handed out (a flush does).
  errcode_t TakeReservedBlock(blk64_t goal, blk64_t* ret);
  errcode_t ReleaseReserved();
  // Blocks the allocator can still hand out (Ext2Room.cpp): free in the bitmap, or
  // reserved ahead. The root's reserve is among them: the library's allocator takes
  // no note of it.
  ZKSTATUS CountAllocatableBlocks(u64* count);
  u32 SectorsPerBlock() const { return sectorsPerBlock; }
  u32 BlockCount() const { return blockCount; }
  const char* DeviceName() const { return deviceName; }
  // The remembered directory of the last path looked up goes (a name was removed or
  // renamed, or the disk was written by something else).
  void DropNames() {
    names.valid = false;
    DropIndex();
    upper.valid = false;
    upper.ForgetIndex();
    known.Clear();
  }
  // The names of the remembered directory: one more name in dir, or any change.
  void NameAdded(ext2_ino_t dir, const char* name, ext2_ino_t ino);
  void DropIndex() {
    names.ForgetIndex();
    room.ino = 0;
  }
  // Around a change of ours that leaves every name where it was (a create, file data,
  // times, a flush): its disk writes keep the remembered directory.
  u64 NamesMark() const;
  void KeepNames(u64 mark);

 private:
  // The blocks an inode holds (its map's own blocks included), read without a write.
  ZKSTATUS InodeBlocks(ext2_ino_t ino, ext2_inode* inode, std::vector<blk64_t>* blocks);
  ZKSTATUS FreeInode(ext2_ino_t ino, ext2_inode* inode, const std::vector<blk64_t>& blocks);
  // A free inode for a new name in the directory, marked used on the disk, with the
  // bytes it held (for the undo); the directory and the inode's group checked first.
  ZKSTATUS NewInode(ext2_ino_t dirIno, const ext2_inode* dirInode, u16 mode, ext2_ino_t* ino,
                    std::vector<char>* old);
  // The inode the library's search would give for a new name in dir, the reserved
  // ones counted free; *reserved when it is one of them.
  errcode_t PickInode(ext2_ino_t dir, u16 mode, ext2_ino_t* ino, bool* isReserved);
  // Marks ino and the free inodes after it in its group (a batch) used on the disk
  // and reserves them.
  errcode_t ReserveInodes(ext2_ino_t ino);
  void TakeReservedInode(ext2_ino_t ino);
  ZKSTATUS ReadBadBlocks(ext2_badblocks_list* list);
  // A path looked up from the root with every link followed, through the remembered
  // directory when the path is that directory or one of its names.
  errcode_t ResolvePath(const char* path, ext2_ino_t* ino, ext2_inode* inode);
  // True when the remembered directory's names are known and hold no entry of name.
  bool KnownMissing(ext2_ino_t dir, const ext2_inode* dirInode, const char* name) const;
  // The directory a listing reads, its last link not followed; through a remembered
  // directory when the path is one name in it.
  errcode_t ResolveListed(const char* path, ext2_ino_t* ino);
  // The kept inodes while they hold what the disk holds, else none (and they go).
  const EXT2_KNOWN_INODES* KnownInodes();
  // Emptied for a listing to fill; none when the library's inode writes cannot be seen.
  EXT2_KNOWN_INODES* RestartKnownInodes();

  // A directory path (volume bytes) and where its lookup ended: the inode and the
  // link state a lookup continues with. Valid for this handle while the disk has seen
  // no write but ours that keeps names.
  struct NAMED_DIR {
    bool valid = false;
    std::string path;
    ext2_ino_t ino = 0;
    bool viaLink = false;
    int links = 0;
    ext2_filsys handle = nullptr;
    u64 writes = 0;
    // The directory's names once a second name was looked up in it (first entry of
    // each name), dropped with any change of the directory's names.
    u32 lookups = 0;
    bool indexed = false;
    std::unordered_map<std::string, ext2_ino_t> index;
    void ForgetIndex() {
      lookups = 0;
      indexed = false;
      index.clear();
    }
  };
  NAMED_DIR names;
  // The directory before the last name of the remembered one when that was found by a
  // walk from the root (the parent of a tree's sibling directories); kept only while
  // the disk has seen no write at all.
  NAMED_DIR upper;
  bool Fresh(const NAMED_DIR& d) const;
  // d names the directory a lookup reached (its link state), valid from now on.
  void Remember(NAMED_DIR& d, ext2_ino_t ino, bool viaLink, int links);
  EXT2_KNOWN_INODES known;
  // The remembered directory's blocks for its creates' links; dropped with its index.
  EXT2_DIR_ROOM room;

  ext2_filsys fs;
  u32 initialised;
  u32 sectorsPerBlock;
  u32 blockCount;
  u32 flags;
  bool readOnly;
  bool openReadOnly = false;
  char deviceName[12];
  // Marked used on the disk and in memory (so no search finds them), not handed out.
  EXT2_RESERVE reserved;
  EXT2_RESERVE reservedInodes;
  u32 reserveBatch = 0;
  // Blocks handed out of the reserve since it was last given back.
  u32 reserveTaken = 0;
  u32 inodeBatch = 0;
  u32 writeBehind = 0;
};

// While one lives, the blocks the library allocates on the volume are marked used on
// the disk before the library writes anything that names them. One at a time.
class EXT2_ALLOC_SCOPE {
 public:
  explicit EXT2_ALLOC_SCOPE(EXT2_FILESYSTEM* v);
  ~EXT2_ALLOC_SCOPE();
  EXT2_ALLOC_SCOPE(const EXT2_ALLOC_SCOPE&) = delete;
  EXT2_ALLOC_SCOPE& operator=(const EXT2_ALLOC_SCOPE&) = delete;

 private:
  EXT2_FILESYSTEM* volume;
  errcode_t (*previous)(ext2_filsys, blk64_t, blk64_t*) = nullptr;
};

// Around a change that moves no name: the volume's remembered directory outlives its
// writes.
class EXT2_KEEP_NAMES {
 public:
  explicit EXT2_KEEP_NAMES(EXT2_FILESYSTEM* v) : volume(v), mark(v ? v->NamesMark() : 0) {}
  ~EXT2_KEEP_NAMES() {
    if (volume) volume->KeepNames(mark);
  }
  EXT2_KEEP_NAMES(const EXT2_KEEP_NAMES&) = delete;
  EXT2_KEEP_NAMES& operator=(const EXT2_KEEP_NAMES&) = delete;

 private:
  EXT2_FILESYSTEM* volume;
  u64 mark;
};

// Bad-sector list (partition-relative) to a library bad-block list.
errcode_t ext2BadSectorsToBlockList(EXT2_FILESYSTEM* v, BAD_SECT_LIST* sectors,
                                    ext2_badblocks_list* out);
// Appends every listed block in [first, last] as its run of absolute sectors.
ZKSTATUS ext2BadBlocksToSectorList(ext2_badblocks_list list, BAD_SECT_LIST** sectors,
                                   u32 blockSize, u32 partitionFirst, u32 first, u32 last);

// The attribute word of an inode, and an attribute word applied to an inode.
void ext2ModeToAttributes(const ext2_inode* inode, u32* word);
void ext2AttributesToMode(u32 word, ext2_inode* inode);

ZKSTATUS ext2FileClose(EXT2_FILE_HOLDER* f);
ZKSTATUS ext2FileSeek(EXT2_FILE_HOLDER* f, u64 position);
u64 ext2FileGetPosition(EXT2_FILE_HOLDER* f);
ZKSTATUS ext2FileRead(EXT2_FILE_HOLDER* f, void* buffer, u32 count);
ZKSTATUS ext2FileWrite(EXT2_FILE_HOLDER* f, const void* buffer, u32 count);
u64 ext2FileGetSize(EXT2_FILE_HOLDER* f);
ZKSTATUS ext2FileSetSize(EXT2_FILE_HOLDER* f, u64 size);
ZKSTATUS ext2FileGetAttributes(EXT2_FILE_HOLDER* f, u32* word);
// Written to the disk at once.
ZKSTATUS ext2FileSetAttributes(EXT2_FILE_HOLDER* f, u32 word);

// Format and partition information (engine level only).
ZKSTATUS ext2Format(PART_INFO* pi, u32 kind, const char* label, u32 test, u32 blockSize);
s32 ext2FormatOverhead(u32 sectors, u32 sectorsPerBlock, u32 count);

#pragma pack(push, 1)
struct EXT2_PARTITION_INFO {
  u32 firstSector, lastSector;
  u32 firstCyl;
  u16 firstHead, firstSect;
  u32 lastCyl;
  u16 lastHead, lastSect;
  u32 partitionSectors;
  u32 diskCylinders;
  u16 diskHeads, diskSectorsPerTrack;
  u32 usedSectors, freeSectors, badSectors;
  u32 partitionSectors2;
  u32 revision, minorRevision;
  u32 bytesPerSector;
  u32 sectorsPerBlock;
  u32 inodeCount, blockCount, reservedBlocks, freeBlocks, freeInodes, firstDataBlock,
      logBlockSize;
  u32 blocksPerGroup, inodesPerGroup;
  u32 mountTime, writeTime;
  u16 mountCount, maxMountCount, state, errors;
  u32 lastCheck, checkInterval;
};
#pragma pack(pop)
ZKSTATUS ext2GetPartitionInfo(PART_INFO* pi, EXT2_PARTITION_INFO* out);
