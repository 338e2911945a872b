// The start-up's kept FAT image.
#include "fs/fat/FatStartCache.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "platform/Memory.h"

namespace fatfs {

namespace {

// One volume's FAT sectors, identified by disk and partition start. KeepFatImage adds a record,
// View serves reads from it, and FatStartCacheLoaded or Forget releases it. The record owns bytes,
// and allocated rather than count must be passed when freeing, because the buffer's size decides
// which allocator it came from.
struct KEPT_FAT {
  DISK_INFO* disk = nullptr;
  u32 partitionStart = 0;
  u32 first = 0;
  u32 count = 0;
  u64 writesSeen = 0;   // phyWriteCount() when the bytes were read
  u8* bytes = nullptr;
  u32 allocated = 0;    // sectors the buffer was made for
};

constexpr u64 kMaxKeptSectors = 131072;   // 64 MiB over all volumes

// Armed means new images are accepted. After HoldFatStartCache this is false while g_kept can
// still serve reads.
bool g_armed = false;
bool g_large = true;
std::vector<KEPT_FAT> g_kept;
// Sum of count over g_kept; whoever removes a record must subtract its count first.
u64 g_keptSectors = 0;

void Forget() {
  for (KEPT_FAT& k : g_kept) FreeFatImage(k.bytes, k.allocated);
  g_kept.clear();
  g_keptSectors = 0;
}

// Spanned or fault-tolerant members map logical sectors over several records.
bool Plain(const PART_INFO* pi) { return pi && pi->Disk && !(pi->MemberFlags & PIM_SET_MEMBER); }

}  // namespace

namespace {
// A FAT smaller than one large page takes small pages: its first touch then clears
// what it holds, not a whole 2 MiB page.
constexpr size_t kLargeFrom = size_t{2} << 20;
constexpr size_t kSmallAlign = 4096;

// Allocation and release both decide by this test, so they must be given the same sector count.
bool Large(u32 sectors) { return static_cast<size_t>(sectors) * SECTOR_SIZE >= kLargeFrom; }
}  // namespace

// A count of 0 or a failed allocation leaves bytes null, which KeepFatImage checks through get().
FAT_IMAGE_BUFFER::FAT_IMAGE_BUFFER(u32 count) : bytes(nullptr), sectors(count) {
  if (count == 0) return;
  const size_t size = static_cast<size_t>(count) * SECTOR_SIZE;
  if (Large(count)) {
    bytes = platform::AllocateLargeBuffer(size);
  } else {
    void* p = nullptr;
    if (posix_memalign(&p, kSmallAlign, size) == 0) bytes = static_cast<u8*>(p);
  }
}

FAT_IMAGE_BUFFER::~FAT_IMAGE_BUFFER() { FreeFatImage(bytes, sectors); }

void FreeFatImage(u8* bytes, u32 sectors) {
  if (!bytes) return;
  if (Large(sectors))
    platform::FreeLargeBuffer(bytes);
  else
    std::free(bytes);
}

// Arming starts from an empty cache. With large false, FATs of 2 MiB or more are not kept.
void ArmFatStartCache(bool large) {
  Forget();
  g_armed = true;
  g_large = large;
}

bool FatStartCacheKeeps(u32 sectors) {
  return g_armed && sectors > 0 && sectors <= FAT_START_CACHE_MAX_SECTORS && (g_large || !Large(sectors));
}

void DropFatStartCache() {
  Forget();
  g_armed = false;
}

// Ends the collecting but leaves the held images readable, unlike DropFatStartCache.
void HoldFatStartCache() { g_armed = false; }

bool FatStartCacheArmed() { return g_armed; }

bool FatStartCacheHolds() { return g_armed || !g_kept.empty(); }

// Releases the volume's image once collecting has ended; while the cache is armed the call does
// nothing. It can stop at the first match because KeepFatImage holds one record per volume.
void FatStartCacheLoaded(const PART_INFO* pi) {
  if (g_armed || !Plain(pi)) return;
  for (size_t i = 0; i < g_kept.size(); ++i)
    if (g_kept[i].disk == pi->Disk && g_kept[i].partitionStart == pi->StartSect) {
      g_keptSectors -= g_kept[i].count;
      FreeFatImage(g_kept[i].bytes, g_kept[i].allocated);
      g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

// Takes over the buffer only when the record has been stored. On every earlier return the buffer
// still belongs to the caller's object, whose destructor frees it.
void KeepFatImage(PART_INFO* pi, u32 first, u32 count, FAT_IMAGE_BUFFER* buffer) {
  if (!g_armed || !buffer || !buffer->get() || !Plain(pi) || count == 0 ||
      count > FAT_START_CACHE_MAX_SECTORS)
    return;
  // A volume counted again (its record rebuilt) keeps only the newer bytes.
  for (size_t i = 0; i < g_kept.size(); ++i)
    if (g_kept[i].disk == pi->Disk && g_kept[i].partitionStart == pi->StartSect) {
      g_keptSectors -= g_kept[i].count;
      FreeFatImage(g_kept[i].bytes, g_kept[i].allocated);
      g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  // The volume's older image is already gone here, so a refusal leaves it with none and its reads
  // go to the disk.
  if (g_keptSectors + count > kMaxKeptSectors) return;
  KEPT_FAT k;
  k.disk = pi->Disk;
  k.partitionStart = pi->StartSect;
  k.first = first;
  k.count = count;
  k.writesSeen = phyWriteCount();
  k.bytes = buffer->get();
  k.allocated = buffer->Sectors();
  try {
    g_kept.push_back(k);
  } catch (...) {
    return;
  }
  // Released only after push_back has succeeded, so the bytes never have two owners.
  buffer->release();
  g_keptSectors += count;
}

// Returns a pointer into the kept bytes, or null when no single image covers the whole range. The
// pointer is valid only until its image is released, so it must not be held across a write or a
// reload.
const u8* FAT_START_IO::View(u32 sector, u32 count) {
  for (const KEPT_FAT& k : g_kept) {
    if (phyWriteCount() != k.writesSeen) {
      // Forget empties the list this loop runs over, so the function has to return at once.
      Forget();   // a write may have changed any of them
      return nullptr;
    }
    // The sums are 64-bit so that a range near the top of u32 cannot wrap and appear to fit. With
    // first 32 and count 100, sectors 40 to 47 match and start 8 sectors into the buffer.
    if (Plain(pi) && pi->Disk == k.disk && pi->StartSect == k.partitionStart && sector >= k.first &&
        static_cast<u64>(sector) + count <= static_cast<u64>(k.first) + k.count)
      return k.bytes + static_cast<size_t>(sector - k.first) * SECTOR_SIZE;
  }
  return nullptr;
}

ZKSTATUS FAT_START_IO::Read(u32 sector, void* buffer, u32 count) {
  if (const u8* bytes = View(sector, count)) {
    std::memcpy(buffer, bytes, static_cast<size_t>(count) * SECTOR_SIZE);
    return ZK_OK;
  }
  return log.Read(sector, buffer, count);
}

// The images are dropped before the write, so even a write that fails halfway leaves no outdated
// bytes to read.
ZKSTATUS FAT_START_IO::Write(u32 sector, const void* buffer, u32 count) {
  Forget();
  return log.Write(sector, buffer, count);
}

}  // namespace fatfs
