// The check-disk walk of FAT12/16 volumes: boot-sector geometry and the whole FAT as
// a flat 16-bit image (FatFlatImage.h), directory sectors read straight through a
// logical-I/O handle. It compares the FAT copies, validates every FAT entry, walks
// the directory tree checking chains, sizes and OS/2 extended-attribute handles,
// and finds lost clusters; or it hands every entry to a caller's callback and
// writes back the directories the callback changed. Nothing else is written.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatFlatImage.h"

struct PART_INFO;

// Flags of zkFatCheckDisk.
constexpr u32 CHKDSK_LOG_PATHS = 0x0001;       // "Path: %s" for every directory walked
constexpr u32 CHKDSK_STOP_FIRST = 0x0002;      // stop at the first error
constexpr u32 CHKDSK_LOG_ENTRIES = 0x0004;     // every file and directory entry logged
constexpr u32 CHKDSK_KEEP_IMAGE = 0x0100;      // on success the image and bitmap stay in the record
constexpr u32 CHKDSK_CALLBACK = 0x0200;        // entries go to the callback
constexpr u32 CHKDSK_QUIET = 0x0400;           // no texts, comparison, validation or lost-cluster search
constexpr u32 CHKDSK_USE_IMAGE = 0x0800;       // the record's image instead of the disk's; stays the caller's
constexpr u32 CHKDSK_EAS = 0x4000;             // OS/2 extended attributes checked too
constexpr u32 CHKDSK_CALLBACK_MODE2 = 0x10000; // with CHKDSK_CALLBACK: directories may be written back

// Bounds of the walk: the root and 33 levels below it, a path of 600 bytes and
// 65,536 entries to a directory. A directory past them is not entered (500).
constexpr u32 CHKDSK_MAX_LEVELS = 33;
constexpr u32 CHKDSK_PATH_BYTES = 600;
constexpr u32 CHKDSK_MAX_DIR_ENTRIES = 65536;
constexpr u32 CHKDSK_EA_HANDLES = 30720;
constexpr u32 CHKDSK_ERROR_SLOTS = 30;

struct CHKDSK_RESULTS {
  u32 dirSectorsRead;
  u32 dirClusters;
  u32 fileBytes;
  u32 fileSectors;       // each file's size taken up to whole sectors
  u32 fileClusters;
  u32 volumeClusters;    // highest cluster - 1
  u32 badClusters;
  u32 usedClusters;
  u32 dirs;
  u32 hiddenDirs;
  u32 dirsWithEa;
  u32 files;             // files that are not hidden
  u32 filesWithEa;
  u32 longNamed;         // entries a valid long name belongs to
  u32 longNameEntries;
  u32 eaFileSize;
  u32 hiddenFiles;
  u32 bytesPerSector;
  u32 clusterBytes;
  u32 sectorsPerCluster;
  u32 progressCountdown5;
  u32 progressCountdown450;
};

// The callback: the walk's logical handle, the image, the entry's full path, the
// 32-byte entry in the buffered directory sector (it may be changed) and the
// directory's changed flag (set in mode 2, the directory is written back). A
// non-zero status ends the walk with it.
using CHKDSK_CALLBACK_FN = ZKSTATUS (*)(u32 handle, FLAT_FAT_IMAGE* image, const char* path, u8* entry,
                                        u32* changed);

// The walk of the partition's FAT12/16 volume (see the flags above). 0 when it ran
// to its end: its findings are in the error list below, and results holds the
// counts. A stopped check returns the finding that stopped it.
ZKSTATUS zkFatCheckDisk(PART_INFO* pi, FLAT_FAT_IMAGE* image, CHKDSK_RESULTS* results, u32 flags,
                        CHKDSK_CALLBACK_FN callback);

// The findings of the program's walks: the first 30 codes and how many were
// recorded in all.
struct CHKDSK_ERROR_LIST {
  u32 codes[CHKDSK_ERROR_SLOTS];
  u32 count;
};
const CHKDSK_ERROR_LIST* zkFatCheckDiskErrors();
// Empties the list (a new run of the program starts with it empty).
void zkFatCheckDiskClearErrors();

// Logs "\nError #%lu (%lu sects)\n" when status is not 0.
void zkFatCheckDiskLogError(ZKSTATUS status, u32 sectors);
