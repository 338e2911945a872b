// FAT_FILESYSTEM: bad clusters (mark, clear, list, read-test), the usage test of a
// sector range and the evacuation of a cluster range through the move map.
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFlatImage.h"
#include "fs/fat/FatFs.h"
#include "engine/core/MessageIds.h"

namespace {

bool IsFree(u32 entry) { return entry == 0; }

}  // namespace

// Gives 0 for a sector before the data area or in the tail after the last cluster; 0 can't be
// mistaken for a cluster because data clusters start at 2. With data from sector 100 and 10
// clusters of 4 sectors, sectors 100 to 139 have a cluster and 140 gives 0.
u32 FAT_FILESYSTEM::DataCluster(u32 sector) const {
  const FAT_VOLUME_INFO* v = volumeInfo;
  const u64 first = v->FirstDataSect();
  if (sector < first) return 0;
  const u64 end = first + static_cast<u64>(v->clusterCount) * v->sectorsPerCluster;
  return sector < end ? v->SectorToCluster(sector) : 0;
}

// Takes sectors counted from the volume's start and marks their clusters in the FAT held in
// memory, without writing it. The first sector that cannot be marked ends the call, and marks
// already set stay.
ZKSTATUS FAT_FILESYSTEM::AddBadSectors(BAD_SECT_LIST* list) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!list || !v || !v->fat) return ZK_BAD_PARAMETER;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u32 s = list->GetAt(i);
    // Tested before DataCluster, whose 0 would not tell the system area from the harmless tail.
    if (s < v->FirstDataSect()) return ZK_FS_AREA;
    const u32 c = DataCluster(s);
    if (c == 0) continue;   // the tail after the last cluster
    const u32 entry = v->GetNextCluster(c);
    if (FatIsBad(entry)) continue;
    if (!IsFree(entry)) return ZK_LINK_TO_BAD;
    v->SetNextCluster(c, FAT_BAD_CLUSTER_SET);
  }
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::ClearBadSectors() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_OK;
  for (u32 c = v->fat->GetNextBadCluster(2); c != FAT_NONE && c <= v->MaxCluster();
       c = v->fat->GetNextBadCluster(c + 1))
    v->SetNextCluster(c, 0);
  return ZK_OK;
}

// Replaces the volume's bad marks with those from a list of disk sectors, then writes the FAT.
// Unlike AddBadSectors it skips entries it cannot mark, so ZK_OK does not mean that each one was
// marked. An empty list just clears the old marks.
ZKSTATUS FAT_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!list) return ZK_BAD_PARAMETER;
  if (!v || !v->fat || !pi) return ZK_BAD_PARAMETER;
  (void)ClearBadSectors();  // always ZK_OK: clears entries in memory
  const u64 start = pi->StartSect;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u32 s = list->GetAt(i);
    // start is 64 bits wide, so the end of the partition cannot wrap, and the difference below
    // fits 32 bits.
    if (s < start || s >= start + pi->NumSects) continue;
    const u32 r = static_cast<u32>(s - start);
    if (r < v->FirstDataSect()) {
      DbgPrintf("Error: bad sector in FS area\r\n");
      continue;
    }
    const u32 c = DataCluster(r);
    if (c == 0) continue;
    const u32 entry = v->GetNextCluster(c);
    if (FatIsBad(entry)) continue;
    if (!IsFree(entry)) {
      DbgPrintf("Error: data in bad cluster\r\n");
      continue;
    }
    v->SetNextCluster(c, FAT_BAD_CLUSTER_SET);
  }
  return WriteFat(0);
}

// Adds whole clusters, even if a single sector caused the mark. The numbers count from the
// volume's start, whereas SetBadSectors expects disk sectors.
ZKSTATUS FAT_FILESYSTEM::GetBadSectors(BAD_SECT_LIST* list) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!list) return ZK_BAD_PARAMETER;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  for (u32 c = v->fat->GetNextBadCluster(2); c != FAT_NONE && c <= v->MaxCluster();
       c = v->fat->GetNextBadCluster(c + 1)) {
    ZKSTATUS rc = list->AddRange(v->ClusterToSector(c), v->sectorsPerCluster);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Reads again only the clusters already marked bad and gathers the sectors that fail in list; the
// marks themselves are left alone.
ZKSTATUS FAT_FILESYSTEM::TestBadClusters(BAD_SECT_LIST* list) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!list || !v || !v->fat) return ZK_BAD_PARAMETER;
  const u32 count = v->GetBadClusterCount();
  if (count == 0) return ZK_OK;
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_CHECKING_BAD_SECTORS);
  ZKSTATUS rc = ZK_OK;
  u32 done = 0;
  for (u32 c = v->fat->GetNextBadCluster(2); rc == ZK_OK && c != FAT_NONE && c <= v->MaxCluster();
       c = v->fat->GetNextBadCluster(c + 1)) {
    // Every sector of the cluster may fail: the test is to find which.
    rc = list->TestSects(static_cast<u32>(handle), v->ClusterToSector(c), v->sectorsPerCluster,
                         MSG_CHECKING_BAD_SECTORS, 0xFFFFFFFF);
    // A status other than ZK_OK from the progress ends the loop and becomes the result.
    if (rc == ZK_OK) rc = progress->SetPosition(++done, count);
  }
  (void)progress->Done();  // the test is over: its own status stands
  delete progress;
  return rc;
}

// Answers true when there is no FAT to ask or the range starts in the system area. Bad clusters
// count as used too.
bool FAT_FILESYSTEM::IsSectorRangeInUse(u32 sector, u32 count) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return true;
  if (sector < v->FirstDataSect()) return true;
  if (count == 0) return false;
  const u32 first = DataCluster(sector);
  if (first == 0) return false;   // all in the tail
  // Summed in 64 bits: sector 1000 with count 0xFFFFFFFF would wrap to 998 in 32 bits. An end past
  // the last cluster gives 0 below and is cut to the last cluster.
  const u64 lastSector = static_cast<u64>(sector) + count - 1;
  u32 last = lastSector > 0xFFFFFFFFull ? 0 : DataCluster(static_cast<u32>(lastSector));
  if (last == 0) last = v->MaxCluster();
  return v->CountUsedClusters(first, last) > 0;
}

// Prepares the volume for lying at target: a bad disk sector there must meet a bad cluster at the
// same offset. If target starts at 1500, disk sector 1700 marks the cluster that holds volume
// sector 200, after its data has been moved away. The caller's list grows by this volume's own bad
// clusters when both are on one disk.
ZKSTATUS FAT_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                                   PART_INFO* target) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!map || !list || !target || !pi || !v || !v->fat) return ZK_BAD_PARAMETER;
  if (target->Disk == pi->Disk) {
    for (u32 c = v->fat->GetNextBadCluster(2); c != FAT_NONE && c <= v->MaxCluster();
         c = v->fat->GetNextBadCluster(c + 1)) {
      ZKSTATUS rc = list->AddRange(pi->StartSect + v->ClusterToSector(c), v->sectorsPerCluster);
      if (rc != ZK_OK) return rc;
    }
  }
  const u64 start = target->StartSect;
  for (u32 i = 0; i < list->GetCount(); ++i) {
    const u32 s = list->GetAt(i);
    if (s < start || s >= start + target->NumSects) continue;
    const u32 r = static_cast<u32>(s - start);
    if (r < v->FirstDataSect()) return ZK_FS_AREA;
    const u32 c = DataCluster(r);
    if (c == 0) continue;
    const u32 entry = v->GetNextCluster(c);
    if (FatIsBad(entry)) continue;
    if (!IsFree(entry)) {
      ZKSTATUS rc = EvacuateClusters(c, c);
      if (rc != ZK_OK) return rc;
    }
    // Marked at once, so a later evacuation cannot choose this cluster as a target. Data that
    // lands on a sector further down the list is moved again when its turn comes.
    v->SetNextCluster(c, FAT_BAD_CLUSTER_SET);
  }
  return GenerateBitmap(map, FAT_MAP_SYSTEM | FAT_MAP_DATA);
}

// Only plans: pairs each data cluster in a..b with a free one outside and reserves both the range
// and the targets. The move map must be empty on entry, and the caller releases the reserves.
ZKSTATUS FAT_FILESYSTEM::MapClustersOutOfRange(u32 a, u32 b) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat || !v->moveMap) return ZK_BAD_PARAMETER;
  if (b < a) return ZK_INVALID_CLUSTER;
  if (a < 2) a = 2;
  if (b > v->MaxCluster()) b = v->MaxCluster();
  // A range wholly outside the data clusters is no error: 0..1 becomes 2..1 and leaves nothing to
  // do.
  if (b < a) return ZK_OK;
  const u32 last = v->MaxCluster();
  // Bad clusters stay where they are: only data is moved.
  const u32 moving = v->CountUsedClusters(a, b) - v->CountBadClusters(a, b);
  if (moving > 0) {
    // Room is counted before anything is reserved, so a volume that is too full fails with no
    // reserve taken.
    u64 room = a >= 3 ? v->CountFreeClusters(2, a - 1) : 0;
    if (b < last) room += v->CountFreeClusters(b + 1, last);
    if (room < moving) return ZK_LIMITS;
  }
  v->ReserveClusters(a, b);
  // Targets are taken in rising order. For 5..9 the search starts at 2, passes the reserved range
  // and goes on at 10; for 2..9 it starts at 10.
  u32 at = a > 2 ? 2 : b + 1;
  for (u32 u = v->fat->GetNextUsedCluster(a); u != FAT_NONE && u <= b; u = v->fat->GetNextUsedCluster(u + 1)) {
    const u32 entry = v->GetNextCluster(u);
    if (entry <= 1 || FatIsBad(entry)) continue;
    const u32 t = v->fat->GetNextFreeCluster(at);
    if (t == FAT_NONE || t > last) {
      DbgPrintf("Unexpected ERR_NO_DISK_SPACE\r\n");
      return ZK_LIMITS;
    }
    v->moveMap->SetNextCluster(u, t);
    v->ReserveClusters(t, t);
    at = t + 1;
  }
  return ZK_OK;
}

// The map stays with the caller, which deletes it afterwards.
ZKSTATUS FAT_FILESYSTEM::ExecuteMoveMap() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->moveMap) return ZK_BAD_PARAMETER;
  return RunFatClusterExecutor(this, v->moveMap, 1, 0);
}

// Empties a..b by planning the moves, running them, releasing the reserves and checking the
// result. Any earlier move map is discarded, and none is left on return.
ZKSTATUS FAT_FILESYSTEM::EvacuateClusters(u32 a, u32 b) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  delete v->moveMap;
  // The map is indexed by cluster number: 10 clusters are numbered 2 to 11 and need 12 entries.
  v->moveMap = new (std::nothrow) CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
  if (!v->moveMap || !v->moveMap->IsUsable() || v->moveMap->MakeEmpty(true) != ZK_OK) {
    delete v->moveMap;
    v->moveMap = nullptr;
    return ZK_NO_MEMORY;
  }
  ZKSTATUS rc = MapClustersOutOfRange(a, b);
  const u32 first = a < 2 ? 2 : a;
  const u32 last = b > v->MaxCluster() ? v->MaxCluster() : b;
  bool anyMoves = false;
  // Looked at even when planning failed, since a map filled in part has reserved targets to
  // release.
  for (u32 u = first; u <= last && b >= a && !anyMoves; ++u) anyMoves = v->moveMap->GetNextCluster(u) >= 2;
  // A range of free and bad clusters only has nothing to move.
  if (rc == ZK_OK && anyMoves) rc = ExecuteMoveMap();
  if (rc != ZK_OK && anyMoves) {
    for (u32 u = first; u <= last; ++u) {   // the targets of a map that did not run
      const u32 t = v->moveMap->GetNextCluster(u);
      if (t >= 2) v->FreeReservedClusters(t, t);
    }
  }
  if (b >= a && first <= last) {
    // Released on success and failure alike, and before the count below, which must see only
    // lasting entries.
    v->FreeReservedClusters(first, last);
    if (rc == ZK_OK && v->CountUsedClusters(first, last) > v->CountBadClusters(first, last))
      rc = ZK_CLUSTERS_NOT_MOVED;
  }
  delete v->moveMap;
  v->moveMap = nullptr;
  return rc;
}

namespace {
// The partition's FAT object through the factory; *base is closed by the caller.
FAT_FILESYSTEM* OpenPartitionFat(PART_INFO* pi, FILESYSTEM_BASE** base, ZKSTATUS* rc) {
  *base = nullptr;
  *rc = OpenFileSystem(pi, base, FS_MODE_SHARED, 0, nullptr);
  if (*rc != ZK_OK) return nullptr;
  FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(*base);
  // The object stays open in *base even though the result is null, so callers close it on this
  // path too.
  if (!fat) *rc = ZK_BAD_PARAMETER;
  return fat;
}
}  // namespace

ZKSTATUS zkHasCompressedVolumeFile(PART_INFO* pi, u32* found) {
  if (!pi || !found) return ZK_BAD_PARAMETER;
  *found = 0;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = ZK_OK;
  FAT_FILESYSTEM* fat = OpenPartitionFat(pi, &base, &rc);
  if (fat) rc = fat->InitBoot();
  // ZK_OK implies that fat is set, because OpenPartitionFat gives an error with each null result.
  if (rc == ZK_OK) rc = fat->HasCompressedVolumeFile(found);
  CloseFileSystem(&base);
  return rc;
}

// Moves the data out of first..last, then hands the caller a fresh image of the FAT. The image is
// freed at the start, so it must be in a state FreeFlatFat accepts, and it is freed again on
// failure.
ZKSTATUS zkEvacuateClusters(PART_INFO* pi, u32 first, u32 last, FLAT_FAT_IMAGE* image) {
  if (!pi || !image) return ZK_BAD_PARAMETER;
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_MOVING_DATA);
  FreeFlatFat(image);
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = ZK_OK;
  FAT_FILESYSTEM* fat = OpenPartitionFat(pi, &base, &rc);
  if (fat) rc = fat->InitIfNeeded();
  if (rc == ZK_OK) rc = fat->EvacuateClusters(first, last);
  // Closed before the image is loaded, so the image is taken after the object has finished its
  // work.
  CloseFileSystem(&base);
  if (rc == ZK_OK) rc = LoadFlatFat(pi, image);
  if (rc != ZK_OK) FreeFlatFat(image);
  (void)progress->Done();  // the move is over: its own status stands
  delete progress;
  return rc;
}
