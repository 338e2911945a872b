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
constexpr ZKSTATUS kBadArgument = 4;   // "Bad argument/parameter"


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
  if (newStart == 0 || newStart >= PartitionEnd(ext)) return kBadArgument;
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next) {
    if (!IsLogicalDataPartition(r)) continue;
    if (r->TableSect < newStart || r->StartSect <= newStart) return kBadArgument;
  }
  if (newStart < ext->StartSect) {
    for (PART_INFO* r = di->FirstPi; r; r = r->Next) {
      if (r == ext || r->Kind == PK_FREE || (r->Flags & PI_LOGICAL) || r->NumSects == 0) continue;
      if (r->StartSect < ext->StartSect && PartitionEnd(r) > newStart) return kBadArgument;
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

ZKSTATUS Move(PART_INFO* ext, u32 newStart) {
  DISK_INFO* di = ext->Disk;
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
  for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next) {
    if (r->Kind == PK_FREE || r->Slot == PI_NO_SLOT) continue;
    if (r->Kind != PK_EPBR && !IsLogicalDataPartition(r)) continue;
    rc = zkUpdatePt(r, r->StartSect, static_cast<u32>(PartitionEnd(r)));
    if (rc != ZK_OK) return rc;
  }

  const u8 type = PartitionEnd(ext) > di->Sects1024 ? 0x0F : 0x05;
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
    return kBadArgument;
  DISK_INFO* di = extended->Disk;
  DbgPrintf("MoveExtendedPartitionStart: from %lu to %lu\n", extended->StartSect, newStart);
  if (newStart == extended->StartSect) return ZK_OK;
  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  RemoveFreeSpaceEntries(di);
  ZKSTATUS rc = CheckNewStart(extended, newStart);
  if (rc == ZK_OK) {
    const u8 type = extended->Type;
    rc = Move(extended, newStart);
    if (rc != ZK_OK) {
      // The table is left as far as it was written, but never with a type-0x3C entry
      // that the next start would take for an interrupted FAT operation.
      SetPartitionType(extended, type, PK_EXTENDED);
      if (!EpbrAt(extended, extended->StartSect)) MakeExtendedPartInfo(extended, 1);
    }
  }
  const ZKSTATUS rebuilt = hadFree ? RebuildFreeSpaceEntries(di) : ZK_OK;
  return rc != ZK_OK ? rc : rebuilt;
}
