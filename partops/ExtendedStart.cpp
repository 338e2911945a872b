// The start of an extended partition moved to another sector. The logical
// partitions stay where they are: only the chain's head EPBR and the links, which
// count from the extended start, are written again. While the table is being
// changed the extended entry carries type 0x3C.
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ExtMoveMark.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "partops/PartOpsServices.h"

namespace {


// A free area or an EPBR record that no longer holds a logical partition.
bool Droppable(const PART_INFO* r) {
  if (!r || !(r->Flags & PI_LOGICAL)) return false;
  return r->Kind == PK_FREE || (r->Kind == PK_EPBR && IsEmptyEpbr(r));
}

// Everything that would leave the chain broken is refused before the first write:
// the new start must lie before the old end, before every logical partition's EPBR,
// and (moving down) on sectors no other partition uses.
ZKSTATUS CheckNewStart(PART_INFO* ext, u32 newStart) {
  DISK_INFO* di = ext->Disk;
  if (newStart == 0 || newStart >= PartitionEnd(ext)) return ZK_BAD_PARAMETER;
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next) {
    if (!IsLogicalDataPartition(r)) continue;
    if (r->TableSect < newStart || r->StartSect <= newStart) return ZK_BAD_PARAMETER;
  }
  if (newStart < ext->StartSect) {
    for (PART_INFO* r = di->FirstPi; r; r = r->Next) {
      if (r == ext || r->Kind == PK_FREE || (r->Flags & PI_LOGICAL) || r->NumSects == 0) continue;
      if (r->StartSect < ext->StartSect && PartitionEnd(r) > newStart) return ZK_BAD_PARAMETER;
    }
  }
  return ZK_OK;
}

// The EPBR record whose sector is newStart, or null.
PART_INFO* EpbrAt(PART_INFO* ext, u32 sector) {
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
    if (r->Kind == PK_EPBR && r->StartSect == sector) return r;
  return nullptr;
}

// A failed move sets *restore to the type that puts the entry right again: the
// old one before the entry moved, the new one once every link counts from the new
// start, 0 in between, where the head's mark and the guard type let the next start
// finish the links that still count from the old start.
ZKSTATUS Move(PART_INFO* ext, u32 newStart, u8* restore) {
  DISK_INFO* di = ext->Disk;
  *restore = ext->Type;
  ZKSTATUS rc = SetPartitionType(ext, 0x3C, PK_RECOVERY);
  if (rc != ZK_OK) return rc;
  while (Droppable(ext->Next)) {
    PART_INFO* before = ext->Next;
    rc = DropFollowingFreeEntries(ext);
    if (rc != ZK_OK) return rc;
    if (ext->Next == before) break;   // nothing was dropped
  }

  bool wroteEpbr = false;
  PART_INFO* head = EpbrAt(ext, newStart);
  if (head) {
    // It heads the chain now: no entry points at it.
    head->Slot = PI_NO_SLOT;
    head->TableSect = PI_NO_TABLE_SECTOR;
  } else {
    rc = WriteEpbrSector(ext, newStart);   // its link goes to the first EPBR left
    if (rc != ZK_OK) return rc;
    wroteEpbr = true;
  }

  const u32 oldStart = ext->StartSect;
  rc = MarkMovedExtendedHead(di, newStart, oldStart);
  if (rc != ZK_OK) return rc;
  const u32 oldEnd = static_cast<u32>(PartitionEnd(ext));
  rc = zkUpdatePt(ext, newStart, oldEnd);
  if (rc != ZK_OK) return rc;
  *restore = 0;
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next) {
    if (r->Kind == PK_FREE || r->Slot == PI_NO_SLOT) continue;
    if (r->Kind != PK_EPBR && !IsLogicalDataPartition(r)) continue;
    rc = zkUpdatePt(r, r->StartSect, static_cast<u32>(PartitionEnd(r)));
    if (rc != ZK_OK) return rc;
  }

  const u8 type = PartitionEnd(ext) > di->Sects1024 ? 0x0F : 0x05;
  *restore = type;
  rc = SetPartitionType(ext, type, PK_EXTENDED);
  if (rc != ZK_OK) return rc;
  rc = MarkMovedExtendedHead(di, newStart, 0);
  if (rc != ZK_OK) return rc;
  if (wroteEpbr) rc = MakeExtendedPartInfo(ext, 1);
  return rc;
}

}  // namespace

ZKSTATUS MoveExtendedPartitionStart(PART_INFO* extended, u32 newStart) {
  if (!extended || !extended->Disk || extended->Kind != PK_EXTENDED ||
      extended->Disk->PrimaryExtended != extended)
    return ZK_BAD_PARAMETER;
  DISK_INFO* di = extended->Disk;
  DbgPrintf("MoveExtendedPartitionStart: from %lu to %lu\n", extended->StartSect, newStart);
  if (newStart == extended->StartSect) return ZK_OK;
  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  ZKSTATUS rc = CheckNewStart(extended, newStart);
  if (rc == ZK_OK) {
    u8 restore = 0;
    rc = Move(extended, newStart, &restore);
    if (rc != ZK_OK && restore) {
      // The chain reads whole from the entry's start: the guard goes, and with the
      // links all rewritten the head's mark too.
      if (SetPartitionType(extended, restore, PK_EXTENDED) == ZK_OK && extended->StartSect == newStart)
        (void)MarkMovedExtendedHead(di, newStart, 0);  // already failing: the first status stands
    } else if (rc != ZK_OK) {
      // An extended type over links half rewritten would lose the logicals behind
      // them: the guard stays on disk for the next start.
      DbgPrintf("MoveExtendedPartitionStart: links half rewritten (%lu); the next start finishes them\n", static_cast<u32>(rc));
    }
    // A record in memory on a failure: the first status stands.
    if (rc != ZK_OK && !EpbrAt(extended, extended->StartSect)) (void)MakeExtendedPartInfo(extended, 1);
  }
  const ZKSTATUS rebuilt = hadFree ? RebuildFreeSpaceEntries(di) : ZK_OK;
  return rc != ZK_OK ? rc : rebuilt;
}
