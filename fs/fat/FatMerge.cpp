// The merge of two adjacent FAT partitions: the refusals first (one disk, nothing
// but free space or extended-partition records between them, both volumes clean,
// a layout the merged size can hold, a free name), then the roots, the shift of the
// right volume onto the merged grid, the alignment of both volumes' clusters, the
// new FAT, and last the partition table.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/EnCheck.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatMerge.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatOpenFile.h"
#include "fs/fat/FatProgressScope.h"
#include "fs/fat/FatShift.h"
#include "partops/MergeLayout.h"

namespace {
constexpr u32 kSector = 512;
constexpr u32 kNameBytes = 14;

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

bool IsFatKind(const PART_INFO* r) { return r->Kind == PK_FAT || r->Kind == PK_FAT32; }
bool PowerOfTwoUpTo128(u32 x) { return x >= 1 && x <= 128 && (x & (x - 1)) == 0; }

// The most severe unfixed finding above 64, as the partition check gives it.
ZKSTATUS CheckVolume(PART_INFO* pi, FAT_FILESYSTEM* fs) {
  if (g_ErrorList) {
    ZKSTATUS rc = g_ErrorList->Reset(ENCHECK_LIST_CAPACITY, ENCHECK_COUNTED_MAX, ENCHECK_THRESHOLD);
    if (rc != ZK_OK) return rc;
  }
  return zkCheckFs(pi, fs, 0);
}

// An open, initialised, locked FAT file system of a partition, given back on every exit.
class MERGE_FS {
 public:
  ~MERGE_FS() { Close(); }
  ZKSTATUS Open(PART_INFO* pi) {
    Close();
    pi_ = pi;
    ZKSTATUS rc = OpenFileSystem(pi, &base_, FS_MODE_EXCLUSIVE, 0, nullptr);
    if (rc != ZK_OK) return rc;
    fs_ = dynamic_cast<FAT_FILESYSTEM*>(base_);
    if (!fs_) return ZK_UNKNOWN_FILE_SYSTEM;
    rc = fs_->Init();
    if (rc == ZK_OK && !(pi->Flags & PI_LOG_LOCKED) && !(pi->LockBits & 1)) {
      rc = fs_->Lock();
      locked_ = rc == ZK_OK;
    }
    return rc;
  }
  void Close() {
    if (fs_ && locked_) (void)fs_->Unlock(0);  // the merge has its status; unlocking writes nothing
    locked_ = false;
    fs_ = nullptr;
    if (base_) CloseFileSystem(&base_);
    base_ = nullptr;
  }
  FAT_FILESYSTEM* operator->() const { return fs_; }
  FAT_FILESYSTEM* get() const { return fs_; }

 private:
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
  FAT_FILESYSTEM* fs_ = nullptr;
  bool locked_ = false;
};

// The root chain of a volume: the "DYN_ROOT" entry's cluster when the fixed root
// was converted (it follows every move of the chain), else the FAT32 root cluster,
// else 0.
u32 RootChain(FAT_FILESYSTEM* fs, bool converted) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  if (!converted) return v->fatType == FAT_TYPE_32 ? v->rootCluster : 0;
  u8 s[kSector];
  if (zkLogRead(static_cast<u32>(fs->handle), v->FirstRootSect(), s, 1) != ZK_OK) return 0;
  if (std::memcmp(s, "DYN_ROOT   ", 11) != 0) return 0;
  return s[26] | (s[27] << 8);
}

// FAT entry 0 takes the media mark again once nothing is pending on the volume.
ZKSTATUS ClearRootMark(FAT_FILESYSTEM* fs) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 f0 = v->GetNextCluster(0);
  if (f0 >= 8 || !(f0 & 2)) return ZK_OK;
  if ((f0 & ~2u) != 0) {
    v->SetNextCluster(0, f0 & ~2u);
  } else {
    v->SetNextCluster(0, FAT_END_OF_CHAIN);
    v->SetNextCluster(1, 0xFFFFFFFF);
  }
  return fs->FlushFat();
}

}  // namespace

ZKSTATUS zkValidateMergeDirectory(FAT_FILESYSTEM* fs, char* name) {
  if (!fs || !name || !IsValidShortName(name, false)) return ZK_BAD_PARAMETER;
  char base[kNameBytes] = {};
  std::strncpy(base, name, 8);
  if (char* dot = std::strchr(base, '.')) *dot = 0;
  char path[kNameBytes + 2] = {};
  std::snprintf(path, sizeof path, "\\%s", name);
  ZKSTATUS rc = ZK_OK;
  u32 number = 0;
  for (u32 attempt = 0; attempt < 1000; ++attempt) {
    FAT_OPEN_FILE* file = nullptr;
    rc = fatfs::OpenFile(fs, path, &file, 0);
    delete file;
    if (rc == ZK_OK) {
      rc = ZK_DUPLICATE_NAME;
      if (++number > 999) break;
      std::snprintf(path, sizeof path, "\\%.8s.%03u", base, number);   // .8: base is 8 at most, which GCC cannot see
      continue;
    }
    if (rc == ZK_FILE_NOT_FOUND) {
      rc = ZK_OK;
      if (number) {
        char was[kNameBytes];
        std::memcpy(was, name, kNameBytes);
        was[kNameBytes - 1] = 0;
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03u", number);
        std::snprintf(name, kNameBytes, "%.8s.%s", base, digits);
        DbgPrintf("zkValidateMergeDirectory: Changed merge directory from \"%s\" to \"%s.%s\".\n", was, base,
                  digits);
      }
    }
    break;
  }
  if (rc != ZK_OK) DbgPrintf("zkValidateMergeDirectory: Unable to resolve merge directory conflict of \"%s\"\n.", name);
  return rc;
}

ZKSTATUS MergeFatPartitions(PART_INFO* target, PART_INFO* second, u32 resultKind, u32 newSpc, char* name) {
  if (!target || !second || !name || target == second) return Exit(ZK_BAD_PARAMETER, __LINE__);
  if (!IsFatKind(target) || !IsFatKind(second) || !PowerOfTwoUpTo128(newSpc) ||
      (resultKind != FATMERGE_KIND_FAT16 && resultKind != FATMERGE_KIND_FAT32))
    return Exit(ZK_BAD_PARAMETER, __LINE__);
  const bool targetLeft = target->StartSect < second->StartSect;
  PART_INFO* left = targetLeft ? target : second;
  PART_INFO* right = targetLeft ? second : target;
  if (!MergeNeighbours(left, right)) {
    DbgPrintf("MergeFatPartitions: the partitions are not adjacent on one disk\n");
    return Exit(ZK_BAD_PARAMETER, __LINE__);
  }
  // A logical target on the right of a primary: the extended partition's start goes
  // down below the merged start, which must leave room for its EPBRs.
  u32 extStart = 0;
  if (IsLogicalPartition(target) && !IsLogicalPartition(second) && !targetLeft) {
    extStart = ExtendedStartBelow(target, second, left->StartSect);
    if (extStart == 0) {
      DbgPrintf("MergeFatPartitions: no room for the extended partition's start below the merged start\n");
      return Exit(ZK_BAD_PARAMETER, __LINE__);
    }
  }
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  const bool to32 = resultKind == FATMERGE_KIND_FAT32;

  // Both volumes opened and checked: a volume with findings is not merged.
  MERGE_FS targetFs, secondFs;
  progress->SetRange(0, 5);
  ZKSTATUS rc = targetFs.Open(target);
  if (rc == ZK_OK) rc = CheckVolume(target, targetFs.get());
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  progress->SetRange(5, 10);
  rc = secondFs.Open(second);
  if (rc == ZK_OK) rc = CheckVolume(second, secondFs.get());
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  // The check leaves its volume uninitialised.
  rc = targetFs->Init();
  if (rc == ZK_OK) rc = secondFs->Init();
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  FAT_FILESYSTEM* a = targetLeft ? targetFs.get() : secondFs.get();
  FAT_FILESYSTEM* b = targetLeft ? secondFs.get() : targetFs.get();
  if (a->writeFault || b->writeFault) return Exit(a->writeFault ? a->writeFault : b->writeFault, __LINE__);
  const bool target32 = targetFs->volumeInfo->fatType == FAT_TYPE_32;
  const bool second32 = secondFs->volumeInfo->fatType == FAT_TYPE_32;

  // The name, in the DOS form and free in the target's root.
  char dosName[kNameBytes] = {};
  CpConvertString(CP_KIND_DOS, dosName, g_CallerStringKind, name, sizeof dosName);
  CpStrUpr(CP_KIND_DOS, dosName);
  rc = zkValidateMergeDirectory(targetFs.get(), dosName);
  if (rc != ZK_OK) return Exit(rc, __LINE__);

  // The plan: the merged volume covers both partitions from the left's start.
  FAT_VOLUME_INFO* va = a->volumeInfo;
  FAT_VOLUME_INFO* vb = b->volumeInfo;
  const u32 newStart = left->StartSect;
  const u64 end = PartitionEnd(right);
  const u32 newLength = static_cast<u32>(end - newStart);
  const u32 k = va->sectorsPerCluster < newSpc ? a->GetBestAlignmentOffset(newSpc) : 0;
  const u32 phase = va->FirstDataSect() + va->sectorsPerCluster * k;
  u32 rootEntries = to32 ? 0 : targetFs->volumeInfo->rootEntries;
  if (target32 && !to32) {
    // The FAT32 root's chain becomes the fixed root, block for block, with a slot
    // left for the merge directory.
    FAT_VOLUME_INFO* vt = targetFs->volumeInfo;
    u32 clusters = 0;
    for (u32 c = vt->rootCluster; c >= 2 && c <= vt->MaxCluster(); c = vt->GetNextCluster(c))
      if (++clusters > vt->clusterCount) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    const u64 entries = (static_cast<u64>(clusters) * vt->sectorsPerCluster + 1) * (kSector / 32);
    rootEntries = va->fatType != FAT_TYPE_32 && va->rootEntries ? va->rootEntries : 512;
    if (entries > rootEntries) rootEntries = static_cast<u32>(entries);
    if (rootEntries > 0xFFF0) return Exit(ZK_ROOT_FULL, __LINE__);
  }
  FAT_VOLUME_INFO plan;
  rc = plan.CalcLayout(to32 ? 32 : 1, kSector, newLength, newSpc, phase, 2, rootEntries, to32, false);
  const bool kindFits = to32 ? plan.clusterCount >= FAT16_CLUSTER_LIMIT : plan.clusterCount < FAT16_CLUSTER_LIMIT;
  if (rc == ZK_OK && !kindFits) rc = ZK_INVALID_FAT_PARAMETERS;
  // The merged system area lies inside the left partition, before its last cluster.
  if (rc == ZK_OK && static_cast<u64>(plan.FirstDataSect()) + va->sectorsPerCluster >= left->NumSects)
    rc = ZK_INVALID_FAT_PARAMETERS;
  if (rc == ZK_OK && (newSpc < va->sectorsPerCluster || newSpc < vb->sectorsPerCluster)) rc = ZK_INVALID_FAT_PARAMETERS;
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  FAT_LAYOUT layout{};
  layout.totalSectors = newLength;
  layout.sectorsPerFat = plan.sectorsPerFat;
  layout.rootEntries = plan.rootEntries;
  layout.rootSectors = plan.RootDirSectors();
  layout.firstDataSector = plan.FirstDataSect();
  layout.sectorsPerCluster = newSpc;
  layout.clusters = plan.clusterCount;
  layout.reservedSectors = plan.firstFatSector;

  // The right volume's data moves up onto the merged grid.
  const u64 d = static_cast<u64>(right->StartSect) + vb->FirstDataSect();
  const u64 n = static_cast<u64>(newStart) + layout.firstDataSector;
  u32 shift = 0;
  if (n < d) {
    const u32 r = static_cast<u32>((d - n) % newSpc);
    shift = r ? newSpc - r : 0;
  } else {
    shift = static_cast<u32>((n - d) % newSpc);
  }

  // From here on the volumes change.
  progress->SetRange(10, 25);
  // A FAT12/16 target that becomes FAT32 keeps its old boot sector in a file.
  if (!target32 && to32) {
    rc = targetFs->BackupBootSector();
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  const bool leftConverted = targetLeft ? (!target32 && to32) : !second32;
  const bool rightConverted = targetLeft ? !second32 : (!target32 && to32);
  // Until the new FAT is built a failure leaves both volumes usable on their own: a
  // target root that became a chain goes back to the fixed root (best effort: the
  // merge's first status stands).
  bool targetRootChained = false;
  auto Fail = [&](ZKSTATUS r, int line) {
    if (targetRootChained) {
      FAT_FILESYSTEM* t = targetFs.get();
      delete t->dirTree;
      t->dirTree = nullptr;
      t->volumeInfo->newDynamicRootCluster = RootChain(t, true);
      if (t->volumeInfo->newDynamicRootCluster >= 2 && t->ConvertDynRootToStatic() == ZK_OK) (void)ClearRootMark(t);
    }
    return Exit(r, line);
  };
  for (FAT_FILESYSTEM* fs : {a, b}) {
    const bool isSecond = fs == secondFs.get();
    const bool converted = fs == a ? leftConverted : rightConverted;
    u32 chain = fs->volumeInfo->fatType == FAT_TYPE_32 ? fs->volumeInfo->rootCluster : 0;
    if (converted) {
      const u32 armed = fs->marksArmed;
      fs->marksArmed = 1;
      rc = fs->ConvertStaticRootToDynRoot(&chain);
      fs->marksArmed = armed;
      if (rc != ZK_OK) return Fail(rc, __LINE__);
      if (!isSecond) targetRootChained = true;
    }
    if (isSecond) {
      rc = fs->ConvertDynRootToSubDir(chain);
      // The chain is a subdirectory now: nothing for a start-up to put back.
      if (rc == ZK_OK) rc = ClearRootMark(fs);
      if (rc != ZK_OK) return Fail(rc, __LINE__);
    }
  }

  if (a->dirTree) a->dirTree->FreeStartClustList();
  if (b->dirTree) b->dirTree->FreeStartClustList();
  rc = AlignFatDataArea(right, shift, newSpc);
  if (rc != ZK_OK) return Fail(rc, __LINE__);
  delete b->dirTree;
  b->dirTree = nullptr;

  progress->SetRange(25, 35);
  va = a->volumeInfo;
  vb = b->volumeInfo;
  const bool leftAligned = va->sectorsPerCluster < newSpc;
  if (leftAligned) {
    rc = a->AlignClusters(newSpc, k, layout.firstDataSector, left->NumSects, nullptr);
    if (rc != ZK_OK) return Fail(rc, __LINE__);
  }
  if (vb->sectorsPerCluster < newSpc) {
    rc = b->AlignClusters(newSpc, 0, vb->FirstDataSect(), right->NumSects, nullptr);
    if (rc != ZK_OK) return Fail(rc, __LINE__);
  }

  // The left volume's clusters under the merged system area move out of it.
  progress->SetRange(35, 50);
  va = a->volumeInfo;
  if (!leftAligned && layout.firstDataSector > va->FirstDataSect()) {
    const u32 last = va->SectorToCluster(layout.firstDataSector - 1);
    if (va->CountUsedClusters(2, last) > va->CountBadClusters(2, last)) {
      delete va->moveMap;
      va->moveMap = new (std::nothrow) CLUSTER_MAP_BLOCKS(va->clusterCount + 2);
      if (!va->moveMap || !va->moveMap->IsUsable() || va->moveMap->MakeEmpty(true) != ZK_OK)
        return Fail(ZK_NO_MEMORY, __LINE__);
      rc = a->MapClustersOutOfRange(2, last);
      if (rc == ZK_OK) {
        const u32 armed = a->marksArmed;
        a->marksArmed = 1;
        rc = a->ExecuteMoveMap();
        a->marksArmed = armed;
      }
      delete va->moveMap;
      va->moveMap = nullptr;
      if (rc != ZK_OK) return Fail(rc, __LINE__);
    }
  }

  progress->SetRange(50, 90);
  const u32 leftRoot = RootChain(a, leftConverted);
  const u32 rightRoot = RootChain(b, rightConverted);
  rc = MergeFatVolumes(targetFs.get(), secondFs.get(), dosName, leftRoot, rightRoot, &layout, resultKind);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  progress->SetRange(90, 92);
  targetFs.Close();
  secondFs.Close();

  // The partition table: the second's entry goes, the target covers both.
  const bool targetLogical = IsLogicalPartition(target) != 0;
  const bool secondLogical = IsLogicalPartition(second) != 0;
  PART_INFO* doomed = second;
  rc = DeletePartitionEntry(&doomed, 1);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  if (targetLogical != secondLogical) {
    rc = FitExtendedAfterMerge(target, targetLeft, newStart, static_cast<u32>(end), extStart);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  target->MaxSize = newLength;
  if (!targetLeft) {
    if (targetLogical)
      rc = MoveLogicalPartitionEntry(target, newStart, target->NumSects + (target->StartSect - newStart));
    else
      rc = zkUpdatePt(target, newStart, static_cast<u32>(end));
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  target->MaxSize = newLength;
  if (target->NumSects != newLength) {
    rc = ResizePartitionEntry(target, newLength);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }

  // The target's own object over the merged range.
  rc = targetFs.Open(target);
  if (rc == ZK_OK) rc = targetFs->WriteBootSector(false);
  if (rc == ZK_OK) rc = targetFs->UpdateSavedBootCode();
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  FAT_VOLUME_INFO* v = targetFs->volumeInfo;
  u8 kind = 0;
  const bool withinReach = targetLogical || PartitionEnd(target) <= target->Disk->Sects1024;
  const u8 type = FatPartitionTypeByte(v->clusterCount, v->totalSectors, withinReach, &kind);
  rc = SetPartitionType(target, static_cast<u8>(type | (target->Type & 0x10)), kind);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  const u64 inUse = static_cast<u64>(v->sectorsPerCluster) * v->GetUsedClusterCount() + v->FirstDataSect();
  const u64 freeSects = v->totalSectors > inUse ? v->totalSectors - inUse : 0;
  target->FreeSects = static_cast<u32>(freeSects);
  target->UsedSects = target->NumSects > freeSects ? target->NumSects - static_cast<u32>(freeSects) : 0;
  target->OccupiedSects = static_cast<u32>(inUse);

  progress->SetRange(92, 100);
  rc = CheckVolume(target, targetFs.get());
  // The name used goes back to the caller.
  CpConvertString(g_CallerStringKind, name, CP_KIND_DOS, dosName, kNameBytes);
  return rc == ZK_OK ? ZK_OK : Exit(rc, __LINE__);
}
