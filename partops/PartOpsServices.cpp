// Services of the partition operations that the engine core calls. The free room
// around a partition is worked out here; the move of an extended partition's start
// is in ExtendedStart.cpp.
#include "partops/PartOpsServices.h"

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"

namespace {

u32 Clamp(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }
bool Inside(const PART_INFO* r) { return (r->Flags & PI_LOGICAL) != 0; }

// The first sector of a free area on its own grid. A logical area starts one track
// past a cylinder boundary (its EPBR takes that track), so it is rounded by its own
// offset too: on whole cylinders its space would be lost.
u32 UsableStart(const PART_INFO* area) {
  return RoundEndToCylinder(area->ToNextCyl, area->SectsPerCyl, area->StartSect, ROUND_UP);
}

PART_INFO* ExtendedOf(const DISK_INFO* di) {
  for (PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r->Kind == PK_EXTENDED) return r;
  return nullptr;
}

u32 RoomBefore(PART_INFO* pi) {
  const DISK_INFO* di = pi->Disk;
  PART_INFO* lastFree = nullptr;      // any free area since the last used record
  PART_INFO* lastPrimary = nullptr;   // the same outside the extended partition
  bool logicalBefore = false;         // a logical partition before lastFree
  bool logicalSeen = false;
  for (PART_INFO* r = di->FirstPi; r && r != pi; r = r->Next) {
    if (r->Kind == PK_FREE) {
      lastFree = r;
      logicalBefore = logicalSeen;
      if (!Inside(r)) lastPrimary = r;
    } else if (r->Kind != PK_EXTENDED && r->Kind != PK_EPBR) {
      lastFree = lastPrimary = nullptr;
      if (IsLogicalDataPartition(r)) logicalSeen = true;
    }
  }
  const bool logical = IsLogicalDataPartition(pi);
  PART_INFO* area = logical ? lastFree : lastPrimary;
  if (!area) return 0;
  u64 from = UsableStart(area);
  if (logical && Inside(area) && !logicalBefore) {
    // The extended start can move along with the first logical partition.
    const PART_INFO* ext = ExtendedOf(di);
    if (ext) {
      from = ext->StartSect;
      if (lastPrimary && PartitionEnd(lastPrimary) == ext->StartSect) from = UsableStart(lastPrimary);
    }
  }
  const u64 end = PartitionEnd(area);
  u64 room = end > from ? end - from : 0;
  if (pi->Kind == PK_EXTENDED && pi->SectsPerCyl) room -= room % pi->SectsPerCyl;
  return Clamp(room);
}

u32 RoomAfter(PART_INFO* pi) {
  const DISK_INFO* di = pi->Disk;
  if (pi->Kind == PK_EXTENDED) {
    PART_INFO* next = pi->Next;
    if (next && next->Kind == PK_EPBR) next = next->Next;
    if (!next) return pi->MaxSize > di->SectorsPerTrack ? pi->MaxSize - di->SectorsPerTrack : 0;
    if (next->Kind != PK_FREE) return 0;
    u64 room = PartitionEnd(next) > pi->StartSect ? PartitionEnd(next) - pi->StartSect : 0;
    bool logicalAfter = false;
    for (const PART_INFO* r = next->Next; r; r = r->Next)
      if (IsLogicalDataPartition(r)) logicalAfter = true;
    // An extended partition keeps one cylinder when nothing logical follows.
    if (!logicalAfter) room = room > pi->SectsPerCyl ? room - pi->SectsPerCyl : 0;
    return Clamp(room);
  }
  u64 room = pi->MaxSize > pi->NumSects ? pi->MaxSize - pi->NumSects : 0;
  if (di->DiskSects != 0xFFFFFFFFu) {
    const u64 toEnd = di->DiskSects > PartitionEnd(pi) ? di->DiskSects - PartitionEnd(pi) : 0;
    if (room > toEnd) room = toEnd;
  }
  return Clamp(room);
}
}  // namespace

ZKSTATUS enGetMoveInfo(PART_INFO* pi, MOVE_INFO* info) {
  if (!pi || !info) return ZK_BAD_PARAMETER;
  DbgLog(4, "\nenGetMoveInfo (%c:)  ...", pi->DriveLetter);
  info->Length = pi->NumSects;
  info->RoomBefore = pi->Disk ? RoomBefore(pi) : 0;
  info->RoomAfter = pi->Disk ? RoomAfter(pi) : 0;
  DbgLog(4, "\nenGetMoveInfo complete");
  return ZK_OK;
}
