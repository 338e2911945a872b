// The swap header page: loading, bad pages, the usage map and the label.
#include "fs/swap/SwapFs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"

namespace {

// The signatures differ at index 4, '-' against 'S', which tells the versions apart. Copies take
// 10 bytes without the terminator: 4086 + 10 ends exactly at 4096.
constexpr char kSigV0[] = "SWAP-SPACE";
constexpr char kSigV1[] = "SWAPSPACE2";
// Sectors below this lie in the first 8 pages: no swap area survives a bad one there.
constexpr u32 kFirstUsableSector = 64;

u32 GetU32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void PutU32(u8* p, u32 v) { std::memcpy(p, &v, 4); }

// Version 1: the new last page, and listed pages at or past the count dropped, as
// the kernel refuses a list naming a page outside the area.
void SetV1PageCount(u8* page, u32 pages) {
  PutU32(page + SWAP_V1_LAST_PAGE, pages ? pages - 1 : 0);
  // The count comes from the disk, so it is capped before it steers the loops: 637 entries end at
  // byte 4084, short of the signature at 4086.
  const u32 n = std::min(GetU32(page + SWAP_V1_BAD_COUNT), SWAP_V1_MAX_BAD);
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    const u32 bad = GetU32(page + SWAP_V1_BAD_LIST + 4 * i);
    // Packs the list in place; kept never passes i, so no entry is overwritten before it is read.
    // With pages 50, the list 5, 90, 12 becomes 5, 12 and then 0, with a count of 2.
    if (bad < pages) PutU32(page + SWAP_V1_BAD_LIST + 4 * kept++, bad);
  }
  for (u32 i = kept; i < n; ++i) PutU32(page + SWAP_V1_BAD_LIST + 4 * i, 0);
  PutU32(page + SWAP_V1_BAD_COUNT, kept);
}

}  // namespace

// A partial page at the end is dropped: 100 sectors give 12 pages. Version 0 stops at 32688 pages,
// the 4086 bytes before the signature times 8 bits.
u32 SwapPageLimit(u32 sectors, u32 version) {
  u32 pages = sectors / SWAP_PAGE_SECTS;
  return version == 0 ? std::min(pages, SWAP_V0_MAX_PAGES) : pages;
}

LINUX_SWAP_FILESYSTEM::LINUX_SWAP_FILESYSTEM(PART_INFO* partition)
    : FILESYSTEM_BASE(partition), state(0), pageCount(0), header(nullptr) {}

// A destructor has nowhere to report a failed header write: every user that changes
// the header unmounts first and keeps UnInit's answer.
LINUX_SWAP_FILESYSTEM::~LINUX_SWAP_FILESYSTEM() { (void)UnInit(); }

ZKSTATUS LINUX_SWAP_FILESYSTEM::Init() { return SwapLoad(0, 0); }

// Writes the header back only when it is marked changed, then frees it and resets the fields even
// if the write failed. The returned code is thus the one report of a lost change: a second call
// finds nothing loaded and answers ZK_OK.
ZKSTATUS LINUX_SWAP_FILESYSTEM::UnInit() {
  ZKSTATUS rc = ZK_OK;
  if (state & SWAP_STATE_LOADED) {
    if ((state & SWAP_STATE_CHANGED) && header)
      rc = zkLogWrite(static_cast<u32>(handle), 0, header, SWAP_HEADER_BYTES / 512);
    (void)zkFreeMemory(&header);  // a free: it only logs a bad pointer
  }
  header = nullptr;
  state = 0;
  pageCount = 0;
  return rc;
}

// Goes by the label SwapLoad copied from the signature, not by the header, so the answer holds
// once a load has filled the label.
bool LINUX_SWAP_FILESYSTEM::IsVersion0() const { return pi && pi->Label[4] == '-'; }

ZKSTATUS LINUX_SWAP_FILESYSTEM::SwapLoad(u32 create, u32 version) {
  // A changed header that cannot be written back is not passed over for a fresh load.
  if (state & SWAP_STATE_LOADED) {
    const ZKSTATUS unmounted = UnInit();
    if (unmounted != ZK_OK) return unmounted;
  }
  if (!pi) return ZK_BAD_PARAMETER;
  if (zkGetMemory(SWAP_HEADER_BYTES, &header) != ZK_OK || !header) {
    header = nullptr;
    return ZK_NO_MEMORY;
  }
  std::memset(header, 0, SWAP_HEADER_BYTES);
  ZKSTATUS rc = ZK_OK;
  if (create) {
    pageCount = SwapPageLimit(pi->NumSects, version);
    if (version == 1) {
      PutU32(header + SWAP_V1_VERSION, 1);
      PutU32(header + SWAP_V1_LAST_PAGE, pageCount ? pageCount - 1 : 0);
    } else {
      for (u32 page = 1; page < pageCount; ++page) header[page / 8] |= u8(1u << (page % 8));
    }
    std::memcpy(header + SWAP_SIG_OFFSET, version == 1 ? kSigV1 : kSigV0, 10);
    state = SWAP_STATE_LOADED | SWAP_STATE_CHANGED;
  } else {
    rc = zkLogRead(static_cast<u32>(handle), 0, header, SWAP_HEADER_BYTES / 512);
    if (rc != ZK_OK) {
      (void)zkFreeMemory(&header);
      header = nullptr;
      return rc;
    }
    state = SWAP_STATE_LOADED;
    // The label may still hold an earlier signature here, so the version is read from the page
    // itself. Anything without the '-' is taken as version 1; swapCheck compares the full
    // signature.
    if (header[SWAP_SIG_OFFSET + 4] == '-') {
      pageCount = SwapPageLimit(pi->NumSects, 0);
    } else {
      // The header names its last page; a count past the partition is refused
      // (the header stays loaded for the check to look at).
      const u64 pages = u64(GetU32(header + SWAP_V1_LAST_PAGE)) + 1;
      const u32 limit = SwapPageLimit(pi->NumSects, 1);
      // The sum is 64-bit, so a last page of 0xFFFFFFFF cannot wrap to 0 pages. With 100 sectors
      // the limit is 12: a last page of 15 means 16 pages, so pageCount becomes 12 and the load
      // answers ZK_OUT_OF_RANGE.
      pageCount = pages > limit ? limit : static_cast<u32>(pages);
      if (pages > limit) rc = ZK_OUT_OF_RANGE;
    }
  }
  // Also done after ZK_OUT_OF_RANGE, since IsVersion0 depends on it.
  std::memcpy(pi->Label, header + SWAP_SIG_OFFSET, 10);
  pi->Label[10] = '\0';
  pi->SectsPerUnit = SWAP_PAGE_SECTS;
  return rc;
}

bool LINUX_SWAP_FILESYSTEM::PageUsable(u32 page) const {
  if (!header || page == 0 || page >= pageCount) return false;
  if (IsVersion0()) return page < SWAP_V0_MAX_PAGES && (header[page / 8] >> (page % 8)) & 1;
  const u32 n = std::min(GetU32(header + SWAP_V1_BAD_COUNT), SWAP_V1_MAX_BAD);
  for (u32 i = 0; i < n; ++i)
    if (GetU32(header + SWAP_V1_BAD_LIST + 4 * i) == page) return false;
  return true;
}

void LINUX_SWAP_FILESYSTEM::SetPageBits(u32 first, u32 end, bool usable) {
  if (!header) return;
  // Bits from 32688 on would fall into the signature.
  end = std::min(end, SWAP_V0_MAX_PAGES);
  for (u32 page = first; page < end; ++page) {
    if (page == 0) continue;   // the header page is never usable
    if (usable)
      header[page / 8] |= u8(1u << (page % 8));
    else
      header[page / 8] &= u8(~(1u << (page % 8)));
  }
}

// A version 0 header stores no count, so there only the field changes. Setting SWAP_STATE_CHANGED
// is left to the caller, here as in SetPageBits.
void LINUX_SWAP_FILESYSTEM::SetPageCount(u32 pages) {
  pageCount = pages;
  if (header && !IsVersion0()) SetV1PageCount(header, pages);
}

u32 LINUX_SWAP_FILESYSTEM::BadPageCount() const {
  if (!header) return 0;
  if (!IsVersion0()) return std::min(GetU32(header + SWAP_V1_BAD_COUNT), SWAP_V1_MAX_BAD);
  u32 bad = 0;
  for (u32 page = 1; page < pageCount; ++page)
    if (!PageUsable(page)) ++bad;
  return bad;
}

ZKSTATUS LINUX_SWAP_FILESYSTEM::AddBadSectors(BAD_SECT_LIST* list) {
  if (!(state & SWAP_STATE_LOADED) || !header) return ZK_NOT_LOADED;
  if (!list || list->GetCount() == 0) return ZK_OK;
  const u32* sectors = list->GetSectors();
  const u32 count = list->GetCount();
  // Refused before anything changes, so a failure leaves the header as it was.
  for (u32 i = 0; i < count; ++i)
    if (sectors[i] < kFirstUsableSector) return ZK_BAD_SECTOR_IN_AREA;

  if (IsVersion0()) {
    // Sector 100 is page 12, so bit 4 of byte 1 is cleared.
    for (u32 i = 0; i < count; ++i)
      if (sectors[i] < SWAP_V0_MAX_PAGES * SWAP_PAGE_SECTS) {
        const u32 page = sectors[i] / SWAP_PAGE_SECTS;
        header[page / 8] &= u8(~(1u << (page % 8)));
      }
  } else {
    // The merged list is built aside so that ZK_TOO_MANY_BAD can still be returned with the header
    // untouched.
    std::vector<u32> pages;
    const u32 listed = std::min(GetU32(header + SWAP_V1_BAD_COUNT), SWAP_V1_MAX_BAD);
    for (u32 i = 0; i < listed; ++i) pages.push_back(GetU32(header + SWAP_V1_BAD_LIST + 4 * i));
    const size_t before = pages.size();
    for (u32 i = 0; i < count; ++i) {
      const u32 page = sectors[i] / SWAP_PAGE_SECTS;
      // Past the area the page is no swap space: nothing to keep the kernel off.
      if (page >= pageCount) continue;
      // A page is added once, however many of its sectors are bad: 800 and 803 are both page 100.
      if (std::find(pages.begin(), pages.end(), page) != pages.end()) continue;
      pages.push_back(page);
    }
    if (pages.size() == before) return ZK_OK;
    if (pages.size() > SWAP_V1_MAX_BAD) return ZK_TOO_MANY_BAD;
    std::sort(pages.begin(), pages.end());
    for (size_t i = 0; i < pages.size(); ++i)
      PutU32(header + SWAP_V1_BAD_LIST + 4 * i, pages[i]);
    PutU32(header + SWAP_V1_BAD_COUNT, static_cast<u32>(pages.size()));
  }
  state |= SWAP_STATE_CHANGED;
  return ZK_OK;
}

ZKSTATUS LINUX_SWAP_FILESYSTEM::ClearBadSectors() {
  if (!(state & SWAP_STATE_LOADED) || !header) return ZK_NOT_LOADED;
  if (IsVersion0()) {
    // Pages inside the area become usable and the bits behind it are cleared, because swapCheck
    // rejects a set bit at or past pageCount.
    SetPageBits(1, pageCount, true);
    SetPageBits(pageCount, SWAP_V0_MAX_PAGES, false);
    std::memcpy(header + SWAP_SIG_OFFSET, kSigV0, 10);
  } else {
    std::memset(header + SWAP_V1_BAD_LIST, 0, 4 * SWAP_V1_MAX_BAD);
    PutU32(header + SWAP_V1_BAD_COUNT, 0);
  }
  state |= SWAP_STATE_CHANGED;
  return ZK_OK;
}

// The object keeps ownership of the map: *map is borrowed, and the next call deletes it. It is
// nulled first, so a caller sees no stale pointer on failure.
ZKSTATUS LINUX_SWAP_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** map, u32) {
  if (map) *map = nullptr;
  if (!(state & SWAP_STATE_LOADED)) return ZK_NOT_LOADED;
  delete usageMap;
  usageMap = new (std::nothrow) USAGE_BITMAP;
  if (!usageMap || !usageMap->GetBitmap() || usageMap->Create(pageCount ? pageCount : 1, false) != ZK_OK) {
    delete usageMap;
    usageMap = nullptr;
    return ZK_NO_MEMORY;
  }
  // Only the header page holds data: a copy of the partition copies the header.
  usageMap->SetBit(0);
  usageMap->unitCount = pageCount;
  usageMap->sectorsPerUnit = SWAP_PAGE_SECTS;
  usageMap->lastUsedUnit = 1;
  usageMap->lastSystemUnit = 1;
  if (map) *map = usageMap;
  return ZK_OK;
}

ZKSTATUS LINUX_SWAP_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST*,
                                                          PART_INFO*) {
  return GenerateBitmap(map, 0);
}

ZKSTATUS LINUX_SWAP_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  if (!(state & SWAP_STATE_LOADED)) return ZK_NOT_LOADED;
  ZKSTATUS rc = ClearBadSectors();
  if (rc != ZK_OK || !list) return rc;
  // Incoming numbers count from the start of the disk, while AddBadSectors wants them from the
  // partition: with StartSect 2048, sector 2148 becomes 100. The caller's list itself is rewritten
  // and holds the relative numbers afterwards.
  u32* sectors = const_cast<u32*>(list->GetSectors());
  for (u32 i = 0; i < list->GetCount(); ++i) sectors[i] -= pi->StartSect;
  return AddBadSectors(list);
}

ZKSTATUS LINUX_SWAP_FILESYSTEM::UpdateHiddenSectors() { return ZK_OK; }

// Works on its own copy of the page from disk and leaves header and pageCount alone. Only a
// version 1 page is rewritten.
ZKSTATUS LINUX_SWAP_FILESYSTEM::Resize(u32, u32 newSects, void*, void*) {
  u8* page = nullptr;
  if (zkGetMemory(SWAP_HEADER_BYTES, &page) != ZK_OK || !page) return ZK_NO_MEMORY;
  ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), 0, page, SWAP_HEADER_BYTES / 512);
  if (rc == ZK_OK && std::memcmp(page + SWAP_SIG_OFFSET, kSigV1, 10) == 0) {
    SetV1PageCount(page, SwapPageLimit(newSects, 1));
    rc = zkLogWrite(static_cast<u32>(handle), 0, page, SWAP_HEADER_BYTES / 512);
  }
  (void)zkFreeMemory(&page);
  return rc;
}

u32 LINUX_SWAP_FILESYSTEM::GetSerialNumber() { return 0; }
ZKSTATUS LINUX_SWAP_FILESYSTEM::SetSerialNumber(u32) { return ZK_OK; }
ZKSTATUS LINUX_SWAP_FILESYSTEM::SetGeometry(u32, u32) { return ZK_OK; }

ZKSTATUS LINUX_SWAP_FILESYSTEM::GetVolumeLabel(char* buffer, u32 length) {
  if (!buffer || length == 0 || !pi) return ZK_BAD_PARAMETER;
  const size_t n = std::min<size_t>(strnlen(pi->Label, sizeof pi->Label), length - 1);
  std::memmove(buffer, pi->Label, n);
  buffer[n] = '\0';
  return ZK_OK;
}
