// Geometry of one FAT12/16/32 volume: the boot-sector values the FAT code needs,
// the derived cluster count and the volume's in-memory FAT. All sector numbers are
// relative to the partition start.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatTable.h"

struct PART_INFO;

// FAT12 only below this many clusters; 4,085 and more are FAT16 (as dosfstools,
// mtools and Linux read them).
constexpr u32 FAT12_CLUSTER_LIMIT = 4085;
constexpr u32 FAT16_CLUSTER_LIMIT = 65525;      // FAT16 up to this many clusters
constexpr u32 FAT_SECTOR_BYTES = 512;

struct FAT_VOLUME_INFO {
  FAT_VOLUME_INFO();
  ~FAT_VOLUME_INFO();
  FAT_VOLUME_INFO(const FAT_VOLUME_INFO&) = delete;
  FAT_VOLUME_INFO& operator=(const FAT_VOLUME_INFO&) = delete;

  // Fills the record from a 512-byte boot sector and makes a new (empty) FAT. A
  // refused sector sets why (when given) to the cause, a text that follows "its boot
  // sector is refused:"; null otherwise.
  ZKSTATUS ParseBootSector(const u8* bootSector, const char** why = nullptr);
  // Fills the record with a new layout (FatCalc.h): 0, 3, 4 for unsound arguments,
  // 2006, 2025 or 2026. On a refusal after the layout the record holds it anyway.
  ZKSTATUS CalcLayout(u32 reservedMin, u32 bytesPerSector, u32 totalSectors, u32 sectorsPerCluster,
                      u32 phase, u32 fatCount, u32 rootEntries, bool fat32, bool align4k);
  void ReleaseFat();
  u32 RootDirSectors() const;
  u32 FirstDataSect() const;
  u32 FirstRootSect() const;
  u32 ClusterToSector(u32 cluster) const;
  u32 SectorToCluster(u32 sector) const;
  u32 SectorToNextCluster(u32 sector) const;
  u32 MaxCluster() const { return clusterCount + 1; }
  // The FAT32 backup boot sector's number where a write may go: inside the reserved area,
  // neither sector 0 nor FSInfo; 0 when nowhere.
  u32 BackupBootSector() const;
  // Where the FSInfo copy after the backup boot sector may be written; 0 when nowhere.
  u32 FsInfoCopySector() const;

  u32 GetNextCluster(u32 cluster);
  void SetNextCluster(u32 cluster, u32 value, bool chainHead = false);
  u32 GetPrevCluster(u32 cluster);
  // Bounded by the cluster count: a cycle or a broken link gives 2004.
  ZKSTATUS GetChainLength(u32 start, u32* length);
  u32 FindFreeCluster(u32 hint);
  u32 FirstFreeCluster();
  void ReserveClusters(u32 first, u32 last);
  void FreeReservedClusters(u32 first, u32 last);
  u32 CountUsedClusters(u32 first, u32 last);
  u32 CountFreeClusters(u32 first, u32 last);
  u32 GetUsedClusterCount();
  u32 GetFreeClusterCount();
  u32 CountBadClusters(u32 first, u32 last);
  u32 GetBadClusterCount();

  u16 bytesPerSector;
  u16 sectorsPerCluster;
  u8 fatType;
  u16 fatCount;
  u16 rootEntries;
  u32 firstFatSector;
  u32 rootCluster;
  u32 newDynamicRootCluster;
  u32 totalSectors;
  u32 clusterCount;
  u32 sectorsPerFat;
  u32 hiddenSectors;
  u32 fatMirroring;
  u16 activeFat;
  u16 fat32Version;
  u32 serialNumber;
  u16 fat32ExtFlags;
  u16 fsInfoSector;
  u16 backupBootSector;
  FAT_BLOCKS* fat;
  FAT_BLOCKS* moveMap;
  // Entries looked up one at a time, so that the cost of a chain walk can be seen.
  u64 nextLookups = 0;
  u64 prevLookups = 0;
};

// Why a boot sector's geometry is not one to write by, or null when it is: sizes
// that are powers of two, 1 or 2 FATs, reserved sectors, FATs, root and data area
// inside the partition, FATs that hold an entry for every cluster of the sector's
// own total, and on FAT12/16 the same FAT kind from the FAT's size as from the
// cluster count. Damage in any of these moves or overlays clusters on a write.
const char* FatGeometryFault(const u8* bootSector, u64 partitionSectors);
// The first bytes of a FAT copy begin with a media mark (0xF0 or 0xF8-0xFF, every
// other bit of entry 0 set) or with an interrupted operation's mark (entry 0 below
// 8, entry 1 a partition type byte). Anything else: the copy is not where the boot
// sector says.
bool FatCopyStartsWell(u8 fatType, const u8* firstBytes);

// The partition type byte for a FAT volume of C clusters (before the hidden or
// visible form is matched) and its file-system kind (1 or 15). withinReach: the
// partition ends at or before cylinder 1024, or it is a logical partition.
u8 FatPartitionTypeByte(u32 clusterCount, u32 totalSectors, bool withinReach, u8* kind);

// For i = 0..7 adds size rounded up to a multiple of 2^i sectors to sizes[i].
void AddRoundedSizes(u32 size, u32* sizes);
void AddSizeVectors(u32* dest, const u32* src, u32 count);
u32 Log2OfClusterSize(u16 value);

// Smallest sectors per cluster (kind 15: 8..64, others 4..64, or 128 when 64 KB
// clusters are allowed) whose largest volume, from StartSect rounded up to a
// cylinder, reaches the partition's end; the smallest size tried when none does.
u32 MinFatClusterSize(PART_INFO* pi, u8 kind);
