// The resize-limits object of FAT12, FAT16 and FAT32 partitions: beside the size
// range of every partition it holds, per cluster size (512 B to 64 KB), the
// smallest and largest volume each FAT kind can have on this partition's data, and
// lets the caller choose the size, cluster size, FAT type and root size, keeping
// the others consistent. FAT_FILESYSTEM::GetGeometryLimits measures and fills it.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/ResizeLimits.h"

struct PART_INFO;

constexpr u32 FAT_LIMIT_SIZES = 8;                 // 512 B x 2^i, i = 0..7

// The tables GetGeometryLimits fills (all per cluster-size index).
struct FAT_SIZE_TABLES {
  u32 min16[FAT_LIMIT_SIZES];
  u32 max16[FAT_LIMIT_SIZES];
  u32 min32[FAT_LIMIT_SIZES];
  u32 max32[FAT_LIMIT_SIZES];     // 0xFFFFFFFF: unbounded
  u32 needed[FAT_LIMIT_SIZES];    // data clusters the contents need
  u64 slack[FAT_LIMIT_SIZES];     // slack and directory bytes
  u64 fileBytes[FAT_LIMIT_SIZES];
};

class FAT_LIMITS : public PARTITION_LIMITS {
 public:
  FAT_LIMITS();

  // 0, or 4 without tables or partition record. totalSectors: the volume's size.
  ZKSTATUS Init(const FAT_SIZE_TABLES* tables, u32 totalSectors, u32 sectorsPerCluster,
                u32 bytesPerSector, u32 rootEntriesInUse, u32 rootEntries, PART_INFO* pi, bool cap);

  void SetSize(u32 sectors, u32 round) override;
  bool IsChanged() override;
  void SetClusterSize(u32 bytes);
  void SetFatType(u8 type);
  // Sets the type and the root entries as given (taken up to a sector's entries).
  void SetFatTypeAndRootEntries(u8 type, u32 rootEntries);

  u8 GetFatType() const { return newType; }
  u8 GetOldFatType() const { return oldType; }
  u32 GetNewRootEntries() const { return newType == 3 ? 0 : newRoot; }
  u32 GetOldRootEntries() const { return oldRoot; }
  u32 GetRootEntriesInUse() const { return rootInUse; }
  u32 GetPreferredClusterSize() const { return preferredClusterBytes; }
  const FAT_SIZE_TABLES& Tables() const { return t; }

  // The first cluster size (bytes) at which FAT12/16 (or FAT32) has a pair, with its
  // index; 0 when none.
  u32 FirstClusterSize(bool fat32, u32* index) const;
  // Bit i: the new FAT type has a pair at 512 B x 2^i.
  u32 AllowedClusterSizeMask() const;
  // For one cluster size: the sectors its slack and directory bytes take, and those
  // with its file bytes; minimum and maximum of the new type (FAT32: the given
  // bounds widened to the table's where the table's are non-zero). false for a
  // bad index.
  bool GetClusterSizeFigures(u32 index, u32* slackSectors, u32* allSectors, u32* minimum,
                             u32* maximum) const;

 private:
  const u32* MinTable(u8 type) const { return type == 3 ? t.min32 : t.min16; }
  const u32* MaxTable(u8 type) const { return type == 3 ? t.max32 : t.max16; }
  bool Admits(u8 type, u32 index, u32 sectors) const;
  u32 IndexOf(u32 clusterBytes) const;
  // Clamp, round and place the size without re-choosing anything.
  void PlaceSize(u32 sectors, u32 round);
  u32 RoundInside(u32 sectors, u32 low, u32 high) const;
  void FollowRoot();

  FAT_SIZE_TABLES t;
  u32 requestedSize;
  u32 preferredClusterBytes;
  u32 oldRoot;
  u32 newRoot;
  u32 minRoot;
  u8 oldType;
  u8 newType;
  u8 chosenType;
  u32 rootInUse;
  u32 bytesPerSector;
  u32 clusterIndex;
};

// FAT16 and FAT32 partition sizes for one cluster size without a limits object:
// minimums rounded up, maximums down to the partition's cylinder grid. 4 for a
// null argument or a cluster size that is no power of two in 1..128 sectors.
ZKSTATUS GetFatSizeBounds(const PART_INFO* pi, u32 sectorsPerCluster, u32* min16, u32* max16,
                          u32* min32, u32* max32);
