// Used-cluster count from the FAT on the disk.
#include "fs/fat/FatUsedScan.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatStartCache.h"

namespace fatfs {

namespace {
constexpr u32 kChunkSectors = 128;   // 64 KiB a read: the buffer stays in the processor's cache

// Entries 0 .. n-1 of FAT32 bytes p that are not 0 (28 bits each), sixteen at a
// time where it can: runs of free entries, the bulk of a large volume, cost one test.
u64 CountFat32(const u8* p, u64 n) {
  u64 count = 0, i = 0;
  for (; i + 16 <= n; i += 16) {
    u64 w[8];
    std::memcpy(w, p + 4 * i, 64);
    if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) == 0) continue;
    for (u64 k = 0; k < 8; ++k) {
      const u32 lo = static_cast<u32>(w[k]) & 0x0FFFFFFF;       // little-endian host
      const u32 hi = static_cast<u32>(w[k] >> 32) & 0x0FFFFFFF;
      count += (lo != 0) + (hi != 0);
    }
  }
  for (; i + 8 <= n; i += 8) {
    u64 w[4];
    std::memcpy(w, p + 4 * i, 32);
    if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
    for (u64 k = 0; k < 4; ++k) {
      const u32 lo = static_cast<u32>(w[k]) & 0x0FFFFFFF;       // little-endian host
      const u32 hi = static_cast<u32>(w[k] >> 32) & 0x0FFFFFFF;
      count += (lo != 0) + (hi != 0);
    }
  }
  for (; i < n; ++i) {
    u32 x;
    std::memcpy(&x, p + 4 * i, 4);
    count += (x & 0x0FFFFFFF) != 0;
  }
  return count;
}
}

ZKSTATUS CountUsedClustersOnDisk(FAT_FILESYSTEM* fs, u32* used) {
  if (!used) return ZK_BAD_PARAMETER;
  *used = 0;
  if (!fs || !fs->volumeInfo || fs->handle < 0) return ZK_BAD_PARAMETER;
  const FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 type = v->fatType;
  if (type < FAT_TYPE_12 || type > FAT_TYPE_32) return ZK_UNKNOWN_FILE_SYSTEM;
  const u64 entries = static_cast<u64>(v->clusterCount) + 2;
  const u64 bytes = type == FAT_TYPE_12 ? (entries * 3 + 1) / 2 : entries * (type == FAT_TYPE_16 ? 2 : 4);
  u64 sectors = (bytes + FAT_SECTOR_BYTES - 1) / FAT_SECTOR_BYTES;
  if (sectors > v->sectorsPerFat) sectors = v->sectorsPerFat;   // the rest reads as free
  const u32 first = static_cast<u32>(v->firstFatSector + static_cast<u64>(v->activeFat) * v->sectorsPerFat);
  const u32 h = static_cast<u32>(fs->handle);
  // FAT12 entries straddle bytes: its FAT (a few KiB) is read whole. At start-up a
  // FAT the cache can keep is read whole too, into the cache's buffer, for the
  // loads that follow; without the memory for that, the count goes on in pieces.
  const bool wanted = FatStartCacheKeeps(static_cast<u32>(sectors));
  FAT_IMAGE_BUFFER buffer(wanted ? static_cast<u32>(sectors) : 0);
  const bool keep = wanted && buffer.get();
  const u32 chunk = type == FAT_TYPE_12 || keep ? static_cast<u32>(sectors) : kChunkSectors;
  std::unique_ptr<u8[]> own;
  if (!keep) {
    own.reset(new (std::nothrow) u8[static_cast<size_t>(chunk ? chunk : 1) * FAT_SECTOR_BYTES]);
    if (!own) return ZK_NO_MEMORY;
  }
  u8* const p0 = keep ? buffer.get() : own.get();
  u64 count = 0;
  u64 entry = 0;   // index of the first entry in the buffer
  // The FAT is counted here and loaded whole later: the sector cache gains nothing
  // from a copy of every FAT sector.
  PHY_BULK_SCOPE bulk;
  for (u64 s = 0; s < sectors; s += chunk) {
    const u32 n = static_cast<u32>(sectors - s < chunk ? sectors - s : chunk);
    ZKSTATUS rc = zkLogRead(h, first + static_cast<u32>(s), p0, n);
    if (rc != ZK_OK) return rc;
    const u8* p = p0;
    const u64 have = static_cast<u64>(n) * FAT_SECTOR_BYTES;
    if (type == FAT_TYPE_12) {
      for (u64 e = 2; e < entries && (e * 3) / 2 < have; ++e) {
        const u64 off = e * 3 / 2;
        const u32 w = p[off] | (off + 1 < have ? static_cast<u32>(p[off + 1]) << 8 : 0);
        if ((e & 1 ? w >> 4 : w & 0xFFF) != 0) ++count;
      }
    } else if (type == FAT_TYPE_16) {
      const u64 inBuffer = have / 2;
      const u64 take = entries - entry < inBuffer ? entries - entry : inBuffer;
      for (u64 i = entry < 2 ? 2 - entry : 0; i < take; ++i) {
        u16 x;
        std::memcpy(&x, p + 2 * i, 2);
        count += x != 0;
      }
      entry += inBuffer;
    } else {
      const u64 inBuffer = have / 4;
      const u64 take = entries - entry < inBuffer ? entries - entry : inBuffer;
      const u64 skip = entry < 2 ? 2 - entry : 0;
      if (take > skip) count += CountFat32(p + 4 * skip, take - skip);
      entry += inBuffer;
    }
  }
  *used = static_cast<u32>(count);
  if (keep) KeepFatImage(fs->pi, first, static_cast<u32>(sectors), &buffer);
  return ZK_OK;
}

}  // namespace fatfs
