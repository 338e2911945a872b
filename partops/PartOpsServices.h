// Services of the partition operations that the engine core calls. The partition
// operations are not built yet: each answers "not supported" (1) where it would work.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr ZKSTATUS PARTOPS_NOT_AVAILABLE = 1;   // "This operation is not supported. ..."

struct MOVE_INFO {
  u32 RoomBefore;
  u32 Length;
  u32 RoomAfter;
};

ZKSTATUS enGetMoveInfo(PART_INFO* pi, MOVE_INFO* info);
ZKSTATUS UpdateLiloAfterMove(u32 event, PART_INFO* pi, u32 oldStart, u32 newStart);
ZKSTATUS MoveExtendedPartitionStart(PART_INFO* extended, u32 newStart);
