// The file-system object of a FAT12, FAT16 or FAT32 partition: boot sector, FAT in
// memory and its write-back with the in-progress marks, serial numbers, labels and
// geometry. All sectors are relative to the partition start and go through the
// object's logical-I/O handle.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"
#include "fs/fat/FatGeometry.h"

struct PART_INFO;
class DIR_LIST;
class FAT_DIR_BLOCKS;
class FAT_LIMITS;
class FAT_OPEN_FILE;
class FILE_EXTENTS;
class USAGE_BITMAP;
class BAD_SECT_LIST;
class FAT_FILESYSTEM;
namespace fatfs {
class FAT_NAME_INDEX;
struct FAT_READ_AHEAD;
// Forgets the data read ahead (and frees it).
void DropReadAhead(FAT_FILESYSTEM* fs);
}

// Usage-map flags.
constexpr u32 FAT_MAP_SYSTEM = 0x01;        // system area and directory sectors
constexpr u32 FAT_MAP_DATA = 0x02;          // file data
constexpr u32 FAT_MAP_PAGING_SHORT = 0x10;  // paging files count as 4,096 bytes

constexpr u32 FAT_LABEL_CHARS = 11;
constexpr u8 FAT_ATTR_VOLUME = 0x08;

// The record GetStatistics fills.
struct FAT_STATISTICS {
  u64 fileBytes;
  u64 dirBytes;
  u64 slackBytes;
  u64 usedBytes;
  u64 freeBytes;
  u64 badBytes;
  u64 allBytes;
  u32 usedClusters;
  u32 freeClusters;
  u32 badClusters;
  u32 clusterCount;
  u32 files;
  u32 hiddenFiles;
  u32 dirs;
  u32 hiddenDirs;
  u32 eaFileSize;
  u32 tree[5];   // the third one already x 32
};

// Counters the check fills.
struct FAT_FS_COUNTERS {
  u32 fileClusters;
  u32 dirClusters;
  u64 slackBytes;
  u32 files;
  u32 hiddenFiles;
  u32 dirs;
  u32 hiddenDirs;
  u32 eaFileSize;
  u32 tree[5];
  u32 expectedChains;
  u32 reachedChains;
};

// Where FAT_FILESYSTEM's methods are:
//   FatFs.cpp             life cycle, boot sector, geometry, FAT reads and writes and
//                         its copies, serial number, hidden sectors, write refusal
//   FatFsLabel.cpp        volume label (the root's label entry)
//   FatClusterIo.cpp      cluster and directory-entry I/O, file extents, cluster maps
//   FatNamespaceList.cpp  directory listing (ReadDirectory, GetDirList)
//   FatUsageMap.cpp       usage bitmaps, the EA data file, paging files
//   FatBadClusters.cpp    bad sectors and clusters, evacuation, move maps
//   FatBootCode.cpp       boot code and the boot-sector backup file
//   FatAlign.cpp          data-alignment test and cluster alignment
//   FatShift.cpp          the data-area shift onto the grid (AlignFatDataArea)
//   FatMigrate.cpp        cluster migration for a geometry change
//   FatRootConvert.cpp    root-directory conversions
//   FatEaConvert.cpp      the EA file around a cluster-size change
//   FatClusterSize.cpp    cluster-size change (ResizeFatVolume)
//   FatResize.cpp         resize; FatLimits.cpp: geometry limits; FatFormat.cpp: format
// Namespace operations and open files over this object: FatNamespace.cpp and
// FatOpenFile.cpp (free functions, FatNamespace.h and FatOpenFile.h).
class FAT_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit FAT_FILESYSTEM(PART_INFO* pi);
  ~FAT_FILESYSTEM() override;

  ZKSTATUS Init() override;
  ZKSTATUS InitIfNeeded() override;
  ZKSTATUS UnInit() override;
  ZKSTATUS UpdateHiddenSectors() override;
  u32 GetSerialNumber() override;
  ZKSTATUS SetSerialNumber(u32 serial) override;
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;
  ZKSTATUS SetGeometry(u32 heads, u32 sectorsPerTrack) override;
  // flags: the listing mode of the full forms below.
  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, u32 flags) override;
  ZKSTATUS GetDirList(DIR_LIST* list, const char* path, u32 flags) override;
  // A copy of the file's sector runs; none when it cannot be opened or its chain is broken.
  FILE_EXTENTS* GetFileExtents(const char* path) override;

  // bootSector: a 512-byte copy to parse instead of reading sector 0.
  ZKSTATUS InitBoot(const u8* bootSector = nullptr);
  // Takes ownership of info.
  ZKSTATUS SetVolumeInfo(FAT_VOLUME_INFO* info);
  ZKSTATUS ReadFat();
  // copy 0 = every copy, else only copy number `copy`.
  ZKSTATUS WriteFat(u32 copy);
  ZKSTATUS FlushFat();
  // boot: 512 bytes (FAT32: the first of three); info null = the object's.
  ZKSTATUS FillBootSector(u8* boot, FAT_VOLUME_INFO* info = nullptr);
  ZKSTATUS WriteBootSector(bool freshCode);
  // A new, empty volume over the whole partition, which the caller has locked (53
  // otherwise, before any write): default cluster size, surfaceTest 1 read-tests
  // the partition first, kind 15 makes FAT32, anything else FAT12/16; label in the
  // DOS code page, null or empty for none. Un-initialised after a failure.
  ZKSTATUS Format(const char* label, u32 surfaceTest, u32 kind);
  // label in the DOS code page; null or empty removes it.
  ZKSTATUS SetVolumeLabel(const char* label);
  bool IsDataStartAligned(u32 unit) const;
  // Nothing when the data area already starts on a multiple of unit sectors; else
  // the areas shift up onto it (AlignFatDataArea).
  ZKSTATUS AlignDataStart(u32 unit);
  // The shift itself (FatShift.h): the areas move up by shift + step sectors.
  ZKSTATUS AlignFatDataArea(u32 shift, u32 clusterSize);
  void GetStatistics(FAT_STATISTICS* rec) const;
  // Measures what the contents need at every cluster size and fills the limits
  // object (FatLimits.h). walk: from the files' sizes, else from the FAT's chains.
  ZKSTATUS GetGeometryLimits(FAT_LIMITS* limits, bool walk, bool cap, bool round);

  // 0 when the volume may be written; else the status every write gives (2013: the
  // boot sector's geometry or a FAT copy's start does not fit, see FatGeometryFault,
  // or a FAT32 root cluster the FAT counts free;
  // 2001: mirrored FAT copies differ, so the FAT that would be written over the
  // others may be the damaged one). The geometry is checked when the boot sector is
  // read, the copies at the first call; reading stays allowed.
  ZKSTATUS WriteRefusal();
  // The 2013 refusal came from directories not where the boot sector puts them
  // (damaged "." or ".." entries look the same), not from the boot sector's fields.
  bool RefusedForDirectories() const { return writeFault != ZK_OK && dirsMisplaced; }

  ZKSTATUS SetFlexType();
  ZKSTATUS RestoreFatType();
  // The type byte (and kind) RestoreFatType would write for the present volume.
  ZKSTATUS ProperFatType(u8* type, u8* kind);
  u32 DirEntriesPerCluster() const;

  // Clears the "no EA file" flag and writes the FAT changes held while it was set.
  // Every engine entry that ran CheckEaDataFile ends through this (FAT_NO_EA_SCOPE).
  ZKSTATUS EndNoEaFile();

  // The label of the root directory's volume entry (11 bytes, not terminated);
  // false when there is none. Bounded walk: 2004 on a cyclic or broken root chain.
  ZKSTATUS FindRootLabel(char* name11, bool* found);

  // ---- Directory-entry and cluster I/O ----
  // One whole cluster through the directory sector reader / writer (the directory
  // tree in memory when one is attached); 48 for a cluster below 2 or above MaxCluster.
  ZKSTATUS ReadCluster(u32 cluster, u8* buffer);
  ZKSTATUS WriteCluster(u32 cluster, const u8* buffer);
  // The same straight through the logical-I/O handle.
  ZKSTATUS ReadClusterRaw(u32 cluster, u8* buffer);
  ZKSTATUS WriteClusterRaw(u32 cluster, const u8* buffer);
  u32 GetOpenFileFirstSector(const FAT_OPEN_FILE* file);
  // count free entries found (the directory grown when needed) and written there.
  ZKSTATUS FindAndWriteDirEntries(u32 directory, u32 count, const u8* entries, u32* outIndex);
  // Entries the directory holds; all ones for a broken chain.
  u32 GetDirectoryCapacity(u32 directory);
  // Root entries up to the end mark; all: deleted ones counted too.
  ZKSTATUS CountRootEntries(u32* count, bool all);
  // Cluster maps hold one bit per cluster number.
  ZKSTATUS MarkChainInMap(const u8* entry, USAGE_BITMAP* map);
  // Every cluster of the directory and of the directories below it.
  ZKSTATUS MarkDirectoryTree(u32 directory, USAGE_BITMAP* map);
  ZKSTATUS MarkEntryClusters(const u8* entry, USAGE_BITMAP* map);
  // Clusters 2 .. clusterCount + 1 of source into destination.
  void OrClusterMap(USAGE_BITMAP* source, USAGE_BITMAP* destination);
  // Sectors a volume needs for dataSectors of data.
  u64 Fat16VolumeSectors(u32 sectorsPerClusterValue, u32 dataSectors) const;
  u64 Fat32VolumeSectors(u32 sectorsPerClusterValue, u32 dataSectors) const;

  // ---- Bad clusters, usage maps and evacuation ----
  // Sectors of the volume's tail (after the last cluster) belong to no cluster:
  // the bad-sector operations pass them over.
  // Partition-relative sectors; the clusters are marked in memory.
  ZKSTATUS AddBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS ClearBadSectors() override;
  // Absolute sectors; every FAT copy is written.
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;
  // Partition-relative sectors of every bad cluster.
  ZKSTATUS GetBadSectors(BAD_SECT_LIST* list) override;
  // Read-tests the bad clusters; sectors that fail are added (partition-relative).
  ZKSTATUS TestBadClusters(BAD_SECT_LIST* list);
  // One bit per sector of the volume. flags: FAT_MAP_SYSTEM, FAT_MAP_DATA,
  // FAT_MAP_PAGING_SHORT. The map stays the object's.
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  // The first map (system area and directories, the object's) and the second (file
  // data, the caller's).
  ZKSTATUS GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) override;
  // The map as if the volume were placed at target, with the listed (absolute) bad
  // sectors there marked bad, their data moved out first.
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                     PART_INFO* target) override;
  bool IsSectorRangeInUse(u32 sector, u32 count);
  // The move map sends every used cluster of first..last to a free one outside.
  ZKSTATUS MapClustersOutOfRange(u32 first, u32 last);
  ZKSTATUS ExecuteMoveMap();
  // The root's entries in use packed to its front, in order (2026 on the wrong FAT
  // type); write: the tree's changed blocks go to the disk.
  ZKSTATUS CompactFixedRoot(bool write);
  ZKSTATUS CompactDynRoot(bool write);
  // FAT12/16: the fixed root's entries go to a new cluster chain (its first cluster
  // in firstCluster) and the fixed root holds only the "DYN_ROOT" entry naming it;
  // and back.
  ZKSTATUS ConvertStaticRootToDynRoot(u32* firstCluster);
  ZKSTATUS ConvertDynRootToStatic();
  // A root chain starting at firstCluster becomes an ordinary subdirectory: "."
  // and ".." in front, its label entry deleted, its subdirectories' ".." naming it.
  ZKSTATUS ConvertDynRootToSubDir(u32 firstCluster);
  ZKSTATUS EvacuateClusters(u32 first, u32 last);
  // The FAT, the directory tree's start clusters, the fixed root and the boot
  // sector rebuilt for newInfo (owned from here on) around data that already lies
  // where its cluster grid expects it. bad: sectors found bad in the space a grow
  // adds (partition-relative), or none. Any refusal comes before the first write
  // and leaves the old record; after the new record is taken, the remaining steps
  // are still tried and the first failure is returned.
  ZKSTATUS MigrateGeometry(FAT_VOLUME_INFO* newInfo, BAD_SECT_LIST* bad);
  // n new clusters per old one (shrinking), m old ones per new one (growing); 0 otherwise.
  ZKSTATUS MigrateDirs(FAT_VOLUME_INFO* newInfo, u32 n, u32 m);
  ZKSTATUS MigrateChain(FAT_VOLUME_INFO* newInfo, u32 n, u32 m, u32 oldStart, u32 newStart,
                        bool directory, const u8* entry);
  // The new cluster holding the first sector of old cluster c; 0 when there is none.
  u32 MapCluster(const FAT_VOLUME_INFO* newInfo, u32 cluster) const;
  // count: clusters that truncation would free, nothing changed; none truncates
  // every paging file above 4,096 bytes to its first 4,096 bytes.
  ZKSTATUS TruncatePagingFiles(u32* count = nullptr);
  // movedFrom, movedTo: FILE_EXTENTS of partition sectors, the first copied by the
  // caller to the second. The FAT and the directories follow the copies; then
  // the volume is rebuilt at newSectors.
  ZKSTATUS Resize(u32 ignored, u32 newSectors, void* movedFrom, void* movedTo) override;
  // The volume changed in place to what the limits object chose: size, cluster
  // size, FAT type and root entries. testNewSectors: added sectors are read-tested.
  ZKSTATUS ResizeFatVolume(FAT_LIMITS* limits, bool testNewSectors);
  // The same at newSectors with the cluster size and FAT type kept; 2026 when the
  // volume's limits do not allow that size.
  ZKSTATUS ResizeFatVolumeTo(u32 newSectors);
  ZKSTATUS CheckEaDataFile();
  ZKSTATUS ClearEaHandles();
  ZKSTATUS HasCompressedVolumeFile(u32* found);

  // ---- Alignment for larger clusters ----
  // Groups of R = newSpc / spc old clusters, phase k: group g is old clusters
  // R*g + k + 2 .. R*g + k + R + 1 and becomes one new cluster.
  u32 GetBestAlignmentOffset(u32 newSpc);
  // firstDataSector: the new layout's first data sector; follow (or none): a
  // cluster, replaced by its new number when it moves.
  ZKSTATUS AlignClusters(u32 newSpc, u32 k, u32 firstDataSector, u32 newSectors, u32* follow);
  // firstAllowed: the lowest old cluster that may keep data; last: the last usable
  // old cluster (L).
  ZKSTATUS BuildAlignmentMap(u32 newSpc, u32 k, u32 firstAllowed, u32 last);
  bool IsDataAligned(u32 newSpc, u32 k, u32 firstAllowed, u32 last);
  // Clusters before this one in its chain (0 for a head).
  u32 GetClusterChainPosition(u32 cluster);
  // The extended-attribute file around a cluster-size change: before it (old
  // geometry) padded to whole new clusters with its offsets rescaled; after it
  // (new geometry) clusters its attributes no longer need given back.
  // checkOnly: every refusal is found and nothing is written.
  ZKSTATUS ConvertEaFileBefore(const char* name, u32 newSpc, bool checkOnly = false);
  ZKSTATUS ConvertEaFileAfter(const char* name);

  // ---- Boot code and the boot-sector backup file ----
  // Loader types: 1 starts "IO      SYS", 3 starts "NTLDR      ".
  // buffer: one sector (FAT32: three) of the built-in image for the volume's FAT kind.
  ZKSTATUS GetBootCode(u8* buffer, u32 loaderType);
  // sector: one sector to look at; none reads sector 0. 3, 1 or 0.
  u32 DetectBootLoader(const u8* sector = nullptr);
  bool HasNtldrBootCode(const u8* sector = nullptr);
  bool HasIoSysBootCode(const u8* sector = nullptr);
  bool HasKnownBootCode(const u8* sector = nullptr);
  // image: one sector (FAT32: three) used for either FAT kind; none takes the
  // built-in image of the loader type. The volume's FSInfo counts stay.
  ZKSTATUS InstallBootCode(u32 loaderType, const u8* image = nullptr);
  ZKSTATUS WriteBootCode(bool nt);
  // boot: sectors sectors (0: one, three on FAT32). A boot sector naming neither
  // loader stays as it is.
  ZKSTATUS ReplaceBootCode(u8* boot, bool useBackup, u32 sectors = 0);
  ZKSTATUS RefreshBootCode();
  ZKSTATUS WriteBootSectFile(const u8* sector);
  ZKSTATUS BackupBootSector();
  ZKSTATUS ReadBootSectFile(u8* buffer);
  ZKSTATUS RestoreBootSectorFromFile();
  ZKSTATUS UpdateSavedBootSectors();
  ZKSTATUS UpdateSavedBootCode();

  // The listings. path "\" is the root; an empty path with dirFile lists that open
  // directory. outFile (may be none) receives the directory opened here, which the
  // caller then deletes. mode bit 0 collects long names; mode 1 lists under them.
  ZKSTATUS ReadDirectory(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                         FAT_OPEN_FILE** outFile, u32 mode);
  // The same with the 8.3 text of every entry as its short name.
  ZKSTATUS GetDirList(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                      FAT_OPEN_FILE** outFile, u32 mode);

  FAT_VOLUME_INFO* volumeInfo;
  FAT_DIR_BLOCKS* dirTree;       // owned; built on demand by the directory-tree code
  u32 initialised;
  u32 noEaFile;
  FAT_OPEN_FILE* eaFile;         // opened by the EA-file code; none here
  u8 eaHeader[512];
  u8* eaHandleTable;
  u8* clusterBuffer;
  u32 clusterBytes;
  u32 sectorsPerCluster;
  FAT_FS_COUNTERS stats;
  u32 marksArmed;
  u32 type3CSet;
  fatfs::FAT_NAME_INDEX* nameIndex = nullptr;   // owned; the lookups' directory names
  fatfs::FAT_READ_AHEAD* readAhead = nullptr;   // owned; file data read ahead (FatOpenFile.cpp)
  ZKSTATUS writeFault;
  // FAT32: the backup boot sector held the same bytes as the primary when the
  // boot sector was read; only then is it rewritten with it.
  bool backupMatches;
  bool copiesCompared;
  bool dirsMisplaced = false;
  // Directory blocks a rebuild for smaller clusters leaves behind.
  std::vector<u32> droppedBlocks;

 private:
  friend class EXECUTOR_FAT;   // flushes the image between a move's steps
  void CheckWriteGeometry(const u8* bootSector);
  // Why a FAT32 root's first cluster is not one the FAT holds in use; null when it is.
  const char* RootClusterFault();
  // Why the directories are not where the geometry puts them; null when they are.
  const char* DirectoriesMisplaced();
  ZKSTATUS CompareFatCopies();
  bool BackupWritable() const;
  // Where a root-directory slot lives: its sector and byte offset.
  struct ROOT_SLOT {
    u32 sector;
    u32 offset;
  };
  ZKSTATUS UpdateAllCopies();
  // FAT copy 0's first sector on the disk takes FAT[0] and FAT[1] as they are in memory.
  ZKSTATUS WriteFirstFatSectorMarks();
  ZKSTATUS ListDirectoryForm(DIR_LIST* list, const char* path, FAT_OPEN_FILE* dirFile,
                             FAT_OPEN_FILE** outFile, u32 mode, bool withShortName);
  ZKSTATUS FlushDisk();
  // Visits every root entry in order until fn returns true (stop) or an entry with
  // first byte 0 ends the directory (passed to fn too, then the walk stops).
  template <typename Fn>
  ZKSTATUS WalkRoot(Fn fn);
  ZKSTATUS WriteRootLabelEntry(const char* name11);
  // Marks directory sectors in dirs and file data in data (either may be none).
  ZKSTATUS FillUsageMaps(USAGE_BITMAP* dirs, USAGE_BITMAP* data, u32 flags);
  // The cluster of a partition-relative sector of the data area; 0 for the system
  // area or the tail after the last cluster.
  u32 DataCluster(u32 sector) const;
  ZKSTATUS DeleteRootLabelEntry();
  void ClearStatistics();
};

// Ends the "no EA file" state on every exit of the scope that set it.
class FAT_NO_EA_SCOPE {
 public:
  explicit FAT_NO_EA_SCOPE(FAT_FILESYSTEM* fs) : fs_(fs) {}
  ~FAT_NO_EA_SCOPE() {
    if (fs_) (void)fs_->EndNoEaFile();  // its users only read: no FAT write was held back
  }
  FAT_NO_EA_SCOPE(const FAT_NO_EA_SCOPE&) = delete;
  FAT_NO_EA_SCOPE& operator=(const FAT_NO_EA_SCOPE&) = delete;

 private:
  FAT_FILESYSTEM* fs_;
};

// The 11-byte boot-sector and root-entry form of a label in the DOS code page:
// upper case, space padded; all spaces when the label is empty.
void FatNormaliseLabel(const char* label, char* name11);
// Characters a FAT label cannot hold (as DOS and fsck.fat see them).
bool FatIsBadLabelChar(u8 c);

struct FLAT_FAT_IMAGE;

// Partition-level probes and moves over a FAT partition's own object.
// found := 1 when the root holds a compressed-volume file (only the boot sector is
// read first).
ZKSTATUS zkHasCompressedVolumeFile(PART_INFO* pi, u32* found);
// Empties clusters first..last (EvacuateClusters), then loads the partition's flat
// FAT image into image (released first; empty after a failure).
ZKSTATUS zkEvacuateClusters(PART_INFO* pi, u32 first, u32 last, FLAT_FAT_IMAGE* image);
