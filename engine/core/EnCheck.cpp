// The partition check entry and the choice of the checker by file-system kind.
#include "engine/core/EnCheck.h"

#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Services.h"
#include "fs/fat/FatCheck.h"
#include "fs/fat/FatFs.h"
#include "fs/netware/NetWareServices.h"
#include "fs/ntfs/NtfsServices.h"
#include "fs/swap/SwapServices.h"

namespace {

constexpr u32 kNtfsWorkBytes = 116;
constexpr u32 kExt2WorkBytes = 104;

bool NetWareEnabled() { return g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE); }

// Of the records now in the list, the unfixed one of highest severity above 64
// decides (the first wins a tie); none leaves `result` as it is.
ZKSTATUS ResultFromErrorList(ZKSTATUS result) {
  if (!g_ErrorList) return result;
  ERROR_OBJECT* best = nullptr;
  const u32 count = g_ErrorList->GetCount();
  for (u32 i = 0; i < count; ++i) {
    ERROR_OBJECT* rec = nullptr;
    if (g_ErrorList->Retrieve(&rec, i) != ZK_OK || !rec) continue;
    if (rec->fixed || rec->severity <= 64) continue;
    if (!best || rec->severity > best->severity) best = rec;
  }
  return best ? ZKSTATUS(best->code) : result;
}

}  // namespace

ZKSTATUS zkCheckNTRegAlignment() {
  DbgPrintf("\nzkCheckNTRegAlignment\n");
  DbgPrintf("\nzkCheckNTRegAlignment complete");
  return ZK_OK;
}

ZKSTATUS zkCheckFs(PART_INFO* pi, FILESYSTEM_BASE* fs, u32 fix) {
  if (!pi) return ZK_BAD_PARAMETER;
  DbgPrintf("\nzkCheckFs (%c:)  ...", pi->DriveLetter);
  ZKSTATUS rc = ZK_OK;
  void* work = nullptr;
  bool fromList = true;

  if (SwIsSet(SW_SFC) && g_ErrorList) {
    // The first counted error halts the check.
    rc = g_ErrorList->SetLimits(96, 1);
    if (rc != ZK_OK) fromList = false;
  }

  if (rc == ZK_OK) {
    switch (pi->Kind) {
      case PK_FAT:
      case PK_FAT32: {
        (void)zkCheckNTRegAlignment();  // always ZK_OK: two detail lines
        FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
        rc = fat ? FatCheck(fat) : ZK_BAD_PARAMETER;
        break;
      }
      case PK_NTFS:
        (void)zkCheckNTRegAlignment();  // always ZK_OK: two detail lines
        rc = zkGetMemory(kNtfsWorkBytes, &work);
        if (rc == ZK_OK) rc = ntfsCheck(pi, work, fix ? 1 : 0);
        break;
      case PK_EXT2:
      case PK_EXT3:
        rc = zkGetMemory(kExt2WorkBytes, &work);
        if (rc == ZK_OK) rc = ext2Check(pi, work, fix);
        break;
      case PK_LINUX_SWAP:
        rc = swapCheck(pi, nullptr);
        break;
      case PK_BAD_TABLE:
        rc = g_ErrorList ? g_ErrorList->ReportError(pi->TableSect, ZK_SEVERITY_HALT, nullptr)
                         : ZK_NO_MEMORY;
        break;
      case PK_UNFORMATTED:
        rc = ZK_OK;
        break;
      case PK_NETWARE:
        rc = NetWareEnabled() ? NetWareCheckPartition(fs, g_ErrorList) : ZK_NOT_SUPPORTED;
        break;
      default:
        // NetWare's volume check is not part of this build: like any kind
        // without a checker.
        rc = ZK_NOT_SUPPORTED;
        break;
    }
    // A checker's own failure ends here; the kinds without one still take the
    // error list's answer.
    const bool checker = pi->Kind == PK_FAT || pi->Kind == PK_FAT32 || pi->Kind == PK_NTFS ||
                         pi->Kind == PK_EXT2 || pi->Kind == PK_EXT3 ||
                         pi->Kind == PK_LINUX_SWAP || pi->Kind == PK_BAD_TABLE ||
                         (pi->Kind == PK_NETWARE && NetWareEnabled());
    if (checker && rc != ZK_OK) fromList = false;
  }

  if (fromList) {
    rc = ResultFromErrorList(rc);
    if (rc == ZK_OK) pi->Flags |= PI_CHECKED;
  }
  (void)zkFreeMemory(&work);  // frees or logs a bad pointer; the check's result stands
  DbgPrintf("\nzkCheckFs complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS enCheck(PART_INFO* pi, u32 fix) {
  if (!pi) return ZK_BAD_PARAMETER;
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetNextRange(10);

  DbgTraceEnter("enCheck", 195, "..\\EnCheck", 56, 1);
  DbgLog(4, "Drive letter: (%c:)\n", pi->DriveLetter);
  if (g_ProgressMonitor) g_ProgressMonitor->SuspendTiming();

  ZKSTATUS rc = ZK_OK;
  u32 handle = 0;
  bool haveHandle = false;
  bool locked = false;
  FILESYSTEM_BASE* fs = nullptr;

  if (!g_ErrorList) {
    rc = ZK_NO_MEMORY;
  } else {
    rc = g_ErrorList->Reset(ENCHECK_LIST_CAPACITY, ENCHECK_COUNTED_MAX, ENCHECK_THRESHOLD);
  }

  if (rc == ZK_OK && pi->Kind != PK_BAD_TABLE) {
    rc = zkLogOpen(pi, &handle);
    if (rc == ZK_OK) {
      haveHandle = true;
      if (zkLogLock(handle) == ZK_OK) {
        locked = true;
      } else {
        DbgLog(4, "Unable to lock partition, cannot continue with check.\n");
        (void)zkLogClose(handle);  // the handle is open: it closes
        haveHandle = false;
        rc = ZK_OPEN_FILES;
      }
    }
  }

  if (rc == ZK_OK) {
    (void)progress->SetPercent(100);  // a cancel seen here stays set for the check's own polls
    progress->SetNextRange(99);
    if (pi->Kind == PK_FAT || pi->Kind == PK_FAT32) {
      rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
    } else if (pi->Kind == PK_NETWARE && NetWareEnabled()) {
      rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
      if (rc == ZK_OK) rc = fs->Init();
    }
  }

  if (rc == ZK_OK) {
    enResetTimingStats();
    rc = zkCheckFs(pi, fs, fix);
    enLogTimingStats("enCheck Stats", 0xFFFFFFFFu);
    // The ratings show in the record; the check's result stands.
    if (rc == ZK_OK) (void)ComputeLegalOps(pi);
  }

  if (haveHandle) {
    // Clean-up: the check's result stands; an unlock or close writes nothing.
    if (locked) (void)zkLogUnlock(handle, 0);
    (void)zkLogClose(handle);
  }
  if (fs) CloseFileSystem(&fs);
  (void)progress->Done();  // the check's result stands
  delete progress;
  DbgTraceExit("enCheck", rc);
  if (g_ProgressMonitor) g_ProgressMonitor->ResumeTiming();
  return rc;
}
