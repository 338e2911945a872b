// The directory tree of a FAT volume held in memory, one block per 512-byte directory
// sector (block number = sector number in the partition), classified and counted,
// with the start-cluster list and a bitmap of directory clusters, so that volume
// rebuilds can edit directory entries without going back to the disk.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatStore.h"

class FAT_FILESYSTEM;
class FAT_SECTOR_IO;
class FILE_BASE;
class LFN_ASSEMBLER;
class FAT_BLOCKS;
class USAGE_BITMAP;
class START_CLUST_LIST;
class Progress;
struct FAT_VOLUME_INFO;

constexpr u16 DIR_FORM_16 = 4;   // 16-bit start clusters, fixed root (FAT12/16)
constexpr u16 DIR_FORM_32 = 5;   // 32-bit start clusters, root chain (FAT32)
constexpr u32 DIR_ENTRIES_PER_BLOCK = 16;

// AddBlock flag of this store: collect the start clusters of the block's
// subdirectories for the tree reader.
constexpr u32 ADD_COLLECT_SUBDIRS = 0x100;

// Per-block counts in the descriptor's derived area.
enum FAT_DIR_COUNT : u32 {
  DIRCNT_FILES = 0,
  DIRCNT_DELETED,
  DIRCNT_LONG_NAMES,
  DIRCNT_SUBDIRS,
  DIRCNT_FREE,
  DIRCNT_LABELS,
  DIRCNT_DOTS,
  DIRCNT_KINDS
};

// The record CheckBlock fills.
struct FAT_DIR_BLOCK_CHECK {
  u16 form;
  u16 length;
  u16 entries;
  u32 counts[DIRCNT_KINDS];
};

// A node of the size tree ReadDirectory can build: sectors[i] is what the node
// occupies with clusters of 2^i sectors (its own clusters, every file and
// directory below it).
struct DIR_SIZE_NODE {
  DIR_SIZE_NODE();
  ~DIR_SIZE_NODE();   // frees the name, the children and the following siblings
  DIR_SIZE_NODE(const DIR_SIZE_NODE&) = delete;
  DIR_SIZE_NODE& operator=(const DIR_SIZE_NODE&) = delete;

  u16* name;          // the long name, else the 8.3 name (UTF-16)
  u32 sectors[8];
  u8 isDir;
  DIR_SIZE_NODE* next;
  DIR_SIZE_NODE* child;
  u32 entryCount;     // directory entries the name takes (1 + long-name entries)
};

class FAT_DIR_BLOCKS : public BLOCK_STORE {
 public:
  ~FAT_DIR_BLOCKS() override;
  bool CompressBlockData(BLOCK_DESCRIPTOR* d, u32 addFlags) override;
  ZKSTATUS DeleteBlock(u32 blockNumber) override;
  ZKSTATUS ChangeBlockNumber(u32 oldNumber, u32 newNumber, bool keepClean) override;
  virtual ZKSTATUS AddEmptyBlock(u32 blockNumber);

  // The volume's geometry and its logical-I/O handle.
  FAT_DIR_BLOCKS(FAT_FILESYSTEM* fs, u32 blockLimit);
  // A volume record and a sector transport of the caller's (tools, tests).
  FAT_DIR_BLOCKS(FAT_VOLUME_INFO* volume, FAT_SECTOR_IO* io, u32 blockLimit);

  ZKSTATUS SetBlockLimit(u32 limit);

  ZKSTATUS ReadDirectory(FAT_BLOCKS* clusterMap, DIR_SIZE_NODE* sizeRoot = nullptr);
  ZKSTATUS Init(FAT_BLOCKS* clusterMap);
  ZKSTATUS ReadSubDirectoryOnDemand(u32 startCluster, Progress* progress);
  ZKSTATUS ReadSubDirectory(u32 startCluster, bool recursive, Progress* progress,
                            DIR_SIZE_NODE* sizeNode = nullptr);
  ZKSTATUS WriteDirectory(bool allBlocks, bool showProgress);
  // Every present block, ascending, 512 bytes each, into an open file of the
  // file-access interface.
  ZKSTATUS SaveDirectory(FILE_BASE* file);
  // Blocks back from such a file: one unit of saved->sectorsPerUnit blocks (1 when
  // 0) for every set bit of saved from firstUnit on, in ascending order.
  ZKSTATUS LoadDirectory(FILE_BASE* file, USAGE_BITMAP* saved, u32 firstUnit);
  // Diagnostic: saves *store to path, destroys it, makes a new store over the same
  // file system and limit and loads it back with a copy of the old presence bitmap.
  static ZKSTATUS SaveAndReload(FAT_DIR_BLOCKS** store, const char* path = "D:\\TEMP\\TEST.AVL");

  static ZKSTATUS CreateDirEntry(u8** entry, const char* name11, u8 attribute,
                                 u32 startCluster, u32 size, u32 fsKind);
  bool AddEntry(u32 block, const u8* entry);
  ZKSTATUS AddDirectoryEntry(u32 firstBlock, const u8* entry);
  ZKSTATUS AddRootEntry(const u8* entry);
  ZKSTATUS AddDirCluster(u32 cluster, const u8* buffer);
  ZKSTATUS AddDirBlock(u32 block, const u8* data, u32 cluster);
  ZKSTATUS AddEmptyBlocks(u32 first, u32 count);
  u32 CountUsedEntries(u32 firstBlock);
  u32 CountDeletedEntries(u32 firstBlock);
  u32 CountRootUsedEntries();
  u32 CountRootDeletedEntries();
  bool IsBlockEmpty(u32 block);
  bool IsDirCluster(u32 cluster);

  u8* FirstFileEntry();
  u8* NextFileEntry(bool mark);
  u8* FirstDirEntry();
  u8* NextDirEntry(bool mark);
  u8* FindFirstEntryByCluster(u32 cluster);
  u8* FindNextEntryByCluster(u32 cluster, bool mark);

  ZKSTATUS MoveDirCluster(u32 oldCluster, u32 newCluster, bool writeNow, bool updateStart,
                          bool keepClean, u32* outList);
  ZKSTATUS UpdateStartingCluster(u32 oldCluster, u32 newCluster, bool strict, bool writeNow,
                                 u32* outList);
  u32 GetMaxClusterShares();
  ZKSTATUS OffsetBlockNumbers(s32 delta);
  void SetDirectoryType(u16 form);
  void ClearOS2EAs();
  ZKSTATUS SetRootFirstBlock(u32 block);
  // After a geometry rebuild: the volume record the blocks belong to from now on.
  void AdoptVolume(FAT_VOLUME_INFO* v);
  void ChangeClusterSize(u16 newSectorsPerCluster);
  ZKSTATUS ConvertRootToFixed(u32 firstBlock, u32 sectors);
  ZKSTATUS ResetStartClustList();
  void FreeStartClustList();
  ZKSTATUS CheckBlock(u32 block, FAT_DIR_BLOCK_CHECK* out);
  // The counts against each other and the FAT, then every file and subdirectory
  // entry through the FAT check's entry check with the given cluster map: the
  // number of errors found (a cap of 0 sets no cap).
  u32 CheckStructure(USAGE_BITMAP* clusters, u32 errorCap);

  // The entry's start cluster in this store's entry form.
  u32 EntryStartCluster(const u8* entry) const;

  u8 wideClustersIn16;
  FAT_FILESYSTEM* fileSystem;
  u32 blockLimit;
  u16 entriesPerBlock;
  u16 entryForm;
  u16 sectorsPerCluster;
  u32 rootFirstBlock;
  u32 progressEstimate;
  u32 totalEntries;
  u32 totals[DIRCNT_KINDS];
  u32 filesWithLfn;
  u32 dirsWithLfn;
  u32 filesWithHandle;
  u32 dirsWithHandle;
  u32 filesWithoutClusters;
  u8 loaded;
  u8 changed;
  u8 afterLongName;
  u8 onDemand;
  u32 lastIteratedBlock;
  START_CLUST_LIST* startList;
  USAGE_BITMAP* dirClusters;
  FAT_BLOCKS* clusterMap;

 private:
  ZKSTATUS Prepare(const char* who);
  ZKSTATUS AddReadBlock(u32 block, const u8* data, bool recursive, Progress* progress,
                        u32 depth, DIR_SIZE_NODE* node, LFN_ASSEMBLER* lfn, bool rootLevel);
  ZKSTATUS ReadChain(u32 startCluster, bool recursive, Progress* progress, u32 depth,
                     DIR_SIZE_NODE* node);
  u8* EntryAt(u32 block, u32 index);
  void MarkBlockChanged(u32 block);
  u8* IterResult(ZKSTATUS rc, u32 block, u32 index);
  ZKSTATUS ReadSectors(u32 sector, void* buffer, u32 count);
  ZKSTATUS WriteSectors(u32 sector, const void* buffer, u32 count);

  FAT_VOLUME_INFO* volume;
  FAT_SECTOR_IO* io;
  FAT_SECTOR_IO* ownIo;
  USAGE_BITMAP* chainsRead;   // directory start clusters already read in this tree
  u32 pendingSubdirs[DIR_ENTRIES_PER_BLOCK];   // of the block being added, for the reader
  u32 pendingCount;
};

// The file system's directory tree, read whole when it holds none yet.
ZKSTATUS FatEnsureDirTree(FAT_FILESYSTEM* fs);
