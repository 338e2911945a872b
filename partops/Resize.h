// The resize of a partition: its file system's worker brings it to the size,
// start, cluster size or FAT type of a limits object, with the file-system check
// before and after, the partition locked in between and quarantined when a worker
// failed after it had started to write.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct NTFS_CHECK_SUMMARY;
class PARTITION_LIMITS;
class FAT_FILESYSTEM;
class FAT_LIMITS;

// Resize flags.
constexpr u32 RESIZE_FLAG_TEST_BAD = 0x1;       // test the new area for bad sectors
constexpr u32 RESIZE_FLAG_NO_CYL_END = 0x4;     // may end off a cylinder boundary meanwhile

// Change codes for zkRecordPartitionChange.
constexpr u32 RESIZE_CHANGE_RESIZED = 8;
constexpr u32 RESIZE_CHANGE_FAT_TYPE = 9;

// The question before a partition reaches past cylinder 1023: its box flags and
// the answer that declines.
constexpr u32 RESIZE_CYL1024_FLAGS = 0x400C;
constexpr u32 RESIZE_CYL1024_CANCEL = 5;

// limits: from enGetResizeLimits, its new start, size and cluster size (and FAT
// type) chosen. 0 (also for a size that changes nothing); 4 for a missing argument.
ZKSTATUS enResize(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags);
// The per-kind worker under enResize's lock: the size is rounded to the nearest
// cylinder boundary inside the kind's minimum and maximum. *unsafe is cleared.
// 53 when the partition is not log-locked, 1 for FAT (enResize's own branch), 508
// when the rounded size is the current one.
ZKSTATUS zkResize(PART_INFO* pi, u32 newSects, u32 flags, u32* unsafe, u32 newClusterBytes);
// As enResize; after a failed growth the table entry ends on the next cylinder boundary.
ZKSTATUS enNoFailResize(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags);
// NetWare partitions only, else 1.
ZKSTATUS enNetWareResizeSegment(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags, u32 segment);

// The share of the progress given to each of the two checks.
u32 ResizeCheckWeight(u8 kind);
// Whether an NTFS volume has room for a new cluster size: 0, 1681 (larger than 4 KiB
// with compressed holes), 512 or 975. newSects: the partition's size afterwards.
ZKSTATUS CheckReclusterRoom(const PART_INFO* pi, const NTFS_CHECK_SUMMARY& summary, u32 newSects,
                            u32 oldClusterBytes, u32 newClusterBytes);

// The FAT worker enResize calls (limits hold the size of this step; flags bit 0).
using RESIZE_FAT_STEP = ZKSTATUS (*)(FAT_FILESYSTEM* fs, FAT_LIMITS* limits, u32 flags);
// Replaces the FAT worker (tests); null puts the built-in one back.
void SetResizeFatStep(RESIZE_FAT_STEP step);
