// The engine's resize-limits entries over the limits objects and the FAT volume.
#include "engine/disk/ResizeLimitsEntry.h"

#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Options.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatLimits.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareLimits.h"
#include "partops/PartOpsServices.h"

namespace {

// Decides both the FAT branch of GetLimits and whether enGetResizeRootInfo accepts the partition.
bool IsFatKind(const PART_INFO* pi) { return pi->Kind == PK_FAT || pi->Kind == PK_FAT32; }

// Opens and initialises the partition's FAT object; *fs is to be closed by the caller.
ZKSTATUS OpenFat(PART_INFO* pi, FILESYSTEM_BASE** fs, FAT_FILESYSTEM** fat) {
  ZKSTATUS rc = OpenFileSystem(pi, fs, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  *fat = dynamic_cast<FAT_FILESYSTEM*>(*fs);
  // Another class of file system ends here with *fs still open, which is why both callers close it
  // on failure too.
  if (!*fat) return ZK_NOT_SUPPORTED;
  return (*fs)->InitIfNeeded();
}

// noFail: the "EA DATA. SF" file is looked for first; without one the FAT sizes
// are not bound by the EA handles' reach.
ZKSTATUS GetLimits(PART_INFO* pi, PARTITION_LIMITS** out, u32 walk, bool noFail) {
  if (!pi || !out) return ZK_BAD_PARAMETER;
  *out = nullptr;
  PARTITION_LIMITS* limits = nullptr;
  ZKSTATUS rc = ZK_OK;
  if (IsFatKind(pi)) {
    FILESYSTEM_BASE* fs = nullptr;
    FAT_FILESYSTEM* fat = nullptr;
    rc = OpenFat(pi, &fs, &fat);
    FAT_LIMITS* fl = nullptr;
    if (rc == ZK_OK) {
      fl = new (std::nothrow) FAT_LIMITS();
      if (!fl) rc = ZK_NO_MEMORY;
    }
    if (rc == ZK_OK) {
      // The scope gets a null pointer unless noFail is set. It ends with this block, before
      // CloseFileSystem, so it does not outlive the FAT object it was given.
      FAT_NO_EA_SCOPE scope(noFail ? fat : nullptr);
      if (noFail) rc = fat->CheckEaDataFile();
      if (rc == ZK_OK) rc = fat->GetGeometryLimits(fl, walk != 0, true, true);
    }
    CloseFileSystem(&fs);
    if (rc != ZK_OK) {
      // fl is still null when the open or the allocation failed, and deleting null does nothing.
      delete fl;
      return rc;
    }
    limits = fl;
  } else if (pi->Kind == PK_NETWARE && g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE)) {
    // A NetWare partition gets here only with ZK_OPTION_NETWARE set; otherwise it takes the
    // general limits below.
    NETWARE_LIMITS* nl = new (std::nothrow) NETWARE_LIMITS();
    if (!nl) return ZK_NO_MEMORY;
    NETWARE_FILESYSTEM* fs = nullptr;
    rc = OpenNetWareFs(pi, &fs);
    if (rc == ZK_OK) rc = fs->GetResizeLimits(nl);
    CloseNetWareFs(&fs);
    if (rc != ZK_OK) {
      delete nl;
      return rc;
    }
    limits = nl;
  } else {
    u32 minimum = 0, maximum = 0;
    // Asked before the object is allocated, so a failure has nothing to free.
    rc = GetResizeMinMax(pi, &minimum, &maximum);
    if (rc != ZK_OK) return rc;
    limits = new (std::nothrow) PARTITION_LIMITS();
    if (!limits) return ZK_NO_MEMORY;
    limits->Init(pi, minimum, maximum, pi->NumSects);
  }
  *out = limits;
  // *out is already set, so when enGetMoveInfo fails the caller receives an error and also an
  // object, one whose bounds were not set here. Failures before this point leave *out null.
  MOVE_INFO move{};
  rc = enGetMoveInfo(pi, &move);
  if (rc == ZK_OK) limits->SetBounds(move.RoomBefore, move.RoomAfter);
  return rc;
}

}  // namespace

// walk matters only for FAT kinds, where it goes to GetGeometryLimits; the other branches ignore
// it.
ZKSTATUS enGetResizeLimits(PART_INFO* pi, PARTITION_LIMITS** limits, u32 walk) {
  DbgLog(4, "\nenGetResizeLimits ...\n");
  const ZKSTATUS rc = GetLimits(pi, limits, walk, false);
  DbgLog(4, "\nenGetResizeLimits complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS enGetNoFailResizeLimits(PART_INFO* pi, PARTITION_LIMITS** limits, u32 walk) {
  DbgLog(4, "\n ...\n");
  const ZKSTATUS rc = GetLimits(pi, limits, walk, true);
  DbgLog(4, "\nenGetNoFailResizeLimits complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS enGetResizeRootInfo(PART_INFO* pi, RESIZE_ROOT_INFO* info) {
  DbgLog(4, "\nenGetResizeRootInfo ...");
  ZKSTATUS rc = ZK_OK;
  // Later steps run only while rc is ZK_OK, so a refused call still passes the single close and
  // the closing log line.
  if (!pi || !info || !IsFatKind(pi)) rc = ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* fs = nullptr;
  FAT_FILESYSTEM* fat = nullptr;
  if (rc == ZK_OK) rc = OpenFat(pi, &fs, &fat);
  u32 inUse = 0;
  if (rc == ZK_OK) rc = fat->CountRootEntries(&inUse, false);
  if (rc == ZK_OK) {
    const FAT_VOLUME_INFO* v = fat->volumeInfo;
    info->entriesInUse = inUse;
    // The root directory of FAT32 is an ordinary cluster chain with no fixed table, so its size is
    // given as 0.
    info->entries = v->fatType == FAT_TYPE_32 ? 0 : v->rootEntries;
    // Never below 512, nor below what is in use: 100 entries in use give 512, 700 give 700.
    info->smallestEntries = inUse > 512 ? inUse : 512;
    info->largestEntries = 1024;
    // A directory entry takes 32 bytes: 512-byte sectors with 4 to a cluster give 2048 / 32 = 64
    // entries.
    info->entriesPerCluster = static_cast<u32>(v->bytesPerSector) * v->sectorsPerCluster / 32;
  }
  CloseFileSystem(&fs);
  DbgLog(4, "\nenGetResizeRootInfo complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}
