// Linux swap entry points of the engine core, and the format and resize workers.
#include "fs/swap/SwapServices.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/swap/SwapFs.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kMinSects = 80;
constexpr u32 kNoTestLimit = 0xFFFFFFFF;       // collect every bad sector

u32 GetU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

LINUX_SWAP_FILESYSTEM* AsSwap(FILESYSTEM_BASE* fs) {
  return dynamic_cast<LINUX_SWAP_FILESYSTEM*>(fs);
}

// Reads the given sectors and adds the bad ones to the header.
ZKSTATUS TestAndAdd(LINUX_SWAP_FILESYSTEM* swap, u32 first, u32 count) {
  BAD_SECT_LIST* bad = new (std::nothrow) BAD_SECT_LIST;
  if (!bad) return ZK_NO_OBJECT;
  ZKSTATUS rc = bad->TestSects(static_cast<u32>(swap->handle), first, count, MSG_CHECKING_BAD_SECTORS,
                               kNoTestLimit);
  if (rc == ZK_OK) rc = swap->AddBadSectors(bad);
  delete bad;
  return rc;
}

}  // namespace

ZKSTATUS swapGetVolumeLabel(PART_INFO* pi, char* dest, u32 destSize) {
  if (!pi) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ZK_OK;
  if (pi->Label[0] != 'S') {
    FILESYSTEM_BASE* fs = nullptr;
    rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, PK_LINUX_SWAP, nullptr);
    if (rc != ZK_OK || !fs) return ZK_NO_MEMORY;
    rc = fs->Init();
    (void)fs->UnInit();  // loaded to read only: nothing to write back
    CloseFileSystem(&fs);
  }
  if (dest && dest != pi->Label && destSize) {
    std::memset(dest, 0, destSize);
    std::memcpy(dest, pi->Label, std::min<size_t>(strnlen(pi->Label, sizeof pi->Label), destSize - 1));
  }
  return rc;
}

ZKSTATUS swapGetUsedSects(PART_INFO* pi, u32* freeSects) {
  if (!pi) return ZK_OK;
  pi->FileCount = 0;
  // A partition too small for its header has no free space rather than a huge one.
  u32 free = pi->NumSects > SWAP_HEADER_SECTS ? pi->NumSects - SWAP_HEADER_SECTS : 0;
  if (freeSects) *freeSects = free;
  return ZK_OK;
}

ZKSTATUS swapGetInfo(FILESYSTEM_BASE* fs, SWAP_INFO* info) {
  LINUX_SWAP_FILESYSTEM* swap = AsSwap(fs);
  if (!swap || !info || !swap->pi) return ZK_BAD_PARAMETER;
  PART_INFO* pi = swap->pi;
  *info = SWAP_INFO{};
  info->StartSect = pi->StartSect;
  info->LastSect = pi->NumSects ? pi->StartSect + pi->NumSects - 1 : pi->StartSect;
  if (pi->Disk) {
    (void)LbaToChs(info->StartSect, pi->Disk, &info->StartChs);  // always ZK_OK
    (void)LbaToChs(info->LastSect, pi->Disk, &info->LastChs);
    info->DiskCylinders = pi->Disk->Cylinders;
    info->DiskHeads = pi->Disk->Heads;
    info->DiskSectorsPerTrack = pi->Disk->SectorsPerTrack;
  }
  info->Sectors = pi->NumSects;
  info->SectsPerUnit = SWAP_PAGE_SECTS;
  const u64 bad = u64(swap->BadPageCount()) * SWAP_PAGE_SECTS;
  info->BadSects = static_cast<u32>(std::min<u64>(bad, pi->NumSects));
  const u64 used = u64(info->BadSects) + SWAP_HEADER_SECTS;
  info->FreeSects = pi->NumSects > used ? static_cast<u32>(pi->NumSects - used) : 0;
  return ZK_OK;
}

ZKSTATUS swapGetPartitionInfo(PART_INFO* pi, SWAP_INFO* info) {
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, PK_LINUX_SWAP, nullptr);
  if (rc != ZK_OK) return rc;
  rc = fs->Init();
  if (rc == ZK_OK) rc = swapGetInfo(fs, info);
  (void)fs->UnInit();  // loaded to read only: nothing to write back
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS swapCheck(PART_INFO* pi, void* info) {
  if (!pi) return ZK_BAD_PARAMETER;
  Progress progress;
  (void)progress.SetPercent(30);  // a cancel seen here stays for the Done below
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, PK_LINUX_SWAP, nullptr);
  if (rc != ZK_OK) return rc;
  LINUX_SWAP_FILESYSTEM* swap = AsSwap(fs);
  rc = swap ? swap->Init() : ZK_BAD_PARAMETER;
  if (rc == ZK_OK) {
    const u8* h = swap->HeaderImage();
    if (!swap->IsVersion0()) {
      const u32 bad = GetU32(h + SWAP_V1_BAD_COUNT);
      if (GetU32(h + SWAP_V1_VERSION) != 1 ||
          u64(pi->NumSects) < u64(swap->pageCount) * SWAP_PAGE_SECTS ||
          std::memcmp(h + SWAP_SIG_OFFSET, "SWAPSPACE2", 10) != 0 || bad > SWAP_V1_MAX_BAD)
        rc = ZK_BOOT_SECTOR;
      // The kernel refuses a list naming the header page or a page past the area.
      for (u32 i = 0; rc == ZK_OK && i < bad; ++i) {
        const u32 page = GetU32(h + SWAP_V1_BAD_LIST + 4 * i);
        if (page == 0 || page >= swap->pageCount) rc = ZK_BOOT_SECTOR;
      }
    } else {
      if ((h[0] & 1) || std::memcmp(h + SWAP_SIG_OFFSET, "SWAP-SPACE", 10) != 0)
        rc = ZK_BOOT_SECTOR;
      if (rc == ZK_OK) (void)progress.SetPercent(70);
      for (u32 page = swap->pageCount; rc == ZK_OK && page < SWAP_V0_MAX_PAGES; ++page)
        if ((h[page / 8] >> (page % 8)) & 1) rc = ZK_BOOT_SECTOR;
    }
    if (rc == ZK_OK && info) rc = swapGetInfo(fs, static_cast<SWAP_INFO*>(info));
  }
  if (rc == ZK_OK) rc = progress.Done();
  if (swap) (void)swap->UnInit();  // the check changes nothing: no write back
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS swapFormat(PART_INFO* pi, u32 testAll) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (pi->NumSects < kMinSects) return ZK_TOO_SMALL;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, FS_MODE_EXCLUSIVE, PK_LINUX_SWAP, nullptr);
  if (rc != ZK_OK) return rc;
  LINUX_SWAP_FILESYSTEM* swap = AsSwap(fs);
  // Version 0 serves no current kernel: every format is version 1.
  rc = swap ? swap->SwapLoad(1, 1) : ZK_BAD_PARAMETER;
  if (rc == ZK_OK) {
    Progress progress;
    (void)progress.SetPercent(10);  // a cancel seen here stays for the Done below
    progress.SetRange(10, 90);
    rc = TestAndAdd(swap, 0, testAll ? pi->NumSects : SWAP_HEADER_SECTS);
    if (rc == ZK_OK) rc = swap->UnInit();
    if (rc == ZK_OK) rc = progress.Done();
  }
  // A failed format writes nothing more.
  if (swap) {
    swap->state &= ~SWAP_STATE_CHANGED;
    (void)swap->UnInit();  // unchanged now: it only frees
  }
  CloseFileSystem(&fs);
  return rc;
}

ZKSTATUS swapResize(PART_INFO* pi, u32 newSects, FILESYSTEM_BASE** fsOut, u32 flags) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (newSects < kMinSects) return ZK_TOO_SMALL;
  const u32 version = pi->Label[4] == '-' ? 0 : 1;
  pi->Units = newSects;
  const u32 newPages = SwapPageLimit(newSects, version);
  Progress progress;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, PK_LINUX_SWAP, nullptr);
  if (rc != ZK_OK) return rc;
  if (fsOut) *fsOut = nullptr;
  LINUX_SWAP_FILESYSTEM* swap = AsSwap(fs);
  rc = swap ? swap->Init() : ZK_BAD_PARAMETER;
  progress.SetRange(10, 90);
  (void)progress.SetPercent(10);  // a cancel seen here stays for the Done below
  if (rc == ZK_OK) {
    const u32 oldSects = pi->NumSects;
    const u32 oldPages = swap->pageCount;
    if (oldSects < newSects) {
      rc = ResizePartitionEntry(pi, newSects);
      if (rc == ZK_OK) {
        if (version == 0) swap->SetPageBits(oldPages, newPages, true);
        swap->SetPageCount(newPages);
        if (flags & SWAP_RESIZE_TEST_NEW) rc = TestAndAdd(swap, oldSects, newSects - oldSects);
      }
    } else {
      if (version == 0) swap->SetPageBits(newPages, oldPages, false);
      swap->SetPageCount(newPages);
      rc = ResizePartitionEntry(pi, newSects);
    }
    // The header follows the entry only when the entry changed.
    if (rc == ZK_OK) {
      swap->state |= SWAP_STATE_CHANGED;
      rc = swap->UnInit();
    }
  }
  if (rc == ZK_OK) rc = progress.Done();
  if (swap) {
    swap->state &= ~SWAP_STATE_CHANGED;
    (void)swap->UnInit();  // unchanged now: it only frees
  }
  CloseFileSystem(&fs);
  return rc;
}
