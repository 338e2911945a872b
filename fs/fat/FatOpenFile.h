// One open file or directory of a FAT volume: a copy of its directory entry, the
// place of that entry, a byte position with the cluster that holds it, and the
// sector runs of its chain. The FAT_FILESYSTEM operations on such a record live in
// namespace fatfs (read, write, seek, size changes, the OS/2 EA file).
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;

constexpr u32 FAT_CHAIN_END = 0xFFFFFFF7;         // values from here on end a chain
constexpr u32 FAT_END_MARK = 0xFFFFFFF8;

// One run of consecutive sectors of a chain.
struct FAT_RUN_NODE {
  FAT_RUN_NODE* next;
  FAT_RUN_NODE* previous;
  u32 firstSector;
  u32 sectors;
};

// Frees a whole run list (from its head).
void FreeRunList(FAT_RUN_NODE* head);

class FAT_OPEN_FILE {
 public:
  explicit FAT_OPEN_FILE(FAT_FILESYSTEM* fs);
  ~FAT_OPEN_FILE();
  FAT_OPEN_FILE(const FAT_OPEN_FILE&) = delete;
  FAT_OPEN_FILE& operator=(const FAT_OPEN_FILE&) = delete;

  void SetEntry(const u8* entry32, u32 directory, u32 entryCluster, s32 sectorIndex,
                s32 entryIndex, u32 deferred);
  ZKSTATUS WriteEntry();
  ZKSTATUS SetAttributes(u8 attributes);
  ZKSTATUS SetWriteDate(u16 fatDate);
  ZKSTATUS SetWriteTime(u16 fatTime);
  // Windows file times; the fourth is always 0.
  ZKSTATUS GetDateTime(u64* creation, u64* lastAccess, u64* lastWrite, u64* fourth);
  // A time whose two halves are both 0xFFFFFFFF leaves that stamp as it is.
  ZKSTATUS SetDateTime(u64 creation, u64 lastAccess, u64 lastWrite);
  // In the entry copy only: both words on FAT32, the low word on FAT12/16.
  void SetStartCluster(u32 cluster);
  ZKSTATUS Flush();

  u32 StartCluster() const;
  u32 FileSize() const;
  u8 Attributes() const { return entry[11]; }
  bool IsDirectoryOrLabel() const { return (entry[11] & 0x18) != 0; }
  // Sector of the partition that holds the entry.
  u32 EntrySector() const;
  // The run list's last node.
  FAT_RUN_NODE* LastRun() const;

  FAT_FILESYSTEM* fileSystem;
  u8 entry[32];
  u32 currentCluster;
  u32 ulFileClustIdx;
  u32 position;
  FAT_RUN_NODE* runList;
  u32 directory;
  u32 entryCluster;
  s32 sectorIndex;
  s32 entryIndex;
  u32 deferred;
  u32 needsFlush;
};

namespace fatfs {

// path in the callers' code-page kind / UTF-16. *out: a new record the caller deletes.
ZKSTATUS OpenFile(FAT_FILESYSTEM* fs, const char* path, FAT_OPEN_FILE** out, u32 mask);
ZKSTATUS wOpenFile(FAT_FILESYSTEM* fs, const u16* path, FAT_OPEN_FILE** out, u32 mask);
// capacity: what the buffer holds (0: count); bytes past count may be written up to
// it, so that a last part sector is read with the rest.
ZKSTATUS Read(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, void* buffer, u32 count,
              u32 capacity = 0);
ZKSTATUS Write(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, const void* data, u32 count);
ZKSTATUS Seek(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, u32 position);
ZKSTATUS SetFileSize(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, u32 size);
ZKSTATUS WriteByClusters(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file, const void* data, u32 count);

// The sector runs of the chain from start; none for a broken, cyclic or empty chain.
FAT_RUN_NODE* BuildRunList(FAT_FILESYSTEM* fs, u32 start);

ZKSTATUS LoadEaIndex(FAT_FILESYSTEM* fs);
ZKSTATUS EaHandleToCluster(FAT_FILESYSTEM* fs, u32 handle, u32* cluster);
ZKSTATUS ReadEa(FAT_FILESYSTEM* fs, u32 handle, u8* buffer, u32 bufferBytes);
// Deletes the EA record and handle table that LoadEaIndex left with the file system.
void CloseEaFile(FAT_FILESYSTEM* fs);

}  // namespace fatfs
