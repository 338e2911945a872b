// The move entry, its worker and the movers of primary and logical partitions.
#include "partops/Move.h"

#include <new>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/Grub.h"
#include "bootconfig/WindowsHives.h"
#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/EnCheck.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/UsedSpace.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/windows/OsGates.h"
#include "engine/windows/OsVersion.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatTable.h"
#include "partops/PartOpsServices.h"
#include "partops/PartitionMover.h"
#include "partops/Resize.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kListCapacity = 100;
constexpr u32 kCountedMax = 1;
constexpr u32 kThreshold = 96;
constexpr u8 kGuardKind = PK_RECOVERY;
constexpr u32 kCheckShare = 4;       // progress given to the check before
constexpr u32 kMoveEnd = 95;         // and where the data move ends
constexpr u32 kOtherPlatforms = 0xFF;   // low byte of the version mask: DOS and Windows 9x

u64 EndOf(const PART_INFO* pi) { return u64(pi->StartSect) + pi->NumSects; }
u32 SavedStart(const PART_INFO* pi) { return pi->MoveSaved1; }
u32 SavedLength(const PART_INFO* pi) { return pi->MoveSaved2; }

bool HasLetter(const PART_INFO* pi) {
  return (pi->DriveLetter >= 'A' && pi->DriveLetter <= 'Z') ||
         (pi->DriveLetter >= 'a' && pi->DriveLetter <= 'z');
}


bool SetMember(const PART_INFO* pi) { return (pi->MemberFlags & PIM_SET_MEMBER) != 0; }

// The mover may leave a spanned set linked to a copy of the record: the set
// names the record again, at whichever place the move left it.
void RelinkMember(PART_INFO* pi) {
  if (!SetMember(pi)) return;
  const u32 index = pi->MemberIndex;
  PART_INFO* first = pi;
  if (index != 0) first = pi->FirstMember;
  const ZKSTATUS rc = SetFtMemberLinks(first, index, pi);
  if (rc != ZK_OK) DbgPrintf("Move: SetFtMemberLinks (zkRet == %lu)\n", static_cast<u32>(rc));
}

bool NetWareEnabled() { return g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE); }

u32 CylinderSects(const PART_INFO* pi) {
  if (pi->SectsPerCyl) return pi->SectsPerCyl;
  return pi->Disk ? u32(pi->Disk->Heads) * pi->Disk->SectorsPerTrack : 0;
}

ZKSTATUS ResetErrorList() {
  if (!g_ErrorList) return ZK_NO_MEMORY;
  return g_ErrorList->Reset(kListCapacity, kCountedMax, kThreshold);
}

// The kinds whose volume is checked before and after.
bool PreChecked(u8 kind) {
  switch (kind) {
    case PK_FAT:
    case PK_FAT32:
    case PK_NTFS:
    case PK_HPFS:
    case PK_LINUX_SWAP:
    case PK_EXT2:
    case PK_EXT3:
      return true;
    default:
      return false;
  }
}

// What the boot sector of a FAT volume shows, for the 0x0E and 0x1E rows.
void FatShape(PART_INFO* pi, bool* fat12, bool* fat16Small) {
  *fat12 = *fat16Small = false;
  FAT_FILESYSTEM fat(pi);
  if (fat.InitBoot() != ZK_OK || !fat.volumeInfo) return;
  *fat12 = fat.volumeInfo->fatType == FAT_TYPE_12;
  *fat16Small = fat.volumeInfo->fatType == FAT_TYPE_16 && fat.volumeInfo->totalSectors < 0x10000;
}

// The check before and after, in its share of the progress.
ZKSTATUS PreCheck(PART_INFO* pi, Progress& progress) {
  const bool checks = PreChecked(pi->Kind) && !(pi->Flags & PI_CHECKED);
  ZKSTATUS rc = ZK_OK;
  if (checks) {
    progress.SetRange(0, kCheckShare);
    rc = CheckPartitionForMove(pi);
  }
  progress.SetRange(checks ? kCheckShare + 1 : 0, kMoveEnd);
  return rc;
}

// The movers' opening: a fresh error list, the check before, and the volume no
// longer counted as checked once its data starts to move.
ZKSTATUS BeginMove(PART_INFO* pi, Progress& progress) {
  ZKSTATUS rc = ResetErrorList();
  if (rc == ZK_OK) rc = PreCheck(pi, progress);
  if (rc == ZK_OK) pi->Flags &= ~PI_CHECKED;
  return rc;
}

ZKSTATUS PostCheck(PART_INFO* pi, Progress& progress) {
  progress.SetRange(kMoveEnd + 1, 100);
  ZKSTATUS rc = ResetErrorList();
  if (rc == ZK_OK) rc = CheckPartitionForMove(pi);
  if (rc == ZK_OK) (void)progress.SetPercent(100);  // progress only: the check's status stands
  return rc;
}

// Whether any part of [first, end) lies inside the extended partition.
bool MeetsExtended(const PART_INFO* pi, u64 first, u64 end) {
  const PART_INFO* ext = pi->Disk ? pi->Disk->PrimaryExtended : nullptr;
  return ext && ext != pi && first < EndOf(ext) && ext->StartSect < end;
}

bool LogicalBefore(const PART_INFO* pi, u32 sector) {
  for (const PART_INFO* r = pi->Disk->FirstPi; r; r = r->Next)
    if (r != pi && IsLogicalDataPartition(r) && r->StartSect < sector) return true;
  return false;
}

// When no logical partition lies before this one, the extended partition's start
// keeps a head EPBR record (the table editing writes its sector).
ZKSTATUS CheckExtendedStart(PART_INFO* pi) {
  PART_INFO* ext = pi->Disk->PrimaryExtended;
  if (!ext || LogicalBefore(pi, pi->StartSect)) return ZK_OK;
  if (ext->StartSect >= pi->StartSect - pi->Disk->SectorsPerTrack) return ZK_OK;
  for (const PART_INFO* r = pi->Disk->FirstPi; r; r = r->Next)
    if (r->Kind == PK_EPBR && r->StartSect == ext->StartSect) return ZK_OK;
  return MakeExtendedPartInfo(ext);
}

// 7 when the host declines an end past cylinder 1024.
ZKSTATUS AskCylinder1024(const PART_INFO* pi, u32 newStart) {
  if (GetEngineRunMode() != 0 || (pi->Flags & PI_BEYOND_1024) || pi->Kind == PK_EXTENDED ||
      pi->Kind == PK_NETWARE || SwIsSet(SW_I24))
    return ZK_OK;
  if (u64(newStart) + pi->NumSects <= pi->Disk->Sects1024) return ZK_OK;
  const u32 answer = GetAppCallbacks()->MessageBox(GetString(MSG_MAY_NOT_BE_BOOTABLE),
                                                   RESIZE_CYL1024_FLAGS,
                                                   GetString(MSG_MOVING_PAST_CYLINDER_1023), 0);
  return answer == RESIZE_CYL1024_CANCEL ? ZK_CANCELED : ZK_OK;
}

// The start zkMove goes to: on the partition's cylinder grid and inside its room;
// the old start when no such place differs from it. Towards the start the grid
// place is taken on the old start's side, so that a move by less than a cylinder
// changes nothing rather than going a whole cylinder further than asked.
u32 TargetStart(PART_INFO* pi, u32 wanted, const MOVE_INFO& info) {
  const u32 old = pi->StartSect;
  const u64 cylinder = CylinderSects(pi);
  if (wanted < old) {
    u64 s = RoundEndToCylinder(pi->ToNextCyl, pi->SectsPerCyl, wanted, ROUND_UP);
    const u64 lowest = old > info.RoomBefore ? old - info.RoomBefore : 0;
    while (cylinder && s < lowest) s += cylinder;
    return s >= old ? old : u32(s);
  }
  u64 s = RoundEndToCylinder(pi->ToNextCyl, pi->SectsPerCyl, wanted, ROUND_UP);
  const u64 highest = u64(old) + info.RoomAfter;
  while (cylinder && s > highest && s > old) s -= cylinder;
  return s <= old ? old : u32(s);
}

}  // namespace

u8 TypeAfterPrimaryMove(u8 saved, bool past, bool fat12, bool fat16Small) {
  switch (saved) {
    case 0x01:
    case 0x06:
      return past ? 0x0E : saved;
    case 0x0B:
    case 0x0C:
      return past ? 0x0C : 0x0B;
    case 0x0E:
      return past ? 0x0E : fat12 ? 0x01 : fat16Small ? 0x04 : 0x06;
    case 0x11:
    case 0x16:
      return past ? 0x1E : saved;
    case 0x1B:
    case 0x1C:
      return past ? 0x1C : 0x1B;
    case 0x1E:
      return past ? 0x1E : fat12 ? 0x11 : fat16Small ? 0x14 : 0x16;
    default:
      return saved;
  }
}

u8 TypeAfterLogicalMove(u8 saved) {
  if (saved == 0x0C) return 0x0B;
  if (saved == 0x0E) return 0x06;
  return saved;
}

void SavePartitionEntry(PART_INFO* pi) {
  pi->MoveSaved1 = pi->StartSect;
  pi->MoveSaved2 = pi->NumSects;
  pi->MoveSavedSlot = pi->Slot;
  pi->MoveSavedType = pi->Type;
  pi->MoveSavedKind = pi->Kind;
}

ZKSTATUS CheckPartitionForMove(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (!zkCanMovePartition(pi)) {
    pi->Flags |= PI_CHECKED;
    return ZK_NOT_SUPPORTED;
  }
  ZKSTATUS rc = ZK_OK;
  switch (pi->Kind) {
    case PK_FAT:
    case PK_FAT32: {
      FILESYSTEM_BASE* fs = nullptr;
      rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
      if (rc == ZK_OK) rc = fs->Init();
      if (rc == ZK_OK) rc = zkCheckFs(pi, fs, 0);
      if (fs) CloseFileSystem(&fs);
      break;
    }
    case PK_NTFS:
    case PK_EXT2:
    case PK_EXT3:
    case PK_LINUX_SWAP:
      rc = zkCheckFs(pi, nullptr, 0);
      break;
    default:
      break;
  }
  if (rc == ZK_OK) pi->Flags |= PI_CHECKED;
  return rc;
}

ZKSTATUS MovePrimaryPartition(PART_INFO* pi, u32 newStart, u32* state, u32 flags) {
  if (!pi || !pi->Disk || !state) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  *state = MOVE_STATE_DONE;
  Progress progress;
  ZKSTATUS rc = BeginMove(pi, progress);
  if (rc != ZK_OK) return rc;

  const u32 oldStart = SavedStart(pi), length = SavedLength(pi);
  const u64 newEnd = u64(newStart) + length;
  if (MeetsExtended(pi, newStart, newEnd)) return ZK_NOT_SUPPORTED;

  PART_INFO* copy = ClonePartInfo(pi);
  if (!copy) return ZK_NO_MEMORY;
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  *state = MOVE_STATE_INTACT;
  ZKSTATUS moved = ZK_OK;   // the data mover's answer

  rc = SetPartitionType(pi, MOVE_GUARD_TYPE, kGuardKind);
  if (rc == ZK_OK) {
    if (newStart < oldStart) {
      rc = zkUpdatePt(pi, newStart, u32(u64(oldStart) + length));
      if (rc == ZK_OK) rc = moved = MovePartitionData(pi, copy, state, flags);
    } else {
      // The copy writes the union; the mover copies the volume's own length.
      rc = zkUpdatePt(copy, oldStart, u32(newEnd));
      pi->NumSects = length;
      copy->StartSect = newStart;
      copy->NumSects = length;
      if (rc == ZK_OK) rc = moved = MovePartitionData(copy, pi, state, flags);
    }
  }
  RelinkMember(pi);

  if (*state == MOVE_STATE_DONE) {
    // The data is at its new place, also after a failure past the point of no
    // return: the final entry and type go on disk either way.
    rc = zkUpdatePt(pi, newStart, u32(newEnd));
    if (rc == ZK_OK) {
      const bool past = newEnd > di->Sects1024;
      bool fat12 = false, fat16Small = false;
      const u8 saved = pi->MoveSavedType;
      if (!past && (saved == 0x0E || saved == 0x1E)) FatShape(pi, &fat12, &fat16Small);
      rc = SetPartitionType(pi, TypeAfterPrimaryMove(saved, past, fat12, fat16Small),
                            pi->MoveSavedKind);
    }
    if (rc == ZK_OK) rc = PostCheck(pi, progress);
    if (moved != ZK_OK) rc = moved;
  } else {
    // Old range intact: the saved entry and type come back. Undo on a failure:
    // the first status stands.
    (void)zkUpdatePt(pi, oldStart, u32(u64(oldStart) + length));
    (void)SetPartitionType(pi, pi->MoveSavedType, pi->MoveSavedKind);
  }
  (void)FreePartInfoClone(&copy);  // frees a copy in memory: always 0
  (void)RebuildFreeSpaceEntries(di);  // free areas in memory only: the move's status stands
  return rc;
}

ZKSTATUS MoveLogicalPartition(PART_INFO* pi, u32 newStart, u32* state, u32 flags) {
  if (!pi || !pi->Disk || !state) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  PART_INFO* ext = di->PrimaryExtended;
  *state = MOVE_STATE_DONE;
  if (!ext) return ZK_NOT_SUPPORTED;
  Progress progress;
  ZKSTATUS rc = BeginMove(pi, progress);
  if (rc != ZK_OK) return rc;

  const u32 oldStart = SavedStart(pi), length = SavedLength(pi);
  const u64 oldEnd = u64(oldStart) + length;
  const u64 newEnd = u64(newStart) + length;
  const u32 track = di->SectorsPerTrack;
  if (newStart <= track || newEnd > EndOf(ext)) return ZK_NOT_SUPPORTED;
  const u32 newEpbr = newStart - track;

  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  PART_INFO* copy = ClonePartInfo(pi);
  PART_INFO* dest = ClonePartInfo(pi);
  if (!copy || !dest) {
    (void)FreePartInfoClone(&copy);  // frees a copy in memory: always 0
    (void)FreePartInfoClone(&dest);  // frees a copy in memory: always 0
    (void)RebuildFreeSpaceEntries(di);  // already failing: the first status stands
    return ZK_NO_MEMORY;
  }
  bool checkExtended = false;
  ZKSTATUS moved = ZK_OK;
  PART_INFO* headOf = nullptr;   // the EPBR made the chain's head, with its old link
  u8 headSlot = 0;
  u32 headTable = 0;

  if (newStart < oldStart) {
    if (newEpbr < ext->StartSect) rc = MoveExtendedPartitionStart(ext, newEpbr);
    if (rc == ZK_OK && newEpbr <= ext->StartSect) {
      // The partition's EPBR becomes the chain's head: the empty head that only
      // linked to it goes.
      (void)DropFollowingFreeEntries(ext);  // records in memory: a data partition after it stays
      PART_INFO* own = FindPrecedingEpbr(pi);
      if (own && own->StartSect != ext->StartSect && own->TableSect == ext->StartSect &&
          !LogicalBefore(pi, oldStart)) {
        headOf = own;
        headSlot = own->Slot;
        headTable = own->TableSect;
        own->Slot = PI_NO_SLOT;
        own->TableSect = PI_NO_TABLE_SECTOR;
      }
      checkExtended = true;
    }
    if (rc == ZK_OK) {
      *state = MOVE_STATE_INTACT;
      rc = SetPartitionType(pi, MOVE_GUARD_TYPE, kGuardKind);
    }
    if (rc == ZK_OK) rc = MoveLogicalPartitionEntry(pi, newStart, u32(oldEnd - newStart));
    if (rc == ZK_OK) rc = moved = MovePartitionData(pi, copy, state, flags);
    RelinkMember(pi);
    if (*state == MOVE_STATE_DONE && pi->NumSects != length) {
      const ZKSTATUS entry = ResizePartitionEntry(pi, length);
      if (rc == ZK_OK) rc = entry;
    }
  } else {
    *state = MOVE_STATE_INTACT;
    rc = SetPartitionType(pi, MOVE_GUARD_TYPE, kGuardKind);
    if (rc == ZK_OK) rc = ResizePartitionEntry(pi, u32(newEnd - oldStart));
    if (rc == ZK_OK) {
      // The record keeps the table's union; the mover copies the volume's length.
      copy->NumSects = length;
      dest->StartSect = newStart;
      dest->NumSects = length;
      rc = moved = MovePartitionData(dest, copy, state, flags);
    }
    RelinkMember(pi);
    if (*state == MOVE_STATE_DONE) {
      const ZKSTATUS entry = MoveLogicalPartitionEntry(pi, newStart, length);
      if (rc == ZK_OK) rc = entry;
      if (!LogicalBefore(pi, newStart)) checkExtended = true;
    }
  }

  if (*state == MOVE_STATE_DONE && pi->StartSect == newStart) {
    const ZKSTATUS typed =
        SetPartitionType(pi, TypeAfterLogicalMove(pi->MoveSavedType), pi->MoveSavedKind);
    if (rc == ZK_OK) rc = typed;
    if (rc == ZK_OK) rc = PostCheck(pi, progress);
    if (moved != ZK_OK) rc = moved;
  } else if (*state == MOVE_STATE_INTACT) {
    // Undo on a failure: the first status stands.
    if (pi->StartSect != oldStart)
      (void)MoveLogicalPartitionEntry(pi, oldStart, length);
    else if (pi->NumSects != length)
      (void)ResizePartitionEntry(pi, length);
    (void)SetPartitionType(pi, pi->MoveSavedType, pi->MoveSavedKind);
  }
  if (headOf && pi->StartSect == oldStart && headOf->Slot == PI_NO_SLOT &&
      headOf->StartSect != ext->StartSect) {
    // Nothing moved: the EPBR is still linked from the head.
    headOf->Slot = headSlot;
    headOf->TableSect = headTable;
  }
  if (checkExtended) (void)CheckExtendedStart(pi);  // a record in memory for later edits: the move is on disk
  (void)FreePartInfoClone(&copy);  // frees a copy in memory: always 0
  (void)FreePartInfoClone(&dest);  // frees a copy in memory: always 0
  (void)RebuildFreeSpaceEntries(di);  // free areas in memory only: the move's status stands
  return rc;
}

ZKSTATUS zkMove(PART_INFO* pi, u32 newStart, u32 flags) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  if (newStart > MOVE_MAX_START) {
    DbgPrintf("GUI error, zkMove( pi, %lu)\n", newStart);
    newStart = 0;
  }
  SavePartitionEntry(pi);
  MOVE_INFO info{};
  ZKSTATUS rc = enGetMoveInfo(pi, &info);
  if (rc != ZK_OK) return rc;
  const u32 oldStart = pi->StartSect;
  const u32 target = newStart == oldStart ? oldStart : TargetStart(pi, newStart, info);
  if (target == oldStart) {
    DbgPrintf("zkMove: ulStartSect == pi->StartSect\n");
    return ZK_UNCHANGED;
  }
  if (target > oldStart) {
    rc = AskCylinder1024(pi, target);
    if (rc != ZK_OK) return rc;
  }

  u32 handle = 0;
  rc = zkLogOpen(pi, &handle);
  if (rc != ZK_OK) return rc;
  bool locked = false;
  if (!(pi->Flags & PI_LOG_LOCKED)) {
    rc = zkLogLock(handle);
    if (rc != ZK_OK) {
      (void)zkLogClose(handle);  // already failing: the lock's status stands
      return rc;
    }
    locked = true;
  }
  (void)zkNotifyDismount(pi);  // the lock holds the volume; a refused notice is logged
  if (SetMember(pi)) {
    pi->Flags |= PI_QUARANTINED;
    if (pi->FirstMember) pi->FirstMember->Flags |= PI_QUARANTINED;
  }

  u32 state = MOVE_STATE_DONE;
  if (pi->Kind == PK_EXTENDED)
    rc = MoveExtendedPartitionStart(pi, target);
  else if (IsLogicalDataPartition(pi))
    rc = MoveLogicalPartition(pi, target, &state, flags);
  else
    rc = MovePrimaryPartition(pi, target, &state, flags);

  // The steps after a move run whenever the partition now starts at its new
  // place, also when the data mover reported a lost sector.
  const bool arrived = pi->StartSect == target && pi->StartSect != oldStart;
  bool quarantine = false;
  if (arrived) {
    if ((GetOsVersionMask() & kOtherPlatforms) && HasLetter(pi)) quarantine = true;
    if (pi->Kind == PK_UNFORMATTED) (void)UpdateUnformatted(pi);  // the type is only refined: the move stands
    u32 mount = 0;
    // The boot files follow where they can: the move stands.
    (void)zkAfterPartitionChange(BOOT_CHANGE_MOVED, pi, &mount, oldStart, pi->StartSect);
    if (pi->Disk->NtSignature) {
      const ZKSTATUS hives =
          UpdateDisk(pi, pi->Disk->NtSignature, oldStart, pi->Disk->NtSignature, pi->StartSect);
      if (hives != ZK_OK) DbgPrintf("zkMove: UpdateDisk (zkRet == %lu)\n", static_cast<u32>(hives));
    }
    if (pi->Kind == PK_EXT2 || pi->Kind == PK_EXT3) {
      const u32 number = GetLinuxPartitionNumber(pi);
      const ZKSTATUS grub = UpdateGrub(BOOT_CHANGE_MOVED, number, number, pi->Disk->DiskNumber);
      if (grub != ZK_OK) DbgPrintf("zkMove: UpdateGrub (zkRet == %lu)\n", static_cast<u32>(grub));
    }
  }
  if (locked) {
    zkRecordPartitionChange(MOVE_CHANGE_MOVED, pi, 0);
    // Releasing only: the move's status stands.
    (void)zkLogUnlock(handle, quarantine ? LOG_UNLOCK_QUARANTINE : 0);
  }
  (void)zkLogClose(handle);  // an open handle: it closes
  if (arrived) {
    // Registry bookkeeping: the move stands.
    if (GetOsVersionMask() & OS_MASK_NT4) (void)ntDiskInfoRebuild(0);
    // A notice to Windows: a refusal is logged.
    if (!SetMember(pi)) (void)zkNotifyCreated(pi, pi->Kind, pi->DriveLetter);
  }
  (void)UpdateLegalOpsAllDisks();  // always ZK_OK
  return rc;
}

ZKSTATUS enMove(PART_INFO* pi, u32 newStart, u32 flags) {
  if (!pi) return ZK_BAD_PARAMETER;
  DbgLog(4, "\nenMove (%c:) ...", pi->DriveLetter);
  DbgPrintf("enMove: Move %s from %lu to %lu\n", GetPartitionDisplayName(pi), pi->StartSect,
            newStart);
  const u32 savedToNext = pi->ToNextCyl;
  const bool cylFlag = (pi->Flags & PI_DOS_TYPE) != 0;
  const u32 cylinder = CylinderSects(pi);
  if ((flags & ENMOVE_FLAG_EXACT) && cylinder) {
    pi->Flags &= ~PI_DOS_TYPE;
    pi->ToNextCyl = cylinder - (newStart > MOVE_MAX_START ? 0 : newStart) % cylinder;
  }
  const u32 oldStart = pi->StartSect;
  Progress* progress = new (std::nothrow) Progress();
  ZKSTATUS rc = ZK_NO_MEMORY;
  if (progress) {
    progress->SetTextById(MSG_MOVING_PARTITION);
    rc = zkMove(pi, newStart, flags & ~ENMOVE_FLAG_EXACT);
  }
  if (flags & ENMOVE_FLAG_EXACT) {
    if (cylFlag) pi->Flags |= PI_DOS_TYPE;
    if (pi->StartSect == oldStart) pi->ToNextCyl = savedToNext;
  }
  if (rc == ZK_OK) {
    switch (pi->Kind) {
      case PK_HPFS:
      case PK_FAT:
      case PK_FAT32:
      case PK_EXT2:
      case PK_EXT3:
      case PK_LINUX_SWAP:
      case PK_NTFS:
        (void)zkUpdateUsedFreeSects(pi, 0);  // figures only: the move stands
        break;
      case PK_NETWARE:
        if (NetWareEnabled()) (void)zkUpdateUsedFreeSects(pi, 0);  // figures only: the move stands
        break;
      default:
        break;
    }
  }
  (void)ComputeLegalOps(pi);  // always ZK_OK
  if (rc == ZK_OK) {
    if (!(pi->Flags & PI_LOGICAL) && pi->Disk && (pi->Disk->Flags & DI_BIOS_BOOT))
      (void)zkRemoveAvDataFiles();  // best effort: only stale anti-virus position files
  }
  if (progress) {
    (void)progress->Done();  // progress only: the move's status stands
    delete progress;
  }
  DbgLog(4, "\nenMove complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}
