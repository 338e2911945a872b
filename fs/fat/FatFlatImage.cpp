// The flat FAT image of a FAT12/16 volume for the check-disk walk.
#include "fs/fat/FatFlatImage.h"

#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatGeometry.h"

namespace {

constexpr u32 kSector = 512;

// Zero is refused first because x & (x - 1) would let it through; 8 & 7 gives 0 and passes, 6 & 5
// gives 4 and fails.
bool OneBitSet(u32 x) { return x && !(x & (x - 1)); }

// Moves the 12-bit special marks to their 16-bit values, so a reader of the image needs one set of
// tests: 0xFF8 becomes 0xFFF8, while 0xFF6 stays as it is.
u16 Widen12(u16 x) { return x > 0xFF6 ? static_cast<u16>(x | 0xF000) : x; }

}  // namespace

u16* UnpackFat12(u16* dest, const u8* src, u32 highest, u32 srcBytes, u32 destEntries) {
  if (!dest || !src) return dest;
  // Entry pairs covering entries 0 .. highest; each pair takes 3 source bytes.
  const u64 entries = static_cast<u64>(highest) + 1;
  u32 out = 0;
  for (u64 pair = 0; pair * 2 < entries; ++pair) {
    const u64 at = pair * 3;
    // The first entry of a pair needs two source bytes and the second needs the third, so each is
    // checked separately and a source cut in mid-pair still gives its first entry.
    if (at + 2 > srcBytes || out >= destEntries) break;
    // Bytes 34 12 AB give 0x234 here, and then 0xAB1 from the upper 12 bits of the last two bytes.
    dest[out++] = Widen12(static_cast<u16>(Le16(src + at) & 0xFFF));
    // An even highest leaves the last pair half used: with highest 2, the second pair writes entry
    // 2 and stops.
    if (pair * 2 + 1 >= entries) break;
    if (at + 3 > srcBytes || out >= destEntries) break;
    dest[out++] = Widen12(static_cast<u16>(Le16(src + at + 1) >> 4));
  }
  return dest + out;
}

void FreeFlatFat(FLAT_FAT_IMAGE* rec) {
  if (!rec) return;
  (void)zkFreeMemory(&rec->fatImage);  // a free: it only logs a bad pointer
  (void)zkFreeMemory(&rec->clusterBitmap);
  rec->fatEntries = 0;
}

ZKSTATUS ReadFlatFatGeometry(PART_INFO* pi, FLAT_FAT_IMAGE* rec) {
  if (!pi || !rec) return ZK_BAD_PARAMETER;
  // The image and the bitmaps stay with their owner: only the geometry is cleared.
  u16* image = rec->fatImage;
  const u32 imageEntries = rec->fatEntries;
  u8* clusterBitmap = rec->clusterBitmap;
  u8* eaBitmap = rec->eaBitmap;
  // The pointers are carried across the clearing, so rec must hold valid or null pointers before
  // the first call.
  std::memset(rec, 0, sizeof *rec);
  rec->fatImage = image;
  rec->fatEntries = imageEntries;
  rec->clusterBitmap = clusterBitmap;
  rec->eaBitmap = eaBitmap;

  u32 handle = 0;
  ZKSTATUS rc = zkLogOpen(pi, &handle);
  if (rc != ZK_OK) return rc;
  rc = zkLogRead(handle, 0, rec->bootSector, 1);
  (void)zkLogClose(handle);  // the handle is open: it closes
  if (rc != ZK_OK) return rc;

  const u8* b = rec->bootSector;
  const u32 total16 = Le16(b + 0x13);
  u32 total = Le32(b + 0x20);
  if (pi->NumSects >= 65536) {
    if (total > pi->NumSects) return ZK_TOO_BIG;
  } else if (total16 > pi->NumSects) {
    return ZK_TOO_BIG;
  }
  // The 16-bit count serves only when the 32-bit one is zero; whichever is chosen must fit the
  // partition.
  if (total == 0) total = total16;
  if (total > pi->NumSects) return ZK_TOO_BIG;

  const u32 spc = b[0x0D];
  const u32 bps = Le16(b + 0x0B);
  if (spc >= 0x80 || !OneBitSet(spc)) DbgLog(4, "Cluster size (0x%04x) is invalid!\n", spc);
  if (!OneBitSet(bps)) DbgLog(4, "Sector size (0x%04x) is invalid!\n", bps);
  const u64 clusterBytes = static_cast<u64>(spc) * bps;
  if (clusterBytes > FLAT_MAX_CLUSTER_BYTES) return ZK_CLUSTER_SIZE;
  // Nothing below can be computed from a zero cluster or sector size.
  if (spc == 0 || bps == 0) return ZK_BAD_FAT_GEOMETRY;

  u32 shift = 0;
  while ((1u << shift) < spc && shift < 8) ++shift;
  const u32 reserved = Le16(b + 0x0E);
  const u32 fats = b[0x10];
  const u32 rootEntries = Le16(b + 0x11);
  const u32 perFat = Le16(b + 0x16);
  const u64 firstRoot = reserved + static_cast<u64>(fats) * perFat;
  // The root directory is rounded up to whole sectors: 512 entries of 32 bytes take 32 sectors of
  // 512 bytes.
  const u64 firstData = firstRoot + (static_cast<u64>(rootEntries) * 32 + bps - 1) / bps;
  rec->clusterMask = static_cast<u8>(spc - 1);
  rec->clusterShift = static_cast<u8>(shift);
  rec->clusterBytes = static_cast<u16>(clusterBytes);   // 65,536 is kept as 0
  // This must come before the subtraction below, which would wrap if the data area began past the
  // end.
  if (firstRoot >= total || firstData >= total) return ZK_BAD_FAT_GEOMETRY;
  rec->firstRootSector = static_cast<u32>(firstRoot);
  rec->firstDataSector = static_cast<u32>(firstData);
  // Clusters are numbered from 2, so the highest is the count plus 1: 2,880 sectors with data from
  // 33 and one sector per cluster give 2,848.
  const u64 highest = (total - firstData) / spc + 1;
  if (highest >= 0xFFF7 || highest < 2) return ZK_BAD_FAT_GEOMETRY;
  rec->highestCluster = static_cast<u16>(highest);
  // FAT12 only below 4,085 clusters (highest cluster = clusters + 1).
  rec->fatBits = highest - 1 < FAT12_CLUSTER_LIMIT ? 12 : 16;
  const u64 fatBytes = static_cast<u64>(bps) * perFat;
  // The FAT must also hold entries 0 and 1, hence highest + 1: 9 sectors of 512 bytes hold 3,072
  // FAT12 entries, enough for 2,849.
  const u64 capacity = rec->fatBits == 12 ? fatBytes * 2 / 3 : fatBytes / 2;
  if (capacity < highest + 1) return ZK_BAD_FAT_GEOMETRY;
  return ZK_OK;
}

ZKSTATUS LoadFlatFat(PART_INFO* pi, FLAT_FAT_IMAGE* rec) {
  if (!pi || !rec) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = ReadFlatFatGeometry(pi, rec);
  if (rc != ZK_OK) return rc;
  // An image already present is kept and not read again; only the geometry is refreshed.
  if (rec->fatImage) return ZK_OK;

  const u8* b = rec->bootSector;
  const u32 bps = Le16(b + 0x0B);
  const u32 reserved = Le16(b + 0x0E);
  const u32 perFat = Le16(b + 0x16);
  const u64 fatBytes = static_cast<u64>(bps) * perFat;
  // The logical I/O moves 512-byte sectors.
  if (bps % kSector || fatBytes == 0 || fatBytes > 0x7FFFFFFFull) return ZK_BAD_FAT_GEOMETRY;
  const u32 sectors512 = static_cast<u32>(fatBytes / kSector);
  // The reserved count is in the volume's own sectors: one of 2,048 bytes puts the first FAT at
  // 512-byte sector 4.
  const u32 first512 = reserved * (bps / kSector);

  u32 handle = 0;
  rc = zkLogOpen(pi, &handle);
  if (rc != ZK_OK) return rc;
  u8* packed = nullptr;
  u16* image = nullptr;
  u32 entries = 0;
  if (rec->fatBits == 16) {
    entries = static_cast<u32>(fatBytes / 2);
    rc = zkGetMemory(static_cast<u32>(fatBytes), &image);
    if (rc == ZK_OK && !image) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = zkLogRead(handle, first512, image, sectors512);
  } else {
    // This leaves more room than the packed FAT fills: 4,608 bytes give 3,456 slots for 3,072
    // entries.
    const u64 imageBytes = fatBytes * 3 / 2;
    entries = static_cast<u32>(imageBytes / 2);
    rc = zkGetMemory(static_cast<u32>(fatBytes), &packed);
    if (rc == ZK_OK && !packed) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = zkGetMemory(static_cast<u32>(imageBytes), &image);
    if (rc == ZK_OK && !image) rc = ZK_NO_MEMORY;
    if (rc == ZK_OK) rc = zkLogRead(handle, first512, packed, sectors512);
    if (rc == ZK_OK) {
      // Unpacking stops at the highest cluster, so the slots after it must be zeroed here.
      std::memset(image, 0, static_cast<size_t>(entries) * 2);
      UnpackFat12(image, packed, rec->highestCluster, static_cast<u32>(fatBytes), entries);
    }
    (void)zkFreeMemory(&packed);
  }
  (void)zkLogClose(handle);  // the handle is open: it closes
  if (rc != ZK_OK) {
    (void)zkFreeMemory(&image);
    rec->fatImage = nullptr;
    rec->fatEntries = 0;
    return rc;
  }
  // The record takes ownership only once the read has succeeded; after a failure it keeps its
  // geometry but has no image.
  rec->fatImage = image;
  rec->fatEntries = entries;
  return ZK_OK;
}
