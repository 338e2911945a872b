// The resize entry, its per-kind worker and the variants.
#include "partops/Resize.h"

#include <new>

#include "bootconfig/BootNumbers.h"
#include "bootconfig/Grub.h"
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
#include "engine/disk/RebootMgr.h"
#include "engine/disk/UsedSpace.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/ResizeLimits.h"
#include "engine/windows/DiskRegistry.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsGates.h"
#include "engine/windows/OsVersion.h"
#include "fs/ext2/Ext2Resize.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/ntfs/NtfsCheckSummary.h"
#include "fs/ntfs/NtfsResize.h"
#include "fs/ntfs/NtfsRecluster.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/swap/SwapServices.h"
#include "partops/Move.h"
#include "partops/NtGrowVolume.h"
#include "platform/Clock.h"
#include "platform/Version.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kListCapacity = 100;
constexpr u32 kCountedMax = 1;
constexpr u32 kThreshold = 96;
// Compared for equality in enResize, not tested as a bit, so the Windows 2000 step runs only when
// the version mask holds this value and nothing else.
constexpr u32 kWin2000Mask = 0x40000;
constexpr u8 kNameByte = 3;   // first letter of the boot sector's file-system name

// The default behind g_fatStep. It narrows the masked flag word to a bool, so callers may pass the
// bare result of flags & RESIZE_FLAG_TEST_BAD.
ZKSTATUS ResizeFatVolumeStep(FAT_FILESYSTEM* fat, FAT_LIMITS* limits, u32 testBad) {
  return fat->ResizeFatVolume(limits, testBad != 0);
}

// The dispatcher always lets the worker change the table entry.
ZKSTATUS ntfsResizeStep(PART_INFO* pi, u32 newSects, u32 flags) {
  return ntfsResize(pi, newSects, 0, (flags & RESIZE_FLAG_TEST_BAD) ? NTFS_RESIZE_TEST_BAD : 0);
}

ZKSTATUS ntfsReclusterStep(PART_INFO* pi, u32 clusterBytes) { return ntfsRecluster(pi, clusterBytes); }

// The NetWare resize through the partition's file-system object (opened here
// when none is given), then its usage figures.
ZKSTATUS NetWareResizeStep(PART_INFO* pi, FILESYSTEM_BASE* given, PARTITION_LIMITS* limits, u32 testBad) {
  // The limits arrive as the base class. Limits of another kind make the cast null and are refused
  // before anything is opened.
  NETWARE_LIMITS* nl = dynamic_cast<NETWARE_LIMITS*>(limits);
  if (!nl) return ZK_BAD_PARAMETER;
  NETWARE_FILESYSTEM* fs = dynamic_cast<NETWARE_FILESYSTEM*>(given);
  // Set only when the object is opened here. A file system passed in by the caller never reaches
  // the close below and stays the caller's to close.
  NETWARE_FILESYSTEM* own = nullptr;
  if (!fs) {
    const ZKSTATUS rc = OpenNetWareFs(pi, &own);
    if (rc != ZK_OK) return rc;
    fs = own;
  }
  ZKSTATUS rc = fs->InitIfNeeded();
  if (rc == ZK_OK) rc = fs->Resize(nl, testBad, g_ErrorList);
  if (rc == ZK_OK) rc = fs->RefreshUsage();
  CloseNetWareFs(&own);
  return rc;
}

// Declared ahead because NetWareCheck uses it before its definition.
ZKSTATUS ResetErrorList();

// Volume checks of a NetWare partition before and after a change.
ZKSTATUS NetWareCheck(PART_INFO* pi) {
  ZKSTATUS rc = ResetErrorList();
  NETWARE_FILESYSTEM* fs = nullptr;
  if (rc == ZK_OK) rc = OpenNetWareFs(pi, &fs);
  if (rc == ZK_OK) rc = fs->CheckVolumes(g_ErrorList, 0);
  CloseNetWareFs(&fs);
  return rc;
}

ZKSTATUS enMoveStep(PART_INFO* pi, u32 newStart) { return enMove(pi, newStart, 0); }

// Both ResizeFat and enNoFailResize reach the FAT worker through this pointer, so a step set with
// SetResizeFatStep takes effect in both.
RESIZE_FAT_STEP g_fatStep = ResizeFatVolumeStep;

bool IsFatKind(u8 kind) { return kind == PK_FAT || kind == PK_FAT32; }

// False also when no options object exists. enResize and enNoFailResize then send a NetWare
// partition down the general path, where zkResize has no case for its kind.
bool NetWareEnabled() { return g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE); }

// The kinds checked before and after.
bool CheckedKind(u8 kind) {
  switch (kind) {
    case PK_FAT:
    case PK_FAT32:
    case PK_NTFS:
    case PK_HPFS:
    case PK_LINUX_SWAP:
    case PK_NETWARE:
    case PK_EXT2:
    case PK_EXT3:
      return true;
    default:
      return false;
  }
}

bool HasLetter(const PART_INFO* pi) {
  return (pi->DriveLetter >= 'A' && pi->DriveLetter <= 'Z') ||
         (pi->DriveLetter >= 'a' && pi->DriveLetter <= 'z');
}

// Gates the removal of anti-virus position files after a resize. A logical partition, or one
// without a disk record, answers false.
bool OnBiosBootPrimary(const PART_INFO* pi) {
  return !(pi->Flags & PI_LOGICAL) && pi->Disk && (pi->Disk->Flags & DI_BIOS_BOOT);
}

bool SetMember(const PART_INFO* pi) { return (pi->MemberFlags & PIM_SET_MEMBER) != 0; }

// Falls back to the disk's geometry when the partition has no figure of its own: 255 heads of 63
// sectors give 16,065. The answer is 0 when neither is known, so callers test it before stepping
// by cylinders.
u32 CylinderSects(const PART_INFO* pi) {
  if (pi->SectsPerCyl) return pi->SectsPerCyl;
  return pi->Disk ? u32(pi->Disk->Heads) * pi->Disk->SectorsPerTrack : 0;
}

// Units are counted in 512-byte sectors.
u32 ClusterBytes(const PART_INFO* pi) { return pi->SectsPerUnit * 512u; }

// Run before a check or resize so that errors gathered by an earlier pass don't count in this one.
// A missing list is reported as ZK_NO_MEMORY.
ZKSTATUS ResetErrorList() {
  if (!g_ErrorList) return ZK_NO_MEMORY;
  return g_ErrorList->Reset(kListCapacity, kCountedMax, kThreshold);
}

// Asked before a worker takes the end past cylinder 1024; 7 when declined.
ZKSTATUS AskCylinder1024(const PART_INFO* pi, u32 newSects) {
  // No question is put outside run mode 0, for a partition already flagged as beyond the limit, or
  // when there is no disk record to take the limit from.
  if (GetEngineRunMode() != 0 || (pi->Flags & PI_BEYOND_1024) || !pi->Disk) return ZK_OK;
  // The sum is made in 64 bits because start plus length can pass 32. An end exactly at Sects1024
  // still counts as within the limit.
  if (u64(pi->StartSect) + newSects <= pi->Disk->Sects1024 || SwIsSet(SW_I24)) return ZK_OK;
  const u32 answer = GetAppCallbacks()->MessageBox(GetString(MSG_MAY_NOT_BE_BOOTABLE),
                                                   RESIZE_CYL1024_FLAGS,
                                                   GetString(MSG_MOVING_PAST_CYLINDER_1023), 0);
  return answer == RESIZE_CYL1024_CANCEL ? ZK_CANCELED : ZK_OK;
}

// The FAT branch: a size the worker refuses in one step (2008) is reached through
// an intermediate size when the cluster size stays; the limits keep their start.
ZKSTATUS ResizeFat(PART_INFO* pi, FILESYSTEM_BASE* fs, PARTITION_LIMITS* limits, u32 flags,
                   bool* unsafe) {
  FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  FAT_LIMITS* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
  if (!fat || !fatLimits) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = fat->InitIfNeeded();
  if (rc != ZK_OK) return rc;
  // Settled before any step runs and used after the last one, so the type change is recorded only
  // when the whole resize has succeeded.
  const bool typeChanges = fatLimits->GetFatType() != fatLimits->GetOldFatType();
  const u32 testBad = flags & RESIZE_FLAG_TEST_BAD;
  rc = g_fatStep(fat, fatLimits, testBad);
  const u32 newCluster = fatLimits->GetNewClusterSize();
  // Only a ZK_LIMITS refusal is worth a detour, and only with the cluster size kept. A new cluster
  // size of 0 counts as keeping it.
  if (rc == ZK_LIMITS && (newCluster == 0 || newCluster == ClusterBytes(pi))) {
    // Saved because each intermediate step overwrites the size held in the limits. The request is
    // written back at the end, whether the detour worked or not, so the caller's limits hold what
    // was asked for.
    const u32 start = fatLimits->GetNewStart();
    const u32 target = fatLimits->GetNewSize();
    const u64 cylinder = pi->Disk ? u64(pi->Disk->Heads) * pi->Disk->SectorsPerTrack : 0;
    const u64 length = pi->NumSects;
    if (cylinder) {
      // Growing goes one cylinder past the present length first, then on to the target: with
      // 16,065 sectors a cylinder, 1,000,000 becomes 1,016,065. If that sum does not fit in 32
      // bits no step is tried and ZK_LIMITS stands.
      if (target > length) {
        if (length + cylinder <= 0xFFFFFFFFull) {
          fatLimits->SetNewStartAndSize(start, u32(length + cylinder), 0);
          rc = g_fatStep(fat, fatLimits, testBad);
        }
      } else {
        // Shrinking tries sizes one, two and three cylinders above the target, nearest first. From
        // 100,000 sectors to 60,000 with 16,065 a cylinder it tries 76,065 and 92,130. The third,
        // 108,195, is not below the present length, so the loop ends. Any status other than
        // ZK_LIMITS also ends it.
        for (u32 k = 1; k <= 3; ++k) {
          const u64 step = target + k * cylinder;
          if (step >= length) break;
          fatLimits->SetNewStartAndSize(start, u32(step), 0);
          rc = g_fatStep(fat, fatLimits, testBad);
          if (rc != ZK_LIMITS) break;
        }
      }
      // The intermediate size was accepted, so the second leg goes to the real target. A failure
      // here is returned even though the first leg went through.
      if (rc == ZK_OK) {
        fatLimits->SetNewStartAndSize(start, target, 0);
        rc = g_fatStep(fat, fatLimits, testBad);
      }
      fatLimits->SetNewStartAndSize(start, target, 0);
    }
  }
  if (rc != ZK_OK) {
    *unsafe = true;
    return rc;
  }
  // Reached only with success, after the failure exit above has marked the volume unsafe for the
  // caller.
  if (typeChanges) zkRecordPartitionChange(RESIZE_CHANGE_FAT_TYPE, pi, 0);
  return ZK_OK;
}

// An extended partition: its start through the move, its end through zkResize,
// then the type that fits where it ends.
ZKSTATUS ResizeExtended(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags, u32* unsafeWord) {
  ZKSTATUS rc = ZK_OK;
  // The end is worked out from the request before the move, in 64 bits. It is compared below with
  // pi as it stands after the move, so a move that already puts the end in place needs no resize.
  const u64 newEnd = u64(limits->GetNewStart()) + limits->GetNewSize();
  if (limits->GetNewStart() != pi->StartSect) rc = enMoveStep(pi, limits->GetNewStart());
  if (rc != ZK_OK) return rc;
  if (newEnd != u64(pi->StartSect) + pi->NumSects) {
    Progress* progress = new (std::nothrow) Progress();
    if (!progress) return ZK_NO_MEMORY;
    progress->SetTextById(MSG_RESIZING_PARTITION);
    // The present cluster size is passed, which asks for no change. zkResize gets a length, not an
    // end, so the start must already be right.
    rc = zkResize(pi, limits->GetNewSize(), flags, unsafeWord, ClusterBytes(pi));
    (void)progress->Done();  // the step is done: a late cancel changes nothing
    delete progress;
    // Rounding can leave the length as it was. That is no failure here, and the type below must
    // still be matched to the end.
    if (rc == ZK_UNCHANGED) rc = ZK_OK;
    if (rc != ZK_OK) return rc;
  }
  if (!pi->Disk) return ZK_OK;
  // Read again from pi, since zkResize rounds to cylinders and the real end may differ from the
  // one requested.
  const u64 end = u64(pi->StartSect) + pi->NumSects;
  // Type 0x0F is the LBA form of an extended partition, used when it ends past cylinder 1024, and
  // 0x05 is the form for one that ends within it. Other type values are left alone.
  if (end > pi->Disk->Sects1024 && pi->Type == 0x05)
    rc = SetPartitionType(pi, 0x0F, PK_EXTENDED);
  else if (end <= pi->Disk->Sects1024 && pi->Type == 0x0F)
    rc = SetPartitionType(pi, 0x05, PK_EXTENDED);
  return rc;
}

// Puts the file-system name's first letter back after the Windows 2000 step.
ZKSTATUS RestoreNtfsName(u32 handle, u8* sector) {
  // The whole sector is written back, so the buffer must be the one read from this volume, in
  // which only this byte was altered.
  sector[kNameByte] = 'N';
  return zkLogWrite(handle, 0, sector, 1);
}

}  // namespace

// Null puts the default worker back.
void SetResizeFatStep(RESIZE_FAT_STEP step) { g_fatStep = step ? step : ResizeFatVolumeStep; }

// The share of the progress range, in per cent, that each of the two checks takes. FAT's 7 gives
// the first check 0 to 7, the resize 7 to 93 and the second check 93 to 100. Linux swap is checked
// too but has no share, so its resize runs from 0 to 100.
u32 ResizeCheckWeight(u8 kind) {
  switch (kind) {
    case PK_FAT:
    case PK_FAT32:
      return 7;
    case PK_NTFS:
    case PK_EXT2:
    case PK_EXT3:
    case PK_NETWARE:
      return 10;
    case PK_HPFS:
      return 15;
    default:
      return 0;
  }
}

// Decides from the check's figures whether the clusters can change size, before anything is
// reclustered. Growing clusters waste more space per record, while shrinking them needs a larger
// cluster map, so the two directions are estimated differently.
ZKSTATUS CheckReclusterRoom(const PART_INFO* pi, const NTFS_CHECK_SUMMARY& s, u32 newSects,
                            u32 oldClusterBytes, u32 newClusterBytes) {
  if (!pi || oldClusterBytes == 0 || newClusterBytes == 0) return ZK_BAD_PARAMETER;
  const u64 oldSpc = oldClusterBytes / 512;
  // The room left once the sectors given up by a shrink are gone.
  u64 freeSects = pi->FreeSects;
  if (newSects < pi->NumSects) {
    const u64 given = pi->NumSects - newSects;
    // Held at 0 rather than wrapping when the shrink gives up more sectors than are free.
    freeSects = freeSects > given ? freeSects - given : 0;
  }
  // Record counts times a cluster-size difference pass 32 bits (70,000 records
  // from 4 KiB to 64 KiB): 64-bit throughout.
  if (newClusterBytes > oldClusterBytes) {
    // NTFS compression does not work with clusters above 4096 bytes, so a volume holding
    // compressed files cannot go past that size.
    if (newClusterBytes > 4096 && s.CompressedHoles > 0) {
      DbgPrintf("zkResize: new cluster > 4096 bytes w/ compressed files\n");
      return ZK_RESIZE_COMPRESSED;
    }
    const u64 records = u64(s.FileCount) + s.SystemRecordCount + s.DirectoryCount;
    // Each record is charged the full difference between a new and an old cluster. Going from 2048
    // to 4096 bytes with 10,000 records costs 40,000 sectors. The fixed 8192 and 100 holes at 4
    // sectors each bring the need to 48,592.
    const u64 need = records * (newClusterBytes - oldClusterBytes) / 512 + 8192 +
                     oldSpc * s.CompressedHoles;
    if (freeSects < need) {
      DbgPrintf("zkResize: No room to recluster larger\n");
      return ZK_RECLUSTER_ROOM;
    }
    // An index block below 4096 bytes must not be smaller than a cluster: 2048-byte blocks rule
    // out 4096-byte clusters, while 4096-byte blocks pass this test whatever the new size.
    if (s.SmallestIndexBlock < 4096 && s.SmallestIndexBlock < newClusterBytes) {
      DbgPrintf("zkResize: smallest IAB is smaller than requested cluster size\n");
      return ZK_BAD_CLUSTER;
    }
  } else {
    // For 8,000,000 sectors at 8 a cluster this gives 1,000,000 clusters, and so a need of 244 +
    // 8192 = 8436 sectors before holes are counted. The test on oldSpc keeps an old cluster size
    // under 512 bytes from dividing by zero.
    const u64 clusters = oldSpc ? pi->NumSects / oldSpc : 0;
    const u64 need = clusters / 4096 + 8192 + oldSpc * s.CompressedHoles;
    if (freeSects < need) {
      DbgPrintf("zkResize: No room to recluster smaller\n");
      return ZK_RECLUSTER_ROOM;
    }
  }
  return ZK_OK;
}

// Works on a partition whose log the caller has already locked, as enResize does, and refuses FAT,
// which has its own branch there. The requested length is first rounded to n, and every later step
// uses n, so the final length can differ from newSects.
ZKSTATUS zkResize(PART_INFO* pi, u32 newSects, u32 flags, u32* unsafe, u32 newClusterBytes) {
  if (!pi || !unsafe) return ZK_BAD_PARAMETER;
  if (!(pi->Flags & PI_LOG_LOCKED)) return ZK_LOCK_VIOLATION;
  *unsafe = 0;
  if (IsFatKind(pi->Kind)) return ZK_NOT_SUPPORTED;
  DbgPrintf("zkResize: Resize %s from %lu to %lu\n", GetPartitionDisplayName(pi), pi->NumSects,
            newSects);

  ZKSTATUS rc = ZK_OK;
  u32 n = newSects;
  {
    u32 minimum = 0, maximum = 0;
    rc = GetResizeMinMax(pi, &minimum, &maximum);
    if (rc == ZK_OK) {
      // Kept in 64 bits, as is m, so that adding cylinders near the top of the 32-bit range cannot
      // wrap.
      const u64 cylinder = CylinderSects(pi);
      u64 m = RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, newSects, ROUND_NEAREST);
      // Whole cylinders are added up to the minimum, then taken off down to the maximum. With
      // 16,065 a cylinder, a rounded 32,130 under a minimum of 40,000 becomes 48,195. The test
      // against the cylinder stops the unsigned value from passing below zero. Without geometry
      // the rounded length is used as it is.
      if (cylinder) {
        while (m < minimum) m += cylinder;
        while (m > maximum && m > cylinder) m -= cylinder;
      }
      n = m > 0xFFFFFFFFull ? 0xFFFFFFFFu : u32(m);
    }
  }

  const u32 oldCluster = ClusterBytes(pi);
  // Clusters are changed before the length, and only for NTFS when a different size is asked for.
  // A request of 0 keeps the present size.
  if (rc == ZK_OK && pi->Kind == PK_NTFS && newClusterBytes && newClusterBytes != oldCluster) {
    DbgPrintf("zkResize: Resize cluster %s from %lu to %lu\n", GetPartitionDisplayName(pi),
              oldCluster, newClusterBytes);
    NTFS_CHECK_SUMMARY summary{};
    rc = ntfsCheck(pi, &summary, 1);   // repairs offered
    // The room is judged against the rounded length n, the one the volume will really get, with
    // the figures the check has just filled in.
    if (rc == ZK_OK) rc = CheckReclusterRoom(pi, summary, n, oldCluster, newClusterBytes);
    if (rc == ZK_OK) rc = ntfsReclusterStep(pi, newClusterBytes);
  }

  // This comes after the recluster, so a request that changes only the cluster size still does its
  // work and then answers ZK_UNCHANGED. enResize turns that into success.
  if (rc == ZK_OK && n == pi->NumSects) {
    DbgPrintf("zkResize: ulNumSects == pPi->NumSects\n");
    rc = ZK_UNCHANGED;
  }

  if (rc == ZK_OK) {
    switch (pi->Kind) {
      case PK_UNFORMATTED:
        // With no file system to resize, only the table entry changes, and the whole new length is
        // then free.
        rc = CheckFormattedSinceStart(pi);
        if (rc == ZK_OK) rc = ResizePartitionEntry(pi, n);
        if (rc == ZK_OK) {
          pi->FreeSects = n;
          rc = UpdateUnformatted(pi);
        }
        break;
      case PK_NTFS:
        rc = AskCylinder1024(pi, n);
        if (rc == ZK_OK) rc = ntfsResizeStep(pi, n, flags);
        break;
      case PK_EXT2:
      case PK_EXT3:
        rc = AskCylinder1024(pi, n);
        if (rc == ZK_OK) rc = ext2Resize(pi, n, nullptr);
        if (rc == ZK_OK && pi->Disk) {
          // The volume is resized already: a grub that cannot be updated is only logged.
          const u32 number = GetLinuxPartitionNumber(pi);
          const ZKSTATUS grub = UpdateGrub(9, number, number, pi->Disk->DiskNumber);
          if (grub != ZK_OK) DbgPrintf("zkResize: UpdateGrub (zkRet == %lu)\n", static_cast<u32>(grub));
        }
        break;
      case PK_LINUX_SWAP:
        rc = swapResize(pi, n, nullptr, (flags & RESIZE_FLAG_TEST_BAD) ? SWAP_RESIZE_TEST_NEW : 0);
        break;
      case PK_EXTENDED:
        // Only the table entry changes here. ResizeExtended has already dealt with the start.
        rc = ResizePartitionEntry(pi, n);
        break;
      default:
        rc = ZK_NOT_SUPPORTED;
        break;
    }
  }

  if (rc == ZK_OK) {
    // Best effort: only stale anti-virus position files.
    if (OnBiosBootPrimary(pi)) (void)zkRemoveAvDataFiles();
    // Windows keeps its own record of a set member, so the registry and the reboot manager are
    // told as well, with the start sector naming the member.
    if (SetMember(pi) && pi->Disk) {
      (void)ntChangeFtSeg(pi->Disk->DiskNumber, pi->StartSect, pi);  // the registry copy: a miss is logged
      if (g_RebootManager) g_RebootManager->VolSetChanged(pi->Disk->DiskNumber, pi->StartSect, 0);
    }
    // Figures only: the resize stands.
    if (pi->Kind != PK_UNFORMATTED && pi->Kind != PK_EXTENDED) (void)zkUpdateUsedFreeSects(pi, 0);
  }
  (void)ComputeLegalOps(pi);  // always ZK_OK
  return rc;
}

// Opens and locks the partition's log, checks the file system, runs the worker for its kind and
// checks again. Each stage runs only while rc is ZK_OK, and a failure falls through to the end
// steps, which undo the temporary changes and release what was taken. The early returns are for
// missing arguments, a successful online growth and a refused lock.
ZKSTATUS enResize(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags) {
  if (!pi || !limits) return ZK_BAD_PARAMETER;
  DbgPrintf("\nenResize (%c:)...", pi->DriveLetter);
  const u32 newStart = limits->GetNewStart();
  const u32 newSize = limits->GetNewSize();
  // Taken before any work, because the workers change pi and the comparison would no longer tell
  // whether something was asked for.
  const bool changed = newStart != pi->StartSect || newSize != pi->NumSects;
  const u32 osMask = GetOsVersionMask();

  // Windows grows a mounted NTFS volume itself where it can.
  if (!(osMask & OS_MASK_NT4) && GetAppCallbacks()->AllowOnlineGrow() && newSize > pi->NumSects &&
      ntQueryIsMounted(pi) && pi->Kind == PK_NTFS) {
    // Success returns before any handle or lock is taken. A failure is only logged, and the
    // ordinary path starts from the beginning.
    const ZKSTATUS hot = ntGrowVolume(pi, newSize);
    if (hot == ZK_OK) {
      DbgPrintf("\nenResize hot complete (zkRet == ZK_OK)");
      return ZK_OK;
    }
    DbgPrintf("\nenResize hot failed (zkRet == %lu), try a ZK resize.", static_cast<u32>(hot));
  }

  ZKSTATUS rc = ZK_OK;
  u32 handle = 0;
  bool open = false;
  bool locked = false;
  bool unsafe = false;
  bool cylFlagCleared = false;
  bool nameLowered = false;   // byte 3 of the first sector holds 'n'
  u8 first[512] = {};
  u32 unsafeWord = 0;
  Progress* progress = nullptr;
  FILESYSTEM_BASE* fs = nullptr;
  const u32 weight = ResizeCheckWeight(pi->Kind);
  const bool checked = CheckedKind(pi->Kind);

  rc = zkLogOpen(pi, &handle);
  if (rc == ZK_OK) open = true;

  // Windows 2000 lets go of its NTFS volume only when it no longer takes it for one.
  const bool win2000Step = rc == ZK_OK && osMask == kWin2000Mask && pi->Kind == PK_NTFS &&
                           ntQueryIsMounted(pi) && HasLetter(pi);
  // The order matters: lock, lower the name's first letter on disk, unlock, read the drive layout,
  // then lock again below. The sector stays in first, so the name can be put back from it later.
  if (win2000Step) {
    rc = zkLogLock(handle);
    if (rc == ZK_ALREADY_LOCKED) rc = ZK_OK;
    if (rc == ZK_OK) rc = zkLogReadNoOverride(handle, 0, first, 1);
    if (rc == ZK_OK) {
      first[kNameByte] = 'n';
      rc = zkLogWrite(handle, 0, first, 1);
      // Set only once the write has succeeded, so the name is restored just when the disk really
      // holds the lowered one.
      if (rc == ZK_OK) nameLowered = true;
    }
    if (rc == ZK_OK) rc = zkLogUnlock(handle, 0);
    if (rc == ZK_OK && pi->Disk) {
      DRIVE_LAYOUT_INFORMATION* layout = nullptr;
      u32 length = 0;
      rc = ntGetDriveLayout(pi->Disk->hDisk, &layout, &length);
      if (rc == ZK_OK) ntFreeDriveLayout(layout);
    }
  }

  // After a failed Windows 2000 step the lock is not taken. rc already holds the failure, and the
  // end steps put the name back.
  if (open && (!win2000Step || rc == ZK_OK)) {
    const ZKSTATUS lock = zkLogLock(handle);
    if (lock != ZK_OK && lock != ZK_ALREADY_LOCKED) {
      // No NTFS driver mounts "nTFS": the name goes back even on this way out.
      if (nameLowered) (void)RestoreNtfsName(handle, first);  // already failing: the lock's status stands
      (void)zkLogClose(handle);  // an open handle: it closes
      DbgPrintf("\nenResize complete (zkRet == %lu)", static_cast<u32>(lock));
      return lock;
    }
    locked = true;
  }

  // Done under the new lock and before the check and the worker, which must see a normal NTFS boot
  // sector. If this write fails the flag stays set and the end steps try once more.
  if (rc == ZK_OK && nameLowered) {
    rc = RestoreNtfsName(handle, first);
    if (rc == ZK_OK) nameLowered = false;
  }

  if (rc == ZK_OK) {
    (void)zkNotifyDismount(pi);  // the lock holds the volume; a refused notice is logged
    rc = ResetErrorList();
  }

  // An extended partition gets no progress object here because ResizeExtended makes its own. That
  // is why progress is tested for null further down.
  if (rc == ZK_OK && pi->Kind != PK_EXTENDED) {
    progress = new (std::nothrow) Progress();
    if (!progress) {
      rc = ZK_NO_MEMORY;
    } else {
      // For limits that are not FAT the cast is null and the plain resizing text is used. The
      // distinction affects only the text shown.
      FAT_LIMITS* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
      const bool converting = fatLimits && ((fatLimits->GetFatType() == 3 && pi->Kind == PK_FAT) ||
                                            (fatLimits->GetFatType() == 2 && pi->Kind == PK_FAT32));
      progress->SetTextById(converting ? MSG_CONVERTING_PARTITION : MSG_RESIZING_PARTITION);
    }
  }

  // Lifted only for the length of this call. cylFlagCleared remembers it, so the end steps do not
  // give the flag to a partition that never had it.
  if (rc == ZK_OK && (flags & RESIZE_FLAG_NO_CYL_END) && (pi->Flags & PI_DOS_TYPE)) {
    pi->Flags &= ~PI_DOS_TYPE;
    cylFlagCleared = true;
  }

  if (rc == ZK_OK) {
    // Only these kinds need an open file-system object. For the others fs stays null and is passed
    // to the checks that way.
    if (IsFatKind(pi->Kind)) {
      rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
    } else if (pi->Kind == PK_NETWARE && NetWareEnabled()) {
      rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
      if (rc == ZK_OK) rc = fs->Init();
    }
  }

  if (rc == ZK_OK && checked) {
    // A partition already marked as checked skips the first check. The mark is cleared below in
    // either case, because the coming change makes the earlier result stale and the next resize
    // must check again.
    if (!(pi->Flags & PI_CHECKED)) {
      if (progress) progress->SetRange(0, weight);
      rc = zkCheckFs(pi, fs, 0);
    }
    if (rc == ZK_OK) {
      pi->Flags &= ~PI_CHECKED;
      if (progress) progress->SetRange(weight, 100 - weight);
    }
  }

  if (rc == ZK_OK) {
    if (IsFatKind(pi->Kind)) {
      rc = ResizeFat(pi, fs, limits, flags, &unsafe);
    } else if (pi->Kind == PK_NETWARE && NetWareEnabled()) {
      rc = NetWareResizeStep(pi, fs, limits, flags & RESIZE_FLAG_TEST_BAD);
    } else if (pi->Kind == PK_EXTENDED) {
      rc = ResizeExtended(pi, limits, flags, &unsafeWord);
    } else {
      rc = zkResize(pi, newSize, flags, &unsafeWord, limits->GetNewClusterSize());
      if (rc == ZK_OK) {
        // Four refusals below only ask for a remount and leave unsafe false. Any other failure may
        // have stopped part way, so it marks the volume for quarantine at unlock.
        zkRecordPartitionChange(RESIZE_CHANGE_RESIZED, pi, 0);
      } else if (rc == ZK_UNCHANGED) {
        // Already having the requested length counts as success, so the second check and the
        // notices still run.
        rc = ZK_OK;
      } else if (rc == ZK_SHRINK_ROOM || rc == ZK_RECLUSTER_ROOM ||
                 rc == ZK_BAD_CLUSTER || rc == ZK_RESIZE_COMPRESSED) {
        (void)zkNotifyMount(pi);  // the worker's status stands; a refused mount is logged
      } else {
        unsafe = true;
      }
    }
  }

  if (rc == ZK_OK && checked) {
    if (progress) progress->SetRange(100 - weight, 100);
    rc = zkCheckFs(pi, fs, 0);
  }

  if (rc == ZK_OK) {
    // Best effort: only stale anti-virus position files.
    if (OnBiosBootPrimary(pi)) (void)zkRemoveAvDataFiles();
    if (progress) (void)progress->Done();  // the work is done: a late cancel changes nothing
  }

  // The end steps, whatever happened.
  if (nameLowered && open) (void)RestoreNtfsName(handle, first);  // already failing: the first status stands
  if (cylFlagCleared) pi->Flags |= PI_DOS_TYPE;
  if (open) {
    // Quarantine is for a volume a worker may have left half changed, and for unformatted space
    // whose place or length was to change.
    const bool quarantine = unsafe || (rc == ZK_OK && pi->Kind == PK_UNFORMATTED && changed);
    // Releasing only: the resize's status stands.
    if (locked) (void)zkLogUnlock(handle, quarantine ? LOG_UNLOCK_QUARANTINE : 0);
    (void)zkLogClose(handle);  // an open handle: it closes
  }
  // A canceled resize also ends with the notices, since the volume was dismounted above and
  // Windows has to take it up again.
  if (rc == ZK_OK || rc == ZK_CANCELED) {
    // A set member cannot simply be announced again as a single volume, so a restart is asked for
    // instead.
    if (SetMember(pi)) {
      zkFlagRebootNeeded(0);
    } else if (changed) {
      (void)zkNotifyCreated(pi, pi->Kind, pi->DriveLetter);  // a notice to Windows: a refusal is logged
    } else {
      (void)zkNotifyMount(pi);  // a notice to Windows: a refusal is logged
    }
    if (osMask & OS_MASK_WIN2000_ON) {
      OSVERSIONINFOA version{};
      // GetVersionExA fails unless the structure's size is filled in first. Of the versions let
      // through, minor version 0, such as Windows 2000 (5.0), waits three seconds, while XP (5.1)
      // does not.
      version.dwOSVersionInfoSize = sizeof version;
      if (GetVersionExA(&version) && version.dwMinorVersion == 0) Sleep(3000);
    }
    if (rc == ZK_OK) (void)UpdateLegalOpsAllDisks();  // always ZK_OK
  }
  if (fs) CloseFileSystem(&fs);
  if (progress) {
    // On success Done was already called before the end steps, so it is called here only for a
    // failure.
    if (rc != ZK_OK) (void)progress->Done();  // already failing: the first status stands
    delete progress;
  }
  DbgPrintf("\nenResize complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

// Runs FAT and NetWare directly as check, resize and check again, without passing through
// enResize. An extended partition that keeps its end is only moved, and everything else goes to
// enResize, with a repair of the table entry after a failed growth.
ZKSTATUS enNoFailResize(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags) {
  if (!pi || !limits) return ZK_BAD_PARAMETER;
  // Cleared at the start so that the figures logged at the end cover this call.
  enResetTimingStats();
  DbgPrintf("\nenNoFailResize (%c:) ...", pi->DriveLetter);
  ZKSTATUS rc = ZK_OK;

  if (IsFatKind(pi->Kind)) {
    Progress* progress = new (std::nothrow) Progress();
    if (!progress) return ZK_NO_MEMORY;
    FILESYSTEM_BASE* fs = nullptr;
    progress->SetRange(0, 10);
    rc = ResetErrorList();
    if (rc == ZK_OK) rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
    // If the open failed fs is still null and so is the cast. The rc tests then keep fat from
    // being used, and its later null test skips the flush.
    FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
    FAT_LIMITS* fatLimits = dynamic_cast<FAT_LIMITS*>(limits);
    if (rc == ZK_OK && (!fat || !fatLimits)) rc = ZK_BAD_PARAMETER;
    if (rc == ZK_OK) rc = fat->InitIfNeeded();
    if (rc == ZK_OK) rc = FatCheck(fat);
    if (rc == ZK_OK) rc = fat->CheckEaDataFile();
    if (rc == ZK_OK) {
      progress->SetRange(11, 90);
      rc = g_fatStep(fat, fatLimits, flags & RESIZE_FLAG_TEST_BAD);
    }
    if (rc == ZK_OK) {
      progress->SetRange(91, 99);
      rc = ResetErrorList();
      if (rc == ZK_OK) rc = FatCheck(fat);
    }
    if (fat) {
      // Writes held back for a volume without an EA file go out here.
      const ZKSTATUS ended = fat->EndNoEaFile();
      // The flush runs after a failure too, but its status counts only when nothing failed before
      // it. It must come before the file system is closed.
      if (rc == ZK_OK) rc = ended;
    }
    (void)progress->Done();  // progress only: the step's status stands
    delete progress;
    if (fs) CloseFileSystem(&fs);
  } else if (pi->Kind == PK_NETWARE && NetWareEnabled()) {
    Progress progress;
    progress.SetRange(0, 10);
    rc = NetWareCheck(pi);
    if (rc == ZK_OK) {
      progress.SetRange(11, 90);
      // Null makes the step open and close its own object, as each NetWareCheck around it does.
      rc = NetWareResizeStep(pi, nullptr, limits, flags & RESIZE_FLAG_TEST_BAD);
    }
    if (rc == ZK_OK) {
      progress.SetRange(91, 99);
      rc = NetWareCheck(pi);
    }
    (void)progress.Done();  // progress only: the step's status stands
  } else if (pi->Kind == PK_EXTENDED && limits->GetMode() == LIMITS_KEEP_END) {
    rc = enMoveStep(pi, limits->GetNewStart());
  } else {
    // Noted before the call, because enResize may change NumSects even when it fails.
    const bool growing = limits->GetNewSize() > pi->NumSects;
    rc = enResize(pi, limits, flags);
    const u32 cylinder = CylinderSects(pi);
    // Only a failed growth is followed up: the table entry is extended to the next cylinder
    // boundary when the partition does not already end on one. Without a known cylinder size there
    // is no boundary to aim at.
    if (rc != ZK_OK && growing && cylinder) {
      const u32 toBoundary =
          RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl ? pi->SectsPerCyl : cylinder,
                          pi->NumSects, ROUND_UP);
      if (toBoundary != pi->NumSects) {
        DbgPrintf("\nenNoFailResize: resize due to error and not ending on cyl. boundary\n");
        (void)ResizePartitionEntry(pi, toBoundary);  // already failing: the resize's failure is returned
      }
    }
  }

  if (rc == ZK_OK) {
    // Needed here because the FAT and NetWare branches do not pass through zkResize, which
    // refreshes the figures itself. An extended partition has no usage of its own.
    if (pi->Kind != PK_EXTENDED) (void)zkUpdateUsedFreeSects(pi, 0);  // figures only: the resize stands
    // Best effort: only stale anti-virus position files.
    if (OnBiosBootPrimary(pi)) (void)zkRemoveAvDataFiles();
    (void)UpdateLegalOpsAllDisks();  // always ZK_OK
  }
  enLogTimingStats("enNoFailResize", 0xFFFFFFFFu);
  DbgPrintf("\nenNoFailResize complete (zkRet == %lu)\n", static_cast<u32>(rc));
  return rc;
}

// Resizes one segment of a NetWare partition, between two volume checks. The limits must hold a
// record for that segment, and the second check runs only when the resize succeeded.
ZKSTATUS enNetWareResizeSegment(PART_INFO* pi, PARTITION_LIMITS* limits, u32 flags, u32 segment) {
  if (!pi || !limits) return ZK_BAD_PARAMETER;
  if (pi->Kind != PK_NETWARE || !NetWareEnabled()) return ZK_NOT_SUPPORTED;
  NETWARE_LIMITS* nl = dynamic_cast<NETWARE_LIMITS*>(limits);
  if (!nl) return ZK_BAD_PARAMETER;
  Progress progress;
  progress.SetRange(0, 10);
  ZKSTATUS rc = NetWareCheck(pi);
  if (rc == ZK_OK) {
    progress.SetRange(11, 90);
    NETWARE_FILESYSTEM* fs = nullptr;
    rc = OpenNetWareFs(pi, &fs);
    SEGMENT_RESIZE_RECORD* record = nl->GetSegmentRecord(segment);
    // A failed open keeps its own status and leaves fs untouched. A segment without a record
    // answers ZK_SEGMENT_NOT_FOUND.
    if (rc == ZK_OK) rc = record ? fs->ResizeSegment(segment, record, flags & RESIZE_FLAG_TEST_BAD)
                                 : ZK_SEGMENT_NOT_FOUND;
    // Closed before the second check, which opens the partition afresh and so reads what was
    // really written.
    CloseNetWareFs(&fs);
  }
  if (rc == ZK_OK) {
    progress.SetRange(91, 99);
    rc = NetWareCheck(pi);
  }
  (void)progress.Done();  // progress only: the step's status stands
  if (rc == ZK_OK) {
    if (pi->Kind != PK_EXTENDED) (void)zkUpdateUsedFreeSects(pi, 0);  // figures only: the resize stands
    (void)UpdateLegalOpsAllDisks();  // always ZK_OK
  }
  return rc;
}
