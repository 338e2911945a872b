// The in-place change of a FAT volume to another size, cluster size, FAT type or
// root size. Only the clusters that must move are moved (those off the new cluster
// grid, under the new system area or past the new end); then the FAT, the tree and
// the boot sector are rebuilt around the data where it lies.
//
// While the volume is half-changed the partition is typed 0x3C, so no system
// mounts it; the moves run with the FAT in-progress marks armed.
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/BadSect.h"
#include "engine/windows/OsGates.h"
#include "fs/fat/FatBlock.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kAfterResize = 9;
constexpr char kEaName[] = "EA DATA. SF";
constexpr char kEaWorkName[] = "\xFF^DATA.XRV";

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

u8 TypeOfClusterCount(u32 clusters) {
  if (clusters < FAT12_CLUSTER_LIMIT) return 1;
  if (clusters < FAT16_CLUSTER_LIMIT) return 2;
  return 3;
}

void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// A volume that has just become FAT32 has no FSInfo sector yet: an empty one (and
// its copy after the backup boot sector) goes into the new reserved area, and the
// boot-sector write fills in the counts.
ZKSTATUS WriteFreshFsInfo(FAT_FILESYSTEM* fs) {
  const FAT_VOLUME_INFO* v = fs->volumeInfo;
  u8 s[FAT_SECTOR_BYTES] = {};
  Put32(s, 0x41615252);
  Put32(s + 484, 0x61417272);
  Put32(s + 488, 0xFFFFFFFF);
  Put32(s + 492, 0xFFFFFFFF);
  Put32(s + 508, 0xAA550000);
  const u32 h = static_cast<u32>(fs->handle);
  ZKSTATUS rc = ZK_OK;
  if (v->fsInfoSector != 0 && v->fsInfoSector < v->firstFatSector) rc = zkLogWrite(h, v->fsInfoSector, s, 1);
  const u32 copy = v->FsInfoCopySector();
  if (rc == ZK_OK && copy) rc = zkLogWrite(h, copy, s, 1);
  return rc != ZK_OK ? rc : fs->WriteBootSector(false);
}

// The converted copy takes the file's place under the file's own 8.3 entry (a
// rename would give "EA DATA. SF" a long name): the copy's entry goes first, so a
// cut leaves a lost chain rather than two entries on one; then the entry takes
// the copy's chain and size, and the old chain is freed.
ZKSTATUS TakeOverEaCopy(FAT_FILESYSTEM* fs) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_OPEN_FILE* ea = nullptr;
  FAT_OPEN_FILE* copy = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(fs, kEaName, &ea, 0);
  if (rc == ZK_OK) rc = fatfs::OpenFile(fs, kEaWorkName, &copy, 0);
  const u32 oldStart = rc == ZK_OK ? ea->StartCluster() : 0;
  if (rc == ZK_OK) rc = fatfs::RemoveEntry(fs, copy);
  if (rc == ZK_OK) {
    ea->SetStartCluster(copy->StartCluster());
    std::memcpy(ea->entry + 28, copy->entry + 28, 4);
    rc = ea->WriteEntry();
  }
  delete ea;
  delete copy;
  if (rc != ZK_OK) return rc;
  for (u32 c = oldStart, steps = 0; c >= 2 && c <= v->MaxCluster() && steps <= v->clusterCount; ++steps) {
    const u32 next = v->GetNextCluster(c);
    if (next == 0 || FatIsBad(next)) break;
    v->SetNextCluster(c, 0);
    if (next >= FAT_END_OF_CHAIN) break;
    c = next;
  }
  return fs->FlushFat();
}

bool PowerOfTwoUpTo128(u32 x) { return x >= 1 && x <= 128 && (x & (x - 1)) == 0; }

// The old cluster holding a partition sector; 2 for the system area, one past the
// highest for the tail after the last cluster.
u32 Holding(const FAT_VOLUME_INFO* v, u64 sector) {
  if (sector < v->FirstDataSect()) return 2;
  const u64 c = (sector - v->FirstDataSect()) / v->sectorsPerCluster + 2;
  return c > v->MaxCluster() ? v->MaxCluster() + 1 : static_cast<u32>(c);
}

// What every exit of the change has to undo or finish.
struct CHANGE_EXIT {
  FAT_FILESYSTEM* fs = nullptr;
  PART_INFO* pi = nullptr;
  u32 oldLength = 0;
  bool setBack = true;
  bool unlock = false;
  u32 unlockOptions = 0;
  bool eaCopied = false;
  bool succeeded = false;
  // The volume record grown ahead of the change while FAT writes are held; a
  // failure before the rebuild takes the record over gives the growth back.
  FAT_VOLUME_INFO* grown = nullptr;
  u32 oldTotal = 0, oldClusters = 0;
  u8 oldWide = 0;
  void UndoGrowth() {
    if (!grown || succeeded) return;
    const u32 added = grown->clusterCount - oldClusters;
    if (grown->fat->CountUsedClusters(oldClusters + 2, grown->MaxCluster()) != 0) {
      // Clusters were moved into the added sectors: the grown FAT does not fit the
      // old FAT area, so it is never written; the volume needs a check.
      fs->writeFault = ZK_FS_AREA;
      return;
    }
    grown->fat->RemoveEntries(added);
    grown->totalSectors = oldTotal;
    grown->clusterCount = oldClusters;
    if (fs->dirTree) {
      (void)fs->dirTree->SetBlockLimit(oldTotal);  // already failing: the first status stands
      fs->dirTree->wideClustersIn16 = oldWide;
    }
  }
  ~CHANGE_EXIT() {
    if (fs->volumeInfo == grown) UndoGrowth();
    // Only a failed change gets here with these set: its first status stands.
    if (setBack && pi && pi->NumSects != oldLength) (void)ResizePartitionEntry(pi, oldLength);
    if (unlock) (void)fs->Unlock(unlockOptions);
    if (succeeded && eaCopied) (void)fatfs::DeleteFile(fs, kEaWorkName, 0);  // a stray copy only: the change stands
    if (fs->volumeInfo) {
      delete fs->volumeInfo->moveMap;
      fs->volumeInfo->moveMap = nullptr;
    }
    if (pi && (pi->Flags & PI_ACTIVE) && !IsLogicalPartition(pi)) zkFlagRebootNeeded(0);
  }
};

}  // namespace

ZKSTATUS FAT_FILESYSTEM::ResizeFatVolume(FAT_LIMITS* limits, bool testNewSectors) {
  if (!limits) return Exit(ZK_BAD_PARAMETER, __LINE__);
  FAT_VOLUME_INFO* ov = volumeInfo;
  if (!ov || !ov->fat || !pi || ov->bytesPerSector == 0) return Exit(ZK_BAD_PARAMETER, __LINE__);
  if (writeFault) return Exit(writeFault, __LINE__);
  const u32 oldSpc = ov->sectorsPerCluster;
  const u8 originalType = pi->Type;
  const u32 newSpc = limits->GetNewClusterSize() / ov->bytesPerSector;
  const u32 newSize = limits->GetNewSize();
  const u8 newType = limits->GetFatType();
  if (!PowerOfTwoUpTo128(newSpc) || newType < 1 || newType > 3 || newSize == 0)
    return Exit(ZK_BAD_PARAMETER, __LINE__);
  FAT_PROGRESS_SCOPE whole;
  if (!whole) return Exit(ZK_NO_MEMORY, __LINE__);
  CHANGE_EXIT at;
  at.fs = this;
  at.pi = pi;
  at.oldLength = pi->NumSects;

  if (noEaFile) {
    ZKSTATUS rc = ClearEaHandles();
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }

  const u32 k = newSpc > oldSpc ? GetBestAlignmentOffset(newSpc) : 0;
  const bool toFat32 = ov->fatType != FAT_TYPE_32 && newType == 3;

  u32 reserved = 1, rootEntries = 0;
  if (toFat32) {
    reserved = ov->firstFatSector < 32 ? 32 : ov->firstFatSector;
  } else {
    ZKSTATUS rc = CountRootEntries(&rootEntries, false);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    const u32 requested = limits->GetNewRootEntries();
    const u8 oldType = ov->fatType == FAT_TYPE_32 ? 3 : ov->fatType == FAT_TYPE_12 ? 1 : 2;
    if (limits->GetNewStart() == pi->StartSect && newSize == ov->totalSectors && newSpc == oldSpc &&
        newType == oldType && requested != ov->rootEntries && requested > rootEntries)
      rootEntries = requested;
  }

  std::unique_ptr<FAT_VOLUME_INFO> nv(new (std::nothrow) FAT_VOLUME_INFO);
  if (!nv) return Exit(ZK_NO_MEMORY, __LINE__);
  const u32 phase = ov->FirstDataSect() + oldSpc * k;
  ZKSTATUS rc = nv->CalcLayout(reserved, ov->bytesPerSector, newSize, newSpc, phase, ov->fatCount, rootEntries,
                               newType == 3, false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  nv->hiddenSectors = ov->hiddenSectors;
  nv->fat32ExtFlags = ov->fat32ExtFlags;
  nv->fsInfoSector = ov->fsInfoSector;
  nv->backupBootSector = ov->backupBootSector;
  nv->serialNumber = ov->serialNumber;

  if (TypeOfClusterCount(nv->clusterCount) != newType) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "ClustSiz", __LINE__);
    return Exit(ZK_INVALID_FAT_PARAMETERS, __LINE__);
  }
  // The entry takes the new length only at the end, after the volume was rebuilt
  // for it: a length the table refuses is refused before anything is written.
  if (newSize != pi->NumSects) {
    const ZKSTATUS entry = CheckPartitionEntryResize(pi, newSize);
    if (entry != ZK_OK) return Exit(entry, __LINE__);
  }

  // Without an EA file the FAT on disk is not written until the end, so the old
  // volume can take the added sectors at once: moves may land there, and start
  // clusters above 0xFFFF keep their high half in the entries meanwhile.
  if (noEaFile && newSize > ov->totalSectors) {
    if (newSize > pi->NumSects) {
      rc = ResizePartitionEntry(pi, newSize);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    const u32 grownClusters = (newSize - ov->FirstDataSect()) / oldSpc;
    if (grownClusters > ov->clusterCount) {
      rc = FatEnsureDirTree(this);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
      FAT_DIR_BLOCKS* tree = dirTree;
      at.grown = ov;
      at.oldTotal = ov->totalSectors;
      at.oldClusters = ov->clusterCount;
      at.oldWide = tree->wideClustersIn16;
      rc = ov->fat->AddEntries(grownClusters - ov->clusterCount);
      if (rc != ZK_OK) {
        at.grown = nullptr;
        return Exit(rc, __LINE__);
      }
      ov->clusterCount = grownClusters;
      ov->totalSectors = newSize;
      rc = tree->SetBlockLimit(newSize);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
      tree->wideClustersIn16 = 1;
    } else {
      ov->totalSectors = newSize;
    }
  }


  // Old clusters with a sector in the new system area.
  const u32 newFirstData = nv->FirstDataSect();
  const bool systemGrows = newFirstData > ov->FirstDataSect();
  const u32 headLast = systemGrows ? Holding(ov, newFirstData - 1) : 0;
  auto badUnderSystem = [&]() {
    return systemGrows && headLast >= 2 && ov->CountBadClusters(2, headLast) != 0;
  };
  if (badUnderSystem()) return Exit(ZK_FS_AREA, __LINE__);

  // A caller's lock (the resize entry's, or a counted one) is left to the caller.
  if (!(pi->Flags & PI_LOG_LOCKED) && !(pi->LockBits & 1) && !locked) {
    rc = Lock();
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    at.unlock = true;
  }

  if (toFat32) {
    if (!IsLogicalPartition(pi)) {
      // Armed: a cut between the FAT copies of the backup file's flush leaves marks
      // the next start evens out, not two different FATs.
      const u32 armed = marksArmed;
      marksArmed = noEaFile ? armed : 1;
      rc = BackupBootSector();
      marksArmed = armed;
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    (void)whole->DisallowCancel();  // from here on a cancel is not taken
    // FAT copy 0 carries the marks before the type hides the partition: a cut in
    // between leaves a visible, marked volume the next start cleans, never an
    // unmarked 0x3C one. The other copies take theirs with their blocks.
    if (!noEaFile) {
      const u32 f0 = ov->GetNextCluster(0);
      ov->SetNextCluster(0, f0 <= 8 ? (f0 | 1) : 1);
      if (pi->Type != 0x3C) ov->SetNextCluster(1, pi->Type);
      rc = WriteFirstFatSectorMarks();
      if (rc == ZK_OK) rc = FlushDisk();
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    rc = SetFlexType();
    if (rc == ZK_OK) rc = FlushDisk();
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    at.setBack = false;
    u32 first = 0;
    const u32 armed = marksArmed;
    marksArmed = 1;
    rc = ConvertStaticRootToDynRoot(&first);
    marksArmed = armed;
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    ov->rootCluster = first;
  }

  bool eaStep = false;
  if (newSpc != oldSpc && newType != 3) {
    eaStep = true;
    whole->SetRange(0, 2);
    FAT_PROGRESS_SCOPE ea;
    if (!ea) return Exit(ZK_NO_MEMORY, __LINE__);
    ea->SetTextById(MSG_ADJUSTING_EXTENDED_ATTRIBUTES);
    (void)ea->SetPercent(0);  // progress only
    // The file is judged before the copy is made, so that a refusal writes nothing.
    rc = ConvertEaFileBefore(kEaName, newSpc, true);
    if (rc == ZK_OK) rc = fatfs::CopyFile(this, kEaName, kEaWorkName, 0);
    if (rc == ZK_FILE_EXISTS) {
      rc = fatfs::DeleteFile(this, kEaWorkName, 0);
      if (rc == ZK_OK) rc = fatfs::CopyFile(this, kEaName, kEaWorkName, 0);
    }
    if (rc == ZK_OK) {
      at.eaCopied = true;
      (void)ea->SetPercent(95);  // progress only
      rc = ConvertEaFileBefore(kEaWorkName, newSpc);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    } else if (rc != ZK_FILE_NOT_FOUND) {
      return Exit(rc, __LINE__);
    }
  }

  whole->SetRange(eaStep ? 3 : 0, 60);
  const u32 target = newFirstData + oldSpc * k;
  // A root chain of a FAT12/16 volume (the one being made into FAT32) is known by
  // no FAT32 boot sector yet: its first cluster is followed by hand.
  const bool followRoot = ov->fatType != FAT_TYPE_32 && ov->rootCluster >= 2;
  if (newSpc > oldSpc) {
    u32 root = ov->rootCluster;
    rc = AlignClusters(newSpc, k, target, newSize, followRoot ? &root : nullptr);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    if (followRoot) ov->rootCluster = ov->newDynamicRootCluster = root;
  } else {
    delete ov->moveMap;
    ov->moveMap = new (std::nothrow) CLUSTER_MAP_BLOCKS(ov->clusterCount + 2);
    if (!ov->moveMap || !ov->moveMap->IsUsable() || ov->moveMap->MakeEmpty(true) != ZK_OK)
      return Exit(ZK_NO_MEMORY, __LINE__);
    const bool headMoves = target > ov->FirstDataSect();
    const u32 head = headMoves ? Holding(ov, target - 1) : 0;
    if (headMoves) ov->ReserveClusters(2, head);
    // Old clusters with a sector at or past the new end of the data area.
    const u64 newEnd = static_cast<u64>(nv->FirstDataSect()) + static_cast<u64>(nv->clusterCount) * newSpc;
    const u32 tail = Holding(ov, newEnd);
    if (tail <= ov->MaxCluster()) {
      rc = MapClustersOutOfRange(tail, ov->MaxCluster());
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    if (headMoves) {
      if (badUnderSystem()) return Exit(ZK_FS_AREA, __LINE__);
      rc = MapClustersOutOfRange(2, head);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    ov->FreeReservedClusters(2, ov->MaxCluster());
    if (ov->moveMap->GetNextUsedCluster(2) != FAT_NONE) {
      u32 root = ov->rootCluster;
      if (followRoot) {
        const u32 t = ov->moveMap->GetNextCluster(root);
        if (t >= 2 && t < FAT_END_OF_CHAIN) root = t;
      }
      FAT_PROGRESS_SCOPE clearing;
      if (!clearing) return Exit(ZK_NO_MEMORY, __LINE__);
      clearing->SetTextById(MSG_CLEARING_TRUNCATED_PARTITION);
      const u32 armed = marksArmed;
      marksArmed = 1;
      rc = ExecuteMoveMap();
      marksArmed = armed;
      if (rc != ZK_OK) return Exit(rc, __LINE__);
      if (followRoot) ov->rootCluster = ov->newDynamicRootCluster = root;
    }
    delete ov->moveMap;
    ov->moveMap = nullptr;
  }

  BAD_SECT_LIST bad;
  if (newSize > pi->NumSects) {
    rc = ResizePartitionEntry(pi, newSize);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  bool tested = false;
  if (testNewSectors && newSize > ov->totalSectors) {
    whole->SetRange(61, 81);
    rc = bad.TestSects(static_cast<u32>(handle), ov->totalSectors, newSize - ov->totalSectors, MSG_CHECKING_BAD_SECTORS, 0);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    tested = true;
  }

  whole->SetRange(tested ? 81 : 61, 100);
  // FAT[0] and FAT[1] as the start-up recovery reads them, to every FAT copy: marked,
  // a cut leaves a volume the next start completes (copies made alike, type back).
  auto setMarks = [&](u32 f0, u32 f1) {
    FAT_VOLUME_INFO* v = volumeInfo;
    v->SetNextCluster(0, f0);
    v->SetNextCluster(1, f1);
    ZKSTATUS r = FlushFat();
    return r == ZK_OK ? FlushDisk() : r;
  };
  const bool marks = !noEaFile;
  // The old volume is hidden under 0x3C while marked; the marks go only right before
  // the rebuild's first write. (A FAT32 conversion keeps bit 1: its root is in a chain.)
  if (marks) rc = setMarks(toFat32 ? 3 : 1, originalType);
  else if (ov->GetNextCluster(0) < 8) rc = setMarks(0xFFFFFFF8, 0xFFFFFFFF);
  if (rc != ZK_OK) return Exit(rc, __LINE__);

  // A FAT32 volume made here gets its backup boot sector from the start.
  if (toFat32) backupMatches = true;
  DbgPrintf("Changing the cluster size from %d to %d sectors per cluster\r\n", oldSpc, newSpc);
  (void)whole->DisallowCancel();  // from here on a cancel is not taken
  rc = SetFlexType();
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc == ZK_OK && marks) rc = setMarks(0xFFFFFFF8, 0xFFFFFFFF);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  // From the rebuild's first directory write to its boot-sector write neither the
  // old nor the new volume is whole; nothing the start-up check reads can tell.
  rc = MigrateGeometry(nv.release(), bad.GetCount() ? &bad : nullptr);
  if (rc == ZK_OK && toFat32) rc = WriteFreshFsInfo(this);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  // The new volume is whole: marked at once (the next start then gives it its
  // type), before the entry takes its length. (Marks in the new FAT before its boot
  // sector would be read through the old one.)
  u8 newTypeByte = 0, newKind = 0;
  if (marks) {
    rc = ProperFatType(&newTypeByte, &newKind);
    if (rc == ZK_OK) rc = setMarks(1, newTypeByte);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  if (pi->NumSects != newSize) {
    rc = ResizePartitionEntry(pi, newSize);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }

  if (at.eaCopied) {
    // The rebuilt tree is on the disk: the file operations read it afresh.
    delete dirTree;
    dirTree = nullptr;
    fatfs::DropNameIndex(this);
    rc = ConvertEaFileAfter(kEaWorkName);
    if (rc == ZK_OK) rc = TakeOverEaCopy(this);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    at.eaCopied = false;
  }

  if (noEaFile) {
    noEaFile = 0;
    rc = WriteFat(0);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  rc = RestoreFatType();
  if (rc == ZK_OK && marks) rc = FlushDisk();
  if (rc == ZK_OK && marks) rc = setMarks(0xFFFFFFF8, 0xFFFFFFFF);
  if (rc == ZK_OK) rc = UpdateSavedBootSectors();
  u32 letter = 0;
  if (rc == ZK_OK) rc = zkAfterPartitionChange(kAfterResize, pi, &letter, pi->StartSect, pi->StartSect);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  at.setBack = false;

  if (at.unlock) {
    at.unlock = false;
    (void)Unlock(letter);  // the new volume is written: the change has succeeded
  }
  FAT_VOLUME_INFO* v = volumeInfo;
  const u64 inUse = static_cast<u64>(v->sectorsPerCluster) * v->GetUsedClusterCount() + v->FirstDataSect();
  const u64 freeSects = v->totalSectors > inUse ? v->totalSectors - inUse : 0;
  pi->FreeSects = static_cast<u32>(freeSects);
  pi->UsedSects = pi->NumSects > freeSects ? pi->NumSects - static_cast<u32>(freeSects) : 0;
  pi->OccupiedSects = static_cast<u32>(inUse);
  at.succeeded = true;
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::ResizeFatVolumeTo(u32 newSectors) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat || !pi) return Exit(ZK_BAD_PARAMETER, __LINE__);
  FAT_LIMITS limits;
  ZKSTATUS rc = GetGeometryLimits(&limits, false, false, false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  const u8 type = v->fatType == FAT_TYPE_32 ? 3 : v->fatType == FAT_TYPE_12 ? 1 : 2;
  const u32 clusterBytes = static_cast<u32>(v->sectorsPerCluster) * v->bytesPerSector;
  limits.SetSize(newSectors, 0);
  // The size alone is asked: the cluster size and type stay as they are.
  limits.SetNewStartAndSize(limits.GetNewStart(), limits.GetNewSize(), clusterBytes);
  limits.SetFatTypeAndRootEntries(type, v->rootEntries);
  if (limits.GetNewSize() != newSectors || limits.GetNewClusterSize() != clusterBytes ||
      limits.GetFatType() != type) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "ClustSiz", __LINE__);
    return Exit(ZK_INVALID_FAT_PARAMETERS, __LINE__);
  }
  return ResizeFatVolume(&limits, false);
}
