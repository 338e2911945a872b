// Services of the partition operations that the engine core calls: the free room
// around a partition and the move of an extended partition's start. LILO after a
// move: bootconfig/Lilo.h.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

struct MOVE_INFO {
  u32 RoomBefore;
  u32 Length;
  u32 RoomAfter;
};

// Room before: free sectors before the partition back to the previous used record,
// from the first on the free area's grid (an extended partition's in whole
// cylinders). Room after: how far it can grow or move towards the disk's end.
// 0, or 4 for a missing argument.
ZKSTATUS enGetMoveInfo(PART_INFO* pi, MOVE_INFO* info);
// The extended partition starts at newStart, its logical partitions stay: 4 for a
// missing or non-extended record and for a start that would cut a logical partition
// off or overlap another partition (nothing written); a failing table write is
// returned as it comes.
ZKSTATUS MoveExtendedPartitionStart(PART_INFO* extended, u32 newStart);
