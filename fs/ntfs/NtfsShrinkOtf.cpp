// The shrink in place: paging files and $Bad cut, the cluster that will hold the
// backup boot sector vacated, the caller's relocation applied, then the bitmap,
// record 0, the mirror and both boot sectors.
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsResize.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr const char* kLabel = "NTFS Shrink On-the-fly";
constexpr u32 kMftRecord = 0;
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBadRecord = 8;
constexpr char16_t kBadName[] = u"$Bad";
constexpr u32 kNone = 0xFFFFFFFF;

// Hands rc back unchanged, so a step can be logged and tested in one expression.
ZKSTATUS Logged(const char* tag, ZKSTATUS rc) {
  if (rc != ZK_OK) DbgPrintf("%s: [%s] error %d\n", kLabel, tag, static_cast<u32>(rc));
  return rc;
}

// A paging or hibernation file keeps the clusters of its first 4096 bytes.
void CutPagingFile(NTFS_FILESYSTEM* v, const char* path) {
  // A file that is not there or cannot be opened is skipped, and the shrink goes on.
  u32 record = 0, parent = 0;
  if (v->FindFileByPath(path, &record, &parent) != ZK_OK) return;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* data = nullptr;
  if (v->OpenFrsAttr(record, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &data) != ZK_OK) return;
  // 8 clusters of 512 bytes, 1 of 4096; with larger clusters the division gives 0, and one cluster
  // is kept.
  u64 keep = 4096 / v->ClusterBytes();
  if (!keep) keep = 1;
  if (data->NonResident() && data->ClusterCount() > keep) {
    const u64 bytes = keep * v->ClusterBytes();
    u64 initialized = data->GetInitializedSize();
    // The initialized size may not exceed the new data size.
    if (initialized > bytes) initialized = bytes;
    if (data->TruncateClusters(keep) == ZK_OK) (void)data->SetSizes(bytes, bytes, initialized, 1, 1);  // failures of the cut are ignored: it only gains room
  }
  (void)v->CloseFrsAttr(&frs, &data);  // failures of the cut are ignored: it only gains room
}

ZKSTATUS Shrink(NTFS_FILESYSTEM* v, u32 S, SOTF_EXTENT* relocation, SOTF_EXTENT* newRuns) {
  const u32 spc = v->ClusterBytes() / 512;
  const u32 cb = v->ClusterBytes();
  // N is the cluster that holds the last sector, S - 1, and so also the new cluster count: files
  // may use 0 to N - 1. With 8 sectors per cluster, 8001 sectors give N = 1000, while 8000 give
  // 999, because the backup boot sector then takes a part of cluster 999.
  const u32 N = (S - 1) / spc;
  ZKSTATUS rc = Logged("INIT201", v->InitVolume(N, 0, 1, 1, 2));
  if (rc != ZK_OK) return rc;
  USAGE_BITMAP* map = v->VolumeBitmap();
  if (!map) return Logged("INIT201", ZK_NO_BITMAP);
  const u32 mid = N / 2;

  CutPagingFile(v, "\\PAGEFILE.SYS");
  CutPagingFile(v, "\\HIBERFIL.SYS");

  // $Bad is cut at N; the bad clusters below it stay in it and used.
  NTFS_FRS* badFrs = nullptr;
  NTFS_ATTR* bad = nullptr;
  if ((rc = Logged("IBADC01", v->OpenFrsAttr(kBadRecord, ATTR_TYPE_DATA, 4, kBadName, &badFrs, &bad))) != ZK_OK)
    return rc;
  if (bad->ClusterCount() > N) {
    rc = Logged("OBADC02", bad->TruncateClusters(N));
    // The stream spans the volume but its initialized size stays 0.
    if (rc == ZK_OK) rc = Logged("OBADC02", bad->SetSizes(static_cast<u64>(N) * cb, static_cast<u64>(N) * cb, 0, 1));
    if (rc == ZK_OK) rc = Logged("OBADC03", badFrs->Flush());
  }
  const ZKSTATUS badClosed = v->CloseFrsAttr(&badFrs, &bad);
  if (rc != ZK_OK) return rc;

  // The partition's last sector lies in cluster N: its data moves below.
  SOTF_EXTENT endOld{N, 1, relocation};
  // The two extents go in front of the caller's lists at the same position, so old and new places
  // still pair up. They live on this stack frame and the caller's own lists are not changed.
  SOTF_EXTENT endNew{0, 1, newRuns};
  // Nothing to do when N is free, lies past the bitmap, or is where the caller's first extent
  // already starts.
  if (N < map->GetBitCount() && map->IsSet(N) && !(relocation && relocation->first == N)) {
    u32 c = map->GetPrevClear(N);
    // mid is reserved further down, so a hit there sends the search on from mid.
    if (c == mid && c != kNone) c = map->GetPrevClear(mid);
    if (c == kNone || c >= N) {
      DbgPrintf("zkShrinkNtfsOnTheFly fatal error, no room to vacate the end boot cluster.\n");
      return ZK_SHRINK_ROOM;
    }
    std::vector<u8> buffer(cb);
    // The data is copied before any record names the new cluster, so a failed read or write leaves
    // the runs pointing at the old one.
    rc = zkLogRead(static_cast<u32>(v->handle), N * spc, buffer.data(), spc);
    if (rc == ZK_OK) rc = zkLogWrite(static_cast<u32>(v->handle), c * spc, buffer.data(), spc);
    if (rc != ZK_OK) return Logged("SVAC101", rc);
    // The sectors were written directly, not through the volume, so clusters it has cached may be
    // out of date.
    v->ClearClusterCache();
    DbgPrintf("NtfsSOTF - End cluster moved to cluster %d\n", static_cast<int>(c));
    endNew.first = c;
    relocation = &endOld;
    newRuns = &endNew;
  }

  if (relocation && newRuns) {
    u64 moved = 0;
    u32 highest = 0;
    // Every new extent is checked before the first bit is set, so a refusal leaves the bitmap
    // without half of the new places. The sum is 64-bit so that it cannot wrap, and an extent may
    // end at N - 1 at the latest.
    for (const SOTF_EXTENT* n = newRuns; n; n = n->next) {
      if (static_cast<u64>(n->first) + n->count > N) {
        DbgPrintf("zkShrinkNtfsOnTheFly fatal error, cluster is outside partition.\n");
        return ZK_SHRINK_ROOM;
      }
      // The range is inclusive, so an empty extent must be skipped: its end would lie before its
      // start.
      if (n->count && map->GetSetCount(n->first, n->first + n->count - 1, 1)) {
        DbgPrintf("zkShrinkNtfsOnTheFly fatal error, bitmap conflicts with pNewRuns.\n");
        return ZK_SHRINK_ROOM;
      }
    }
    for (const SOTF_EXTENT* n = newRuns; n; n = n->next) {
      // The new places are marked used before the records are changed to name them.
      if (n->count) map->SetRange(n->first, n->count);
      moved += n->count;
      if (n->count && n->first + n->count - 1 > highest) highest = n->first + n->count - 1;
    }
    v->MarkVolumeBitmapChanged();
    DbgPrintf("NtfsSOTF - Total Blocks moved = %d\n", static_cast<int>(moved));
    DbgPrintf("NtfsSOTF - Highest New Block = %d\n", static_cast<int>(highest));
    if ((rc = Logged("SVAC101", RelocateClusters(v, nullptr, 0, 0, relocation, newRuns, 0, 0, 0))) != ZK_OK)
      return rc;
  }

  NTFS_FRS* bmFrs = nullptr;
  NTFS_ATTR* bm = nullptr;
  if ((rc = Logged("IBITM01", v->OpenFrsAttr(kBitmapRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &bmFrs, &bm))) !=
      ZK_OK)
    return rc;
  // The bitmap is kept in whole 8-byte units: N = 1000 gives B = 1024 bits, 128 bytes.
  const u64 B = (static_cast<u64>(N) + 63) / 64 * 64;
  const u64 b = v->BytesToClusters(B / 8);
  if (bm->NonResident() && bm->ClusterCount() > b) rc = Logged("SBITM01", bm->TruncateClusters(b));
  if (rc == ZK_OK && bm->NonResident())
    rc = Logged("SBITM02", bm->SetSizes(B / 8, bm->ClusterCount() * cb, B / 8, 1));
  // The bits from N to B - 1 stand for no usable cluster and are set so that none of them is taken
  // as free: 1000 to 1023 in the example.
  if (rc == ZK_OK && B > N) map->SetRange(N, static_cast<u32>(B - N));
  if (rc == ZK_OK) rc = Logged("SBITM03", bmFrs->Flush());

  if (rc == ZK_OK) {
    // If a file uses mid, it is moved away now, before the bitmap is written, so that the written
    // bits include that move.
    if (!v->AddReservedExtent(mid, 1)) rc = Logged("SVAC101", ZK_NO_OBJECT);
    else if (v->IsReservedExtentInUse())
      rc = Logged("SVAC101", RelocateClusters(v, nullptr, 0, 0, nullptr, nullptr, 0, 0, 0));
  }
  if (rc == ZK_OK) rc = Logged("RBITM03", bm->WriteBits(map, static_cast<u32>(B)));
  if (rc == ZK_OK) rc = Logged("RBITM04", bmFrs->Flush());
  const ZKSTATUS bmClosed = v->CloseFrsAttr(&bmFrs, &bm);
  if (rc == ZK_OK) rc = bmClosed;
  // The bits were written above at their new length; a change still marked as pending would only
  // write them again. This also runs on failure.
  v->ForgetBitmapChanges();
  if (rc != ZK_OK) return rc;

  NTFS_FRS* mftFrs = nullptr;
  NTFS_ATTR* mft = nullptr;
  if ((rc = Logged("LMFT101", v->OpenFrsAttr(kMftRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &mftFrs, &mft))) !=
      ZK_OK)
    return rc;
  rc = Logged("LMFT102", mftFrs->Flush());
  // Read only after all relocations, since they may have moved the first run; 0 when the first run
  // has no real cluster.
  const u32 mftCluster = mft->Runs() && mft->Runs()->cluster >= 0 ? static_cast<u32>(mft->Runs()->cluster) : 0;
  const ZKSTATUS closed = v->CloseFrsAttr(&mftFrs, &mft);
  if (rc == ZK_OK && closed != ZK_OK) {
    DbgPrintf("%s: [LMFT103] errors %d, %d\n", kLabel, static_cast<u32>(rc), static_cast<u32>(badClosed));
    rc = closed;
  }
  u32 mirror = 0;
  if (rc == ZK_OK) rc = Logged("LMFT201", v->UpdateMftMirror(&mirror));
  if (rc != ZK_OK) return rc;
  mirror = v->MirrorFirstCluster();
  // The boot sectors come last, when the bitmap and the records they lead to are written. The
  // sector count is S - 1 because the last sector, which takes the backup copy, is not counted in
  // the volume.
  const ZKSTATUS w0 = v->WriteResizedBoot(S - 1, mftCluster, mirror, kNone);
  if (w0 != ZK_OK) return Logged("WBOOT01", w0);
  return Logged("WBOOT02", v->WriteResizedBoot(S - 1, mftCluster, mirror, S - 1));
}

}  // namespace

ZKSTATUS zkShrinkNtfsOnTheFly(NTFS_FILESYSTEM* v, u32 newSects, u32 oldSects, SOTF_EXTENT* relocation,
                              SOTF_EXTENT* newRuns) {
  if (!v || !v->pi || newSects < 2) return ZK_BAD_PARAMETER;
  v->pi->Units = newSects;
  DbgPrintf("%s: Resizing from %lu to %lu sectors\n", kLabel, static_cast<unsigned long>(oldSects),
            static_cast<unsigned long>(newSects));
  // This first mount serves to learn the cluster size, which the planned count depends on; Shrink
  // mounts again with the real N.
  ZKSTATUS rc = Logged("INIT101", v->InitVolume(1, 0, 1, 1, 2));
  if (rc != ZK_OK) return rc;
  const u32 spc = v->ClusterBytes() / 512;
  // With an unchanged cluster count nothing has to move: at 8 sectors per cluster, going from 8007
  // to 8001 sectors gives 1000 both times.
  if ((newSects - 1) / spc == oldSects / spc) return ZK_OK;
  rc = Shrink(v, newSects, relocation, newRuns);
  // The volume's own copies of the bitmap's place are stale now: mounted afresh
  // by its next user.
  v->ForgetBitmapChanges();
  (void)v->UnInit();  // answers 0: its write failures are logged
  return rc;
}

// context1 is the list of old extents and context2 that of the new ones; either may be null. The
// two sizes change places in the call.
ZKSTATUS NTFS_FILESYSTEM::Resize(u32 currentSects, u32 newSects, void* context1, void* context2) {
  return zkShrinkNtfsOnTheFly(this, newSects, currentSects, static_cast<SOTF_EXTENT*>(context1),
                              static_cast<SOTF_EXTENT*>(context2));
}
