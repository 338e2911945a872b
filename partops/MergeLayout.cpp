#include "partops/MergeLayout.h"

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/PtEdit.h"
#include "partops/PartOpsServices.h"

namespace {


// A logical partition's record (not a free area or EPBR inside the extended partition).
bool IsLogicalPart(const PART_INFO* r) { return IsLogicalPartition(r) && r->Kind != PK_FREE; }

}  // namespace

bool MergeNeighbours(PART_INFO* left, PART_INFO* right) {
  if (!left->Disk || left->Disk != right->Disk || PartitionEnd(left) > right->StartSect) return false;
  const bool logical = IsLogicalPartition(left) || IsLogicalPartition(right);
  for (PART_INFO* r = left->Disk->FirstPi; r; r = r->Next) {
    if (r == left || r == right || r->NumSects == 0 || r->Kind == PK_FREE) continue;
    const bool between = r->StartSect < right->StartSect && PartitionEnd(r) > PartitionEnd(left);
    const bool overlaps = r->StartSect < PartitionEnd(right) && PartitionEnd(r) > left->StartSect;
    if (!between && !overlaps) continue;
    if (logical && (r->Kind == PK_EPBR || (r->Kind == PK_EXTENDED && IsExtendedType(r->Type)))) continue;
    return false;
  }
  return true;
}

ZKSTATUS FitExtendedAfterMerge(PART_INFO* target, bool targetWasLeft, u32 newStart, u32 end, u32 extStart) {
  PART_INFO* ext = target->Disk ? target->Disk->PrimaryExtended : nullptr;
  if (!ext) return ZK_NO_EXTENDED;
  if (IsLogicalPartition(target)) {
    if (!targetWasLeft) return MoveExtendedPartitionStart(ext, extStart);
    // The primary after the extended partition is taken in: it ends where the merge does.
    if (end <= PartitionEnd(ext)) return ZK_OK;
    if (ext->MaxSize) ext->MaxSize = end - ext->StartSect;
    return ResizePartitionEntry(ext, end - ext->StartSect);
  }
  bool logicalLeft = false;
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
    if (IsLogicalPart(r)) logicalLeft = true;
  PART_INFO* doomed = ext;
  if (targetWasLeft) {
    // The extended partition now starts where the merged volume ends.
    if (end >= PartitionEnd(ext) || !logicalLeft) return DeletePartitionEntry(&doomed, 1);
    return MoveExtendedPartitionStart(ext, end);
  }
  // The target was a primary after the extended partition, which now ends where the
  // merged volume starts (rounded down to a cylinder it could cut off the logical
  // partition before it), or goes.
  if (newStart <= ext->StartSect || !logicalLeft) return DeletePartitionEntry(&doomed, 1);
  return ResizePartitionEntry(ext, newStart - ext->StartSect);
}

// A logical target on the right of a primary: where the extended partition starts
// so that it takes in the merged start. The target's EPBR goes a track below the
// merged start; the extended start, with the chain's head there, lies below that:
// on the cylinder below the merged start, or when that is taken or in the first
// track (on 1 MiB layouts it is sector 0), a track below the EPBR. 0: no room.
u32 ExtendedStartBelow(PART_INFO* target, PART_INFO* second, u32 newStart) {
  DISK_INFO* di = target->Disk;
  PART_INFO* ext = di ? di->PrimaryExtended : nullptr;
  const u32 t = di ? di->SectorsPerTrack : 0;
  if (!ext || t == 0 || newStart <= 2 * t) return 0;
  const u32 epbr = newStart - t;
  u32 low = t;
  for (PART_INFO* r = di->FirstPi; r; r = r->Next) {
    if (r == ext || r == second || r->NumSects == 0 || r->Kind == PK_FREE || (r->Flags & PI_LOGICAL)) continue;
    if (r->StartSect < newStart && PartitionEnd(r) > low) low = static_cast<u32>(PartitionEnd(r) < newStart ? PartitionEnd(r) : newStart);
  }
  const u32 cylinder = RoundSectorToCylinder(di, newStart, 0);
  if (cylinder >= low && cylinder + t <= epbr) return cylinder;
  return epbr - t >= low ? epbr - t : 0;
}
