// Alignment of a FAT volume's data for larger clusters: every chain is laid out so
// that R consecutive old clusters of one chain fill each future cluster, starting
// on the future grid. The grid's phase is chosen to move the fewest clusters, the
// move map is built in one pass over the groups and carried out by the executor.
//
// Every chain walk here is bounded by the cluster count, so a damaged FAT (a
// cycle, a link to a free or out-of-range cluster) ends it instead of looping.
#include <algorithm>
#include <memory>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatExecutor.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kMaxPhases = 64;

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

// Old clusters per new one; 0 when the new size is no power-of-two multiple.
u32 GrowFactor(const FAT_VOLUME_INFO* v, u32 newSpc) {
  if (!v || v->sectorsPerCluster == 0 || newSpc < v->sectorsPerCluster) return 0;
  if (newSpc % v->sectorsPerCluster != 0) return 0;
  const u32 r = newSpc / v->sectorsPerCluster;
  return (r & (r - 1)) == 0 ? r : 0;
}

// Groups that may receive data: whole groups inside the old volume that end at or
// before the last usable cluster.
u32 UsableGroups(const FAT_VOLUME_INFO* v, u32 r, u32 k, u32 last) {
  const u64 top = std::min<u64>(v->MaxCluster(), last);
  if (top < static_cast<u64>(k) + 1) return 0;
  return static_cast<u32>((top - k - 1) / r);
}

// A chain walk bounded by the cluster count. Next() answers the following cluster,
// 0 at the end; a broken link or more steps than clusters sets fault.
class CHAIN_WALK {
 public:
  CHAIN_WALK(FAT_VOLUME_INFO* v, u32 head) : v(v), x(head), budget(v->clusterCount + 1) {}
  u32 Current() const { return x; }
  bool Fault() const { return fault; }
  u32 Next() {
    if (x == 0) return 0;
    const u32 n = v->GetNextCluster(x);
    if (n >= FAT_END_OF_CHAIN) {
      x = 0;
    } else if (n < 2 || n > v->MaxCluster() || FatIsBad(n) || --budget == 0) {
      fault = true;
      x = 0;
    } else {
      x = n;
    }
    return x;
  }

 private:
  FAT_VOLUME_INFO* v;
  u32 x;
  u32 budget;
  bool fault = false;
};

std::unique_ptr<USAGE_BITMAP> MakeBits(u32 bits) {
  std::unique_ptr<USAGE_BITMAP> b(new (std::nothrow) USAGE_BITMAP());
  if (!b || b->Create(bits, false) != ZK_OK) return nullptr;
  return b;
}

}  // namespace

u32 FAT_FILESYSTEM::GetBestAlignmentOffset(u32 newSpc) {
  FAT_VOLUME_INFO* v = volumeInfo;
  const u32 r = GrowFactor(v, newSpc);
  if (!v || !v->fat || r <= 1) return 0;
  u64 score[kMaxPhases] = {};
  const u32 highest = v->fat->GetLastUsedCluster();
  if (highest == FAT_NONE) return 0;
  for (u32 c = v->fat->GetNextChainHead(2); c != FAT_NONE && c <= highest && c <= v->MaxCluster();
       c = v->fat->GetNextChainHead(c + 1)) {
    CHAIN_WALK w(v, c);
    u32 x = c;
    while (x != 0) {
      const u32 p = (x - 2) % r;
      u32 next = 0;
      if (p < kMaxPhases && (x - p - 2) / r < (v->clusterCount - std::min(p, v->clusterCount)) / r) {
        ++score[p];
        u32 i = 1;
        for (next = w.Next(); i < r && next != 0; ++i, next = w.Next())
          if (next == x + i) ++score[p];
        x = next;
        if (i < r) x = 0;   // the chain ended inside this piece
      } else {
        for (u32 i = 0; i < r && w.Current() != 0; ++i) w.Next();
        x = w.Current();
      }
    }
  }
  u32 best = 0;
  for (u32 p = 1; p < std::min(r, kMaxPhases); ++p)
    if (score[p] > score[best]) best = p;
  return best;
}

u32 FAT_FILESYSTEM::GetClusterChainPosition(u32 cluster) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return 0;
  u32 n = 0;
  for (u32 x = v->GetPrevCluster(cluster); x != 0 && n <= v->clusterCount; x = v->GetPrevCluster(x)) ++n;
  return n;
}

ZKSTATUS FAT_FILESYSTEM::BuildAlignmentMap(u32 newSpc, u32 k, u32 firstAllowed, u32 last) {
  FAT_VOLUME_INFO* v = volumeInfo;
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  const u32 r = GrowFactor(v, newSpc);
  if (!v || !v->fat || !v->moveMap || r == 0 || k >= kMaxPhases) return Exit(ZK_BAD_PARAMETER, __LINE__);
  const u32 highest = v->MaxCluster();
  const u32 gmax = UsableGroups(v, r, k, last);
  const u32 bits = std::max(gmax, (v->clusterCount + 2) / r) + 1;
  std::unique_ptr<USAGE_BITMAP> taken = MakeBits(bits);
  std::unique_ptr<USAGE_BITMAP> blocked = MakeBits(bits);
  if (!taken || !blocked) return Exit(ZK_NO_MEMORY, __LINE__);
  const u64 base = static_cast<u64>(k) + 2;
  auto groupOf = [&](u32 c) { return static_cast<u32>((c - base) / r); };

  // Bad clusters: their groups never take data. One below the first allowed
  // cluster lies where the new system area goes.
  for (u32 c = v->fat->GetNextBadCluster(2); c != FAT_NONE && c <= highest; c = v->fat->GetNextBadCluster(c + 1)) {
    if (c < firstAllowed) return Exit(ZK_FS_AREA, __LINE__);
    if (c < base) continue;
    taken->SetBit(groupOf(c));
    blocked->SetBit(groupOf(c));
  }
  // Groups that start below the first allowed cluster become system area.
  for (u32 g = 0; g < bits && base + static_cast<u64>(r) * g < firstAllowed; ++g) {
    if (blocked->IsSet(g)) return Exit(ZK_FS_AREA, __LINE__);
    blocked->SetBit(g);
  }
  // Groups that hold a cluster after the last usable one.
  if (static_cast<u64>(last) + 1 <= highest) {
    const u32 from = last + 1 < base ? 0 : groupOf(last + 1);
    if (from < bits) blocked->SetRange(from, bits - from);
  }
  (void)progress->SetPercent(10);  // progress only: building the map takes no cancel

  auto usable = [&](u32 x) {
    if (x < base || (x - base) % r != 0) return false;
    const u32 g = groupOf(x);
    return g < gmax && !blocked->IsSet(g);
  };
  // Maps the R - 1 links after piece start x to the clusters after target; the
  // chain stands at x. A cluster mapped twice means cross-linked chains.
  auto mapPiece = [&](CHAIN_WALK& w, u32 x, u32 target) -> ZKSTATUS {
    if (x != target) {
      const u32 old = v->moveMap->GetNextCluster(x);
      if (old != 0 && old != target) return ZK_INVALID_CLUSTER;
      v->moveMap->SetNextCluster(x, target);
    }
    for (u32 i = 1; i < r; ++i) {
      const u32 y = w.Next();
      if (y == 0) break;
      if (y == target + i) continue;
      const u32 old = v->moveMap->GetNextCluster(y);
      if (old != 0 && old != target + i) return ZK_INVALID_CLUSTER;
      v->moveMap->SetNextCluster(y, target + i);
    }
    w.Next();
    return w.Fault() ? ZK_INVALID_CLUSTER : ZK_OK;
  };
  auto skipPiece = [&](CHAIN_WALK& w) {
    for (u32 i = 0; i < r && w.Current() != 0; ++i) w.Next();
  };

  const u32 heads = v->fat->GetChainCount();
  const u32 every = std::max<u32>(heads / 10, 1);
  // First pass: pieces that already start a usable group keep it.
  progress->SetRange(10, 40);
  {
    FAT_PROGRESS_SCOPE pass;
    u32 seen = 0;
    for (u32 c = v->fat->GetNextChainHead(2); c != FAT_NONE && c <= highest; c = v->fat->GetNextChainHead(c + 1)) {
      CHAIN_WALK w(v, c);
      while (w.Current() != 0) {
        const u32 x = w.Current();
        if (usable(x)) {
          taken->SetBit(groupOf(x));
          if (mapPiece(w, x, x) != ZK_OK) return Exit(ZK_INVALID_CLUSTER, __LINE__);
        } else {
          skipPiece(w);
        }
      }
      if (w.Fault()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
      if (pass && ++seen % every == 0) (void)pass->SetPosition(seen, heads);  // progress only
    }
  }
  (void)progress->SetPercent(100);  // progress only
  // Second pass: every other piece goes to the lowest free group; the cursor only
  // moves up, so the groups are searched once for the whole map.
  progress->SetRange(40, 100);
  {
    FAT_PROGRESS_SCOPE pass;
    u32 seen = 0;
    u32 cursor = 0;
    for (u32 c = v->fat->GetNextChainHead(2); c != FAT_NONE && c <= highest; c = v->fat->GetNextChainHead(c + 1)) {
      CHAIN_WALK w(v, c);
      while (w.Current() != 0) {
        const u32 x = w.Current();
        if (usable(x)) {
          skipPiece(w);
          continue;
        }
        while (cursor < gmax && (taken->IsSet(cursor) || blocked->IsSet(cursor))) ++cursor;
        if (cursor >= gmax) return Exit(ZK_LIMITS, __LINE__);
        taken->SetBit(cursor);
        if (mapPiece(w, x, static_cast<u32>(base + static_cast<u64>(r) * cursor)) != ZK_OK)
          return Exit(ZK_INVALID_CLUSTER, __LINE__);
      }
      if (w.Fault()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
      if (pass && ++seen % every == 0) (void)pass->SetPosition(seen, heads);  // progress only
    }
  }
  return ZK_OK;
}

bool FAT_FILESYSTEM::IsDataAligned(u32 newSpc, u32 k, u32 firstAllowed, u32 last) {
  FAT_VOLUME_INFO* v = volumeInfo;
  const u32 r = GrowFactor(v, newSpc);
  if (!v || !v->fat || r == 0) return false;
  const u32 highest = v->MaxCluster();
  const u32 gmax = UsableGroups(v, r, k, last);
  const u64 base = static_cast<u64>(k) + 2;
  u32 faults = 0;
  for (u32 c = v->fat->GetNextChainHead(2); c != FAT_NONE && c <= highest; c = v->fat->GetNextChainHead(c + 1)) {
    CHAIN_WALK w(v, c);
    u32 prev = 0;
    for (u32 i = 0, f = c; f != 0; ++i, prev = f, f = w.Next()) {
      // Inside a group the chain runs on to the next cluster.
      const bool inPlace = f >= base && (f - base) % r == i % r && (i % r == 0 || f == prev + 1);
      if (!inPlace) {
        DbgPrintf("IsDataAligned - Cluster %d (Start = %d Index = %d) not aligned\n", f, c, i);
        ++faults;
      } else if ((f - base) / r >= gmax) {
        DbgPrintf("IsDataAligned - Cluster %d value too big\n", f);
        ++faults;
      }
    }
    if (w.Fault()) {
      DbgPrintf("IsDataAligned - Cluster %d (Start = %d Index = %d) not aligned\n", w.Current(), c, 0);
      ++faults;
    }
  }
  for (u32 c = v->fat->GetNextUsedCluster(2); c != FAT_NONE && c < firstAllowed && c <= highest;
       c = v->fat->GetNextUsedCluster(c + 1)) {
    DbgPrintf("IsDataAligned - Cluster %d found in vacated region\n", c);
    ++faults;
  }
  const u32 top = std::min(last, highest);
  for (u32 b = v->fat->GetNextBadCluster(std::max<u32>(firstAllowed, 2)); b != FAT_NONE && b <= top;
       b = v->fat->GetNextBadCluster(b + 1)) {
    if (b < base) continue;
    const u64 first = base + (b - base) / r * r;
    for (u64 c = first; c < first + r && c <= highest; ++c) {
      const u32 e = v->GetNextCluster(static_cast<u32>(c));
      if (e != 0 && !FatIsBad(e)) {
        DbgPrintf("IsDataAligned - BAD Cluster %d not marked as BAD\n", static_cast<u32>(c));
        ++faults;
      }
    }
  }
  return faults == 0;
}

ZKSTATUS FAT_FILESYSTEM::AlignClusters(u32 newSpc, u32 k, u32 firstDataSector, u32 newSectors, u32* follow) {
  FAT_VOLUME_INFO* v = volumeInfo;
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  progress->SetTextById(MSG_ALIGNING_DATA);
  if (!v || !v->fat || GrowFactor(v, newSpc) == 0) return Exit(ZK_BAD_PARAMETER, __LINE__);
  delete v->moveMap;
  v->moveMap = new (std::nothrow) CLUSTER_MAP_BLOCKS(v->clusterCount + 2);
  if (!v->moveMap || !v->moveMap->IsUsable() || v->moveMap->MakeEmpty(true) != ZK_OK) {
    delete v->moveMap;
    v->moveMap = nullptr;
    return Exit(ZK_NO_MEMORY, __LINE__);
  }
  constexpr u32 kFirstDataCluster = 2;
  auto holding = [&](u64 sector) -> u32 {
    if (sector < v->FirstDataSect()) return kFirstDataCluster;
    const u64 c = (sector - v->FirstDataSect()) / v->sectorsPerCluster + kFirstDataCluster;
    return static_cast<u32>(std::min<u64>(c, static_cast<u64>(v->MaxCluster()) + 1));
  };
  const u32 last = newSectors < newSpc ? 0 : holding(static_cast<u64>(newSectors) - newSpc);
  progress->SetRange(0, 10);
  ZKSTATUS rc = BuildAlignmentMap(newSpc, k, holding(firstDataSector), last);
  bool anyMoves = false;
  if (rc == ZK_OK) anyMoves = v->moveMap->GetNextUsedCluster(2) != FAT_NONE;
  progress->SetRange(10, 100);
  if (rc == ZK_OK && follow && *follow >= 2) {
    const u32 t = v->moveMap->GetNextCluster(*follow);
    if (t >= 2) *follow = t;
  }
  // A volume already on the grid is not written at all.
  if (rc == ZK_OK && anyMoves) {
    const u32 armed = marksArmed;
    marksArmed = 1;
    rc = ExecuteMoveMap();
    marksArmed = armed;
  }
  delete v->moveMap;
  v->moveMap = nullptr;
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  if (firstDataSector < v->FirstDataSect()) firstDataSector = v->FirstDataSect();
  if (!IsDataAligned(newSpc, k, holding(firstDataSector), last)) {
    DbgPrintf("Cluster alignment was not successful\r\n");
    return Exit(ZK_DATA_DISK_NOT_ALIGNED_EXPECTED, __LINE__);
  }
  return ZK_OK;
}
