// The shift of a FAT volume's system and data areas up by a number of sectors, so
// that the first data sector lands on a boundary. Chunks are copied from the top
// down; a marker below each finished chunk lets the start-up recovery finish the
// copy after a cut (FatRecover.cpp).
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatProgressScope.h"
#include "fs/fat/FatRecover.h"
#include "fs/fat/FatShift.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kSector = 512;

}  // namespace

ZKSTATUS FAT_FILESYSTEM::AlignFatDataArea(u32 s, u32 b) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!pi || !v || !v->fat) return ZK_BAD_PARAMETER;
  if (writeFault) return writeFault;
  // The cluster size of the grid: a power of two up to 128 sectors.
  if (b == 0 || b > 128 || (b & (b - 1)) != 0) b = 4;
  const u32 step = std::max<u32>(b, 64);
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_SHIFTING_DATA);
  progress->SetRange(0, 5);
  if (s == 0) return ZK_OK;
  std::vector<u8> chunk, marker;
  try {
    chunk.resize(static_cast<size_t>(step) * kSector);
    marker.resize(kSector);
  } catch (...) {
    return ZK_NO_MEMORY;
  }
  const u64 S = static_cast<u64>(s) + step;
  const u32 spc = v->sectorsPerCluster;
  if (spc == 0) return ZK_BAD_PARAMETER;

  // Refusals before the first write: the new reserved count must fit its field and
  // the smaller cluster count must keep the FAT type.
  const u64 newReserved = v->firstFatSector + S;
  const u64 systemSectors = newReserved + static_cast<u64>(v->fatCount) * v->sectorsPerFat + v->RootDirSectors();
  if (newReserved > 0xFFFF || systemSectors >= v->totalSectors) return ZK_INVALID_FAT_PARAMETERS;
  const u64 newCount = (v->totalSectors - systemSectors) / spc;
  if (v->fatType == FAT_TYPE_16 && newCount < 4085) return ZK_INVALID_FAT_PARAMETERS;
  if (v->fatType == FAT_TYPE_32 && newCount < 65525) return ZK_INVALID_FAT_PARAMETERS;
  if (newCount < 1) return ZK_INVALID_FAT_PARAMETERS;
  const u32 absFirstFat = pi->StartSect + v->firstFatSector;
  FillAlignMarker(marker.data(), absFirstFat, step, static_cast<u32>(S));

  // The tail the shift pushes out of the partition is emptied first.
  const s64 spread = static_cast<s64>(spc) * v->clusterCount - static_cast<s64>(S);
  u64 e = static_cast<u64>(((spread % b) + b) % b);
  e = step + std::max<u64>(spc, e);
  e = (e + e % spc) / spc + 1;
  e = std::max<u64>(e, (S + spc - 1) / spc + 1);
  e = std::max<u64>(e, v->clusterCount - newCount + 1);
  if (e >= v->clusterCount) return ZK_INVALID_FAT_PARAMETERS;
  const u32 highest = v->MaxCluster();
  const u32 tailFirst = static_cast<u32>(highest - e + 1);
  ZKSTATUS rc = ZK_OK;
  if (v->CountUsedClusters(tailFirst, highest) > v->CountBadClusters(tailFirst, highest)) {
    const u32 armed = marksArmed;
    marksArmed = 1;
    rc = EvacuateClusters(tailFirst, highest);
    marksArmed = armed;
    if (rc != ZK_OK) return rc;
  }

  // FAT[0] = 4 and the real type in FAT[1] reach every copy before the 0x3C byte.
  // A root conversion still pending (bit 1) stays marked through the shift.
  const u32 f0 = v->GetNextCluster(0);
  const u32 pending = f0 < 8 ? (f0 & 2) : 0;
  const u8 realType = pi->Type;
  v->SetNextCluster(0, 4 | pending);
  v->SetNextCluster(1, realType);
  rc = FlushFat();
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc == ZK_OK) rc = SetFlexType();
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc != ZK_OK) return rc;

  progress->SetRange(5, 100);
  (void)progress->DisallowCancel();  // the shift is never cut short by the user
  u32 u = v->fat->GetLastUsedCluster();
  if (u == FAT_NONE || u < 2) u = 0;
  if (u > highest) u = highest;
  const u32 F = v->firstFatSector;   // partition-relative from here on
  const u32 L = u ? v->ClusterToSector(u) + spc : v->FirstDataSect();
  const u32 h = static_cast<u32>(handle);
  // The lowest marker written so far; a chunk whose copy would cover it gets a
  // marker at the chunk above first, so a cut always finds the copy's low end.
  u64 lowestMarker = 0;
  bool haveMarker = false;
  u32 top = L;
  u32 m = L - F >= step ? L - step : F;
  for (;;) {
    const u32 n = top - m;
    if (n > 0 && IsSectorRangeInUse(m, n)) {
      if (haveMarker && lowestMarker >= m + S && lowestMarker < m + S + n && lowestMarker != m + n) {
        rc = zkLogWrite(h, m + n, marker.data(), 1);
        if (rc == ZK_OK) rc = FlushDisk();
        if (rc != ZK_OK) break;
      }
      rc = zkLogRead(h, m, chunk.data(), n);
      if (rc == ZK_OK) rc = zkLogWrite(h, static_cast<u32>(m + S), chunk.data(), n);
      // The data is on the medium before the marker says it is.
      if (rc == ZK_OK) rc = FlushDisk();
      if (rc == ZK_OK) rc = zkLogWrite(h, m, marker.data(), 1);
      if (rc == ZK_OK) rc = FlushDisk();
      if (rc != ZK_OK) break;
      lowestMarker = m;
      haveMarker = true;
    }
    if (m == F) break;
    top = m;
    m = m - F >= step ? m - step : F;
    (void)progress->SetPosition(L - m, L - F);  // progress only: cancel is off
  }
  if (rc != ZK_OK) {
    (void)progress->AllowCancel();  // already failing: the first status stands
    return rc;
  }

  v->firstFatSector = static_cast<u32>(newReserved);
  rc = WriteBootSector(false);
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc == ZK_OK) rc = RestoreFatType();
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc == ZK_OK) rc = Init();
  if (rc == ZK_OK) {
    volumeInfo->SetNextCluster(0, pending ? pending : 0xFFFFFFF8);
    volumeInfo->SetNextCluster(1, pending ? realType : 0xFFFFFFFF);
    rc = FlushFat();
  }
  if (rc == ZK_OK) rc = FlushDisk();
  (void)progress->AllowCancel();  // the shift is done: nothing left to cancel
  return rc;
}

ZKSTATUS AlignFatDataArea(PART_INFO* pi, u32 shift, u32 clusterSize) {
  if (!pi) return ZK_BAD_PARAMETER;
  FAT_FILESYSTEM* fs = dynamic_cast<FAT_FILESYSTEM*>(pi->FileSystem);
  if (!fs || !fs->initialised) return ZK_BAD_PARAMETER;
  return fs->AlignFatDataArea(shift, clusterSize);
}
