// The merge entry and its pair test.
#include "partops/Merge.h"

#include <cstring>
#include <new>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/WindowsHives.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "engine/fsbase/ResizeLimits.h"
#include "engine/windows/OsGates.h"
#include "engine/windows/OsVersion.h"
#include "fs/fat/FatMerge.h"
#include "fs/ntfs/NtfsMerge.h"
#include "partops/Move.h"
#include "partops/Resize.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kListCapacity = 100;
constexpr u32 kCountedMax = 1;
constexpr u32 kThreshold = 96;
constexpr u32 kChangeResized = 9;

// The option word is the merged volume's sectors per cluster.
ZKSTATUS MergeFatStep(PART_INFO* first, PART_INFO* second, u32 kind, u32 option, char* name) {
  return MergeFatPartitions(first, second, kind, option, name);
}
ZKSTATUS MergeNtfsStep(PART_INFO* first, PART_INFO* second, u32, u32, char* name) {
  return MergeNtfsPartitions(first, second, 0, name);
}

MERGE_JOIN g_fatJoin = MergeFatStep;
MERGE_JOIN g_ntfsJoin = MergeNtfsStep;

bool IsFat(const PART_INFO* pi) { return pi->Kind == PK_FAT || pi->Kind == PK_FAT32; }
bool OnBiosBootPrimary(const PART_INFO* pi) {
  return !(pi->Flags & PI_LOGICAL) && pi->Disk && (pi->Disk->Flags & DI_BIOS_BOOT);
}

// An extended partition between two primaries.
bool ExtendedBetween(const PART_INFO* a, const PART_INFO* b) {
  const PART_INFO* ext = a->Disk ? a->Disk->PrimaryExtended : nullptr;
  if (!ext) return false;
  const u32 low = a->StartSect < b->StartSect ? a->StartSect : b->StartSect;
  const u32 high = a->StartSect < b->StartSect ? b->StartSect : a->StartSect;
  return ext->StartSect > low && ext->StartSect < high;
}

// The second, lying before the first, shrinks by d and moves up by d so that its
// start keeps the first's cylinder alignment.
ZKSTATUS AlignSecond(PART_INFO* first, PART_INFO* second, Progress& progress) {
  if (first->ToNextCyl >= second->ToNextCyl) return ZK_OK;
  const u32 d = second->ToNextCyl - first->ToNextCyl;
  if (second->NumSects <= d) return ZK_LIMITS;
  const u32 start = second->StartSect;
  second->ToNextCyl = first->ToNextCyl;
  PARTITION_LIMITS* limits = nullptr;
  ZKSTATUS rc = enGetResizeLimits(second, &limits, 0);
  if (rc == ZK_OK && !limits) rc = ZK_NO_MEMORY;
  if (rc == ZK_OK) {
    limits->SetSize(second->NumSects - d, 0);
    if (limits->GetNewSize() != second->NumSects - d) {
      DbgPrintf("enMergePartitions: Limits did not accept new size.\n");
      rc = ZK_LIMITS;
    }
  }
  if (rc == ZK_OK) {
    const u32 disk = second->Disk ? second->Disk->DiskNumber : 0;
    const u32 testBad =
        g_EnginePreferences && g_EnginePreferences->CheckBadSectors(disk) ? RESIZE_FLAG_TEST_BAD : 0;
    const bool cylFlag = (second->Flags & PI_DOS_TYPE) != 0;
    second->Flags &= ~PI_DOS_TYPE;
    rc = enResize(second, limits, testBad);
    if (rc == ZK_OK) {
      progress.SetRange(5, 10);
      rc = enMove(second, start + d, ENMOVE_FLAG_EXACT | testBad);
    }
    if (cylFlag) second->Flags |= PI_DOS_TYPE;
  }
  delete limits;
  return rc;
}

}  // namespace

void SetMergeJoins(MERGE_JOIN fat, MERGE_JOIN ntfs) {
  g_fatJoin = fat ? fat : MergeFatStep;
  g_ntfsJoin = ntfs ? ntfs : MergeNtfsStep;
}

ZKSTATUS zkCanMerge(PART_INFO* first, PART_INFO* second) {
  if (!first || !second) return ZK_BAD_PARAMETER;
  if (first->Disk != second->Disk || !first->Disk) {
    DbgPrintf("zkCanMerge: ERROR - Partitions not on same drive.\n");
    return ZK_INVALID_PAIR;
  }
  const DISK_INFO* di = first->Disk;
  if (IsLogicalDataPartition(first) && !IsLogicalDataPartition(second) && first->StartSect < second->StartSect) {
    const u32 c = u32(di->Heads) * di->SectorsPerTrack;
    if (first->StartSect <= c || first->ToNextCyl != c - di->SectorsPerTrack) {
      DbgPrintf("zkCanMerge: ERROR - No room for extended partition.\n");
      return ZK_INVALID_PAIR;
    }
  }
  PART_INFO* low = first->StartSect < second->StartSect ? first : second;
  PART_INFO* high = low == first ? second : first;
  for (PART_INFO* r = low->Next;; r = r->Next) {
    if (!r) {
      DbgPrintf("zkCanMerge: ERROR - NULL pi on right of first partition.\n");
      return ZK_INVALID_PAIR;
    }
    if (r == high) break;
    if (r->Type != 0x00 && r->Type != 0x05 && r->Type != 0x0F && r->Type != 0x85) {
      DbgPrintf("zkCanMerge: ERROR - data partition exists between merge candidates.\n");
      return ZK_INVALID_PAIR;
    }
  }
  return ZK_OK;
}

ZKSTATUS enMergePartitions(PART_INFO* first, PART_INFO* second, u32 kind, u32 option,
                           const char* name) {
  if (!first || !second || !name || !*name || std::strlen(name) > MERGE_NAME_MAX)
    return ZK_BAD_PARAMETER;
  char folder[MERGE_NAME_MAX + 1] = {};
  std::strcpy(folder, name);
  const u32 secondStart = second->StartSect;
  const bool secondBefore = second->StartSect < first->StartSect;
  const u32 secondSignature = second->Disk ? second->Disk->NtSignature : 0;

  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_MERGING_PARTITIONS);
  progress->SetRange(0, 5);

  ZKSTATUS rc = ZK_OK;
  if (!IsLogicalDataPartition(first) && !IsLogicalDataPartition(second) && ExtendedBetween(first, second))
    rc = ZK_INVALID_PAIR;
  if (rc == ZK_OK) rc = zkCanMerge(first, second);
  if (rc == ZK_OK) rc = g_ErrorList ? g_ErrorList->Reset(kListCapacity, kCountedMax, kThreshold)
                                    : ZK_NO_MEMORY;
  if (rc == ZK_OK && secondBefore) rc = AlignSecond(first, second, *progress);

  u32 firstHandle = 0, secondHandle = 0;
  bool firstOpen = false, secondOpen = false, firstLocked = false, secondLocked = false;
  if (rc == ZK_OK) {
    progress->SetRange(10, 11);
    rc = zkLogOpen(first, &firstHandle);
    if (rc == ZK_OK) firstOpen = true;
    if (rc == ZK_OK) rc = zkLogOpen(second, &secondHandle);
    if (rc == ZK_OK) secondOpen = true;
    if (rc == ZK_OK) {
      rc = zkLogLock(firstHandle);
      if (rc == ZK_OK) firstLocked = true;
    }
    if (rc == ZK_OK) {
      rc = zkLogLock(secondHandle);
      if (rc == ZK_OK) secondLocked = true;
    }
    if (rc == ZK_OK) {
      (void)zkNotifyDismount(first);  // the lock holds the volume; a refused notice is logged
      (void)zkNotifyDismount(second);  // the lock holds the volume; a refused notice is logged
      if (GetOsVersionMask() & OS_MASK_WIN2000_ON) {
        (void)zkLogUnlock(firstHandle, 0);  // releasing only: the close lets go in any case
        firstLocked = false;
      }
      (void)zkLogUnlock(secondHandle, 0);  // releasing only: the close lets go in any case
      secondLocked = false;
    }
  }
  // Best effort: only stale anti-virus position files.
  if (rc == ZK_OK && OnBiosBootPrimary(second)) (void)zkRemoveAvDataFiles();

  // The boot files are renumbered after the join only: a refused or failed join
  // leaves them naming the partitions that are still there.
  REMOVED_PARTITION removed{};
  if (rc == ZK_OK) rc = NoteRemovedPartition(second, &removed);

  PART_INFO* copy = nullptr;
  if (rc == ZK_OK) {
    copy = ClonePartInfo(second);
    if (!copy) rc = ZK_NO_MEMORY;
    // The join frees the second's record: its handle holds the copy meanwhile.
    if (copy && secondOpen) (void)zkLogSetPartInfo(secondHandle, copy);  // an open handle: always ZK_OK
    progress->SetRange(11, 100);
  }

  if (rc == ZK_OK) {
    switch (kind & 0xFF) {
      case MERGE_KIND_FAT:
      case MERGE_KIND_FAT32:
        if (!IsFat(first) || !IsFat(second)) {
          DbgPrintf("enMergePartitions: ERROR - Merging a non-FAT partition into a FAT partition.\n");
          rc = ZK_INVALID_PAIR;
          break;
        }
        rc = g_fatJoin(first, second, kind, option, folder);
        if (rc == ZK_OK) zkRecordPartitionChange(kChangeResized, first, 0);
        break;
      case MERGE_KIND_NTFS:
        if (first->Kind != PK_NTFS || second->Kind != PK_NTFS) {
          DbgPrintf("enMergePartitions: ERROR - Merging a non-NTFS partition into a NTFS partition.\n");
          rc = ZK_INVALID_PAIR;
          break;
        }
        rc = g_ntfsJoin(first, second, MERGE_KIND_NTFS, 0, folder);
        break;
      default:
        rc = ZK_NOT_SUPPORTED;
        break;
    }
  }

  bool quarantine = false;
  if (rc == ZK_OK) {
    const ZKSTATUS boot = UpdateDLAndDNs(BOOT_CHANGE_REMOVED, first, nullptr, &removed);
    if (boot != ZK_OK) DbgPrintf("enMergePartitions: UpdateDLAndDNs (zkRet == %lu)\n", static_cast<u32>(boot));
    // Best effort: only stale anti-virus position files.
    if (OnBiosBootPrimary(first)) (void)zkRemoveAvDataFiles();
    if (first->Disk) {
      (void)RemoveFreeSpaceEntries(first->Disk);  // ZK_OK for a disk
      (void)RebuildFreeSpaceEntries(first->Disk);  // free areas in memory only: the join stands
    }
    if (zkNotifyCreated(first, first->Kind, first->DriveLetter) != ZK_OK) quarantine = true;
    (void)UpdateLegalOpsAllDisks();  // always ZK_OK
    const u32 os = GetOsVersionMask();
    if ((os & OS_MASK_NT_FAMILY) && !(os & OS_MASK_WIN2000_ON) && first->Disk &&
        first->Disk->NtSignature && secondBefore) {
      rc = UpdateDisk(first, first->Disk->NtSignature, first->StartSect, secondSignature,
                      secondStart);
      DbgPrintf("\nUpdateDisk complete (zkRet == %lu)", static_cast<u32>(rc));
    }
    if (rc == ZK_OK) (void)progress->Done();  // the work is done: a late cancel changes nothing
  }

  delete progress;
  // Releasing only: the merge's status stands.
  if (firstLocked) (void)zkLogUnlock(firstHandle, quarantine ? LOG_UNLOCK_QUARANTINE : 0);
  if (firstOpen) (void)zkLogClose(firstHandle);  // an open handle: it closes
  if (secondOpen && copy) {
    if (rc == ZK_OK) {
      (void)zkNotifyDeleted(copy);  // a notice to Windows: a refusal is logged
      if (first->Kind != PK_NTFS) zkFlagRebootNeeded(0);
    }
  }
  if (secondLocked) (void)zkLogUnlock(secondHandle, 0);  // releasing only: the merge's status stands
  if (secondOpen) (void)zkLogClose(secondHandle);  // an open handle: it closes
  if (copy) (void)FreePartInfoClone(&copy);  // frees a copy in memory: always 0
  return rc;
}
