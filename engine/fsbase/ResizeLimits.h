// Size bounds of a partition for resizing and moving: the plain minimum/maximum
// rule by file-system kind, and the limits object that holds those bounds with the
// allowed start range and the size chosen, on the partition's cylinder grid. FAT
// partitions use a derived object (fs/fat/FatLimits.h).
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// 4 for a null argument, 1 for a kind without a rule.
ZKSTATUS GetResizeMinMax(const PART_INFO* pi, u32* minimum, u32* maximum);

constexpr u32 LIMITS_NO_ANCHOR = 0;
constexpr u32 LIMITS_KEEP_START = 1;   // the end moves
constexpr u32 LIMITS_KEEP_END = 2;     // the start moves

class PARTITION_LIMITS {
 public:
  PARTITION_LIMITS();
  virtual ~PARTITION_LIMITS();
  PARTITION_LIMITS(const PARTITION_LIMITS&) = delete;
  PARTITION_LIMITS& operator=(const PARTITION_LIMITS&) = delete;

  virtual void KeepStart();
  // The size range becomes what the start range allows with the end fixed; returns
  // the maximum.
  virtual u32 KeepEnd();
  virtual void NoAnchor();
  // Start range: the new start less roomBefore (not below 0) to the new start plus
  // roomAfter (not past the last sector number).
  virtual void SetBounds(u32 roomBefore, u32 roomAfter);
  virtual u32 GetMax();
  virtual u32 GetMin();
  // Clamped to [minimum, maximum]; round: to the nearest cylinder boundary.
  virtual void SetSize(u32 requested, u32 round);
  virtual u32 GetNewSize();
  virtual bool IsChanged();
  virtual u32 GetLowestStart();
  virtual u32 GetOriginalStart();

  void Init(PART_INFO* pi, u32 minimum, u32 maximum, u32 size);
  void SetNewStartAndSize(u32 start, u32 size, u32 clusterBytes);
  u32 GetNewClusterSize() const { return newClusterBytes; }
  u32 GetHighestStart() const { return highestStart; }
  u32 GetNewStart() const { return newStart; }
  u32 GetMode() const { return mode; }
  PART_INFO* GetPartition() const { return partition; }

 protected:
  u32 mode;
  u32 secondWord;
  PART_INFO* partition;
  u32 oldClusterBytes;
  u32 newClusterBytes;
  u32 lowestStart;
  u32 highestStart;
  u32 start;
  u32 end;
  u32 minimum;
  u32 maximum;
  u32 size;
  u32 newStart;
  u32 newSize;
};

// Resize root information of a FAT volume (enGetResizeRootInfo).
struct RESIZE_ROOT_INFO {
  u32 entriesInUse;
  u32 entries;
  u32 smallestEntries;   // in use, at least 512
  u32 largestEntries;    // 1024
  u32 entriesPerCluster;
};
