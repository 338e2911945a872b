// Finding FAT directory entries by path and changing the tree: create, delete,
// rename or move, copy within the volume; and the two routines through which every
// directory sector of these operations passes (the in-memory directory blocks when
// the file-system object has them attached, the disk otherwise).
//
// A directory is named by its start cluster: 0 for the fixed FAT12/16 root, the
// volume's root cluster for the FAT32 root. Paths are relative to the root, with
// '\' between components; the callers' code-page kind or UTF-16.
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;
class FAT_OPEN_FILE;
class DIR_LIST;

// Where an entry lives.
struct FAT_DIR_PLACE {
  u32 directory;     // start cluster of the directory holding it
  u32 cluster;       // cluster holding its sector (0 for the fixed root)
  u32 sectorIndex;   // sector in that cluster (or in the fixed root)
  u32 entryIndex;    // entry in that sector
};

namespace fatfs {

// buffer: one sector; on success it holds the entry's sector. 0, 504, 4, 3 or a read status.
ZKSTATUS LookupPath(FAT_FILESYSTEM* fs, const char* path, u8* buffer, u32 mask,
                    FAT_DIR_PLACE* place);
ZKSTATUS wLookupPath(FAT_FILESYSTEM* fs, const u16* path, u8* buffer, u32 mask,
                     FAT_DIR_PLACE* place);
ZKSTATUS LookupName(FAT_FILESYSTEM* fs, const char* name, u8* buffer, u32 mask,
                    u32 directory, FAT_DIR_PLACE* place);
ZKSTATUS wLookupName(FAT_FILESYSTEM* fs, const u16* name, u8* buffer, u32 mask,
                     u32 directory, FAT_DIR_PLACE* place);

ZKSTATUS CreateFile(FAT_FILESYSTEM* fs, const char* path, u8 attributes);
ZKSTATUS wCreateFile(FAT_FILESYSTEM* fs, const u16* path, u8 attributes);
ZKSTATUS DeleteFile(FAT_FILESYSTEM* fs, const char* path, u32 mask);
ZKSTATUS wDeleteFile(FAT_FILESYSTEM* fs, const u16* path, u32 mask);
// Marks the entry and its long-name entries deleted; the clusters stay.
ZKSTATUS RemoveEntry(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file);
ZKSTATUS Rename(FAT_FILESYSTEM* fs, const char* oldPath, const char* newPath, u32 mask);
ZKSTATUS wRename(FAT_FILESYSTEM* fs, const u16* oldPath, const u16* newPath, u32 mask);
ZKSTATUS CopyFile(FAT_FILESYSTEM* fs, const char* source, const char* destination, u32 mask);
ZKSTATUS wCopyFile(FAT_FILESYSTEM* fs, const u16* source, const u16* destination, u32 mask);

void InsertClusterAfter(FAT_FILESYSTEM* fs, u32 a, u32 b);
// The first free cluster at or after a (else from cluster 2) linked in after a; 2008 when none.
ZKSTATUS ExtendChainAfter(FAT_FILESYSTEM* fs, u32 a, u32* added = nullptr);

ZKSTATUS ReadDirSectors(FAT_FILESYSTEM* fs, u8* buffer, u32 first, u32 count);
// The same for sectors read ahead of their use: a failed read fails, whatever the
// switch that turns failed reads into zeros says.
ZKSTATUS ReadDirSectorsAhead(FAT_FILESYSTEM* fs, u8* buffer, u32 first, u32 count);
ZKSTATUS WriteDirSectors(FAT_FILESYSTEM* fs, const u8* buffer, u32 first, u32 count);

// ---- Directory helpers these operations stand on ----

// The directory's start cluster as stored in entries ("..", parents): 0 for either root.
u32 DirectoryOf(FAT_FILESYSTEM* fs, u32 startCluster);
// Index of the place in its directory; all ones when the cluster is not in it.
u32 GetEntryIndex(FAT_FILESYSTEM* fs, u32 directory, u32 cluster, u32 sectorIndex,
                  u32 entryIndex);
ZKSTATUS ReadDirEntries(FAT_FILESYSTEM* fs, u32 directory, u32 first, u32 count, u8* dest);
ZKSTATUS WriteDirEntries(FAT_FILESYSTEM* fs, u32 directory, u32 first, u32 count,
                         const u8* entries);
// n consecutive free entries (extending a chain directory when needed).
ZKSTATUS FindContiguousFreeEntries(FAT_FILESYSTEM* fs, u32 directory, u32 count,
                                   u32* outIndex);
// The same, also giving the cluster where the run starts (0 in the fixed root);
// a grown directory takes its first new cluster from the free search at hint (a data
// cluster; else after the directory's last cluster).
ZKSTATUS FindContiguousFreeEntries(FAT_FILESYSTEM* fs, u32 directory, u32 count,
                                   u32* outCluster, u32* outIndex, u32 hint);
// Long-name entries directly before the open file's entry (checksum and ordinals checked).
u32 GetLfnEntryCount(FAT_FILESYSTEM* fs, FAT_OPEN_FILE* file);
// A short name for the long name that no entry of the directory has (dotted, OEM).
ZKSTATUS wGetBasisNameFromLFN(FAT_FILESYSTEM* fs, const u16* longName, char* shortName,
                              u32 directory, bool* lossy, bool* caseDiffers);
ZKSTATUS GetShortName(FAT_FILESYSTEM* fs, const char* path, char* out14);
ZKSTATUS SetSFNForLFN(FAT_FILESYSTEM* fs, const char* path, const char* shortName);
ZKSTATUS wSetSFNForLFN(FAT_FILESYSTEM* fs, const u16* path, const u16* shortName);
// The directory's entries with long and short names. mode bit 0: long names.
ZKSTATUS ListDirectory(FAT_FILESYSTEM* fs, DIR_LIST* list, const char* path, u32 mode);

}  // namespace fatfs
