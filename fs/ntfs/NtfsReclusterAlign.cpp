// The first pass of a change to larger clusters: every run of every non-resident
// attribute put on whole new clusters, in old units. The order is the resize's:
// new clusters are always free ones (a run never lands on clusters it holds), their
// bits reach the bitmap on disk before the record, and what a run gives up stays
// used until the pass ends. A cut anywhere in the pass leaves an old-unit volume
// with every file intact. $Boot and $BadClus take the clusters reserved for them
// last, once every other run has left them.
#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCompress.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecluster.h"
#include "fs/ntfs/NtfsReclusterWork.h"
#include "fs/ntfs/NtfsRecord.h"

namespace {

constexpr u32 kMftRecord = 0;
constexpr u32 kMirrorRecord = 1;
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBootRecord = 7;
constexpr u32 kBadRecord = 8;
constexpr char16_t kBadName[] = u"$Bad";
constexpr u32 kOrder[16] = {7, 8, 0, 6, 2, 1, 3, 4, 5, 9, 10, 11, 12, 13, 14, 15};
constexpr s64 kHole = -1;
constexpr s64 kPastEnd = -2;
constexpr s64 kNeedsPlace = -3;
constexpr size_t kBatchBytes = 1u << 20;

struct SEG {
  s64 lcn;
  u64 n;
};

std::vector<SEG> Segments(const NTFS_ATTR* attr) {
  std::vector<SEG> out;
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next) out.push_back({r->cluster >= 0 ? r->cluster : kHole, r->count});
  return out;
}

struct WALK {
  RECLUSTER* c = nullptr;
  u32 low = 0, high = 0;
  NTFS_FRS* frs = nullptr;
  bool changed = false;
  u64 hint = 0;
  bool decompressOnly = false;
};

bool AllClear(USAGE_BITMAP* map, u64 first, u64 count) {
  for (u64 k = first; k < first + count; ++k)
    if (!map->IsClear(static_cast<u32>(k))) return false;
  return true;
}

// Writes whole new clusters of data, joining neighbours into one write.
class GROUP_WRITER {
 public:
  GROUP_WRITER(NTFS_FILESYSTEM* v, u32 groupBytes) : v_(v), groupBytes_(groupBytes) {}
  u8* Next(u64 lcn, u32 groupClusters, ZKSTATUS* rc) {
    const u32 spc = v_->ClusterBytes() / 512;
    if (!buffer_.empty() && (lcn != start_ + buffer_.size() / v_->ClusterBytes() || buffer_.size() >= kBatchBytes))
      *rc = Flush();
    if (*rc != ZK_OK) return nullptr;
    if (buffer_.empty()) start_ = lcn;
    (void)spc;
    (void)groupClusters;
    buffer_.resize(buffer_.size() + groupBytes_);
    return buffer_.data() + buffer_.size() - groupBytes_;
  }
  ZKSTATUS Flush() {
    if (buffer_.empty()) return ZK_OK;
    const u32 spc = v_->ClusterBytes() / 512;
    const ZKSTATUS rc = zkLogWrite(static_cast<u32>(v_->handle), static_cast<u32>(start_ * spc), buffer_.data(),
                                   static_cast<u32>(buffer_.size() / 512));
    buffer_.clear();
    return rc;
  }

 private:
  NTFS_FILESYSTEM* v_;
  u32 groupBytes_;
  u64 start_ = 0;
  std::vector<u8> buffer_;
};

// A free place for count whole new clusters below the limit, outside the reserved
// extents; one run when there is one, else pieces. The bits are set.
ZKSTATUS FindGroups(WALK* w, u64 count, std::vector<SEG>* out) {
  RECLUSTER* c = w->c;
  NTFS_FILESYSTEM* v = c->v;
  USAGE_BITMAP* map = v->VolumeBitmap();
  const u32 d = c->ratio;
  const u64 groups = c->limit / d;
  std::vector<SEG> got;
  u64 left = count;
  u64 g = w->hint / d;
  for (u64 tried = 0; left && tried < groups; ++tried, ++g) {
    if (g >= groups) g = 0;
    const u64 a = g * d;
    if (!AllClear(map, a, d) || v->FindReservedExtent(static_cast<s64>(a), static_cast<s64>(a + d))) continue;
    map->SetRange(static_cast<u32>(a), d);
    if (!got.empty() && got.back().lcn + static_cast<s64>(got.back().n) == static_cast<s64>(a)) got.back().n += d;
    else got.push_back({static_cast<s64>(a), d});
    --left;
    w->hint = a + d;
  }
  if (left) {
    for (const SEG& s : got) map->ClearRange(static_cast<u32>(s.lcn), static_cast<u32>(s.n));
    DbgPrintf("NTFS Recluster: no free clusters for %lu new clusters\n", static_cast<unsigned long>(count));
    return ZK_PARTITION_FULL;
  }
  v->MarkVolumeBitmapChanged();
  *out = got;
  return ZK_OK;
}

// The attribute's runs on whole new clusters: a group of ratio positions keeps its
// clusters when they already form one aligned new cluster (free clusters filling
// its holes or its end, zeroed), else it is copied into free aligned clusters;
// groups of holes stay holes.
ZKSTATUS AlignAttr(WALK* w, NTFS_ATTR* attr, bool boot) {
  RECLUSTER* c = w->c;
  NTFS_FILESYSTEM* v = c->v;
  USAGE_BITMAP* map = v->VolumeBitmap();
  const u32 d = c->ratio;
  const u32 cb = c->oldBytes, spc = c->J;
  const std::vector<SEG> segs = Segments(attr);
  u64 V = 0;
  bool aligned = true;
  for (const SEG& s : segs) {
    V += s.n;
    if (s.n % d) aligned = false;
    if (s.lcn >= 0 &&
        (s.lcn % d || static_cast<u64>(s.lcn) + s.n > c->limit ||
         (!boot && v->FindReservedExtent(s.lcn, s.lcn + static_cast<s64>(s.n)))))
      aligned = false;
  }
  if (!V || aligned) return ZK_OK;
  const u64 G = (V + d - 1) / d;
  std::vector<s64> target(G, kHole);
  std::vector<std::vector<s64>> moved;   // the positions' old clusters of each group that moves
  std::vector<u64> movedGroups;
  std::vector<u64> zeroClusters;
  std::vector<s64> m(d);
  size_t si = 0;
  u64 inSeg = 0;
  u64 needs = 0;
  for (u64 g = 0; g < G; ++g) {
    bool real = false;
    for (u32 i = 0; i < d; ++i) {
      while (si < segs.size() && inSeg >= segs[si].n) {
        ++si;
        inSeg = 0;
      }
      if (si >= segs.size()) {
        m[i] = kPastEnd;
        continue;
      }
      m[i] = segs[si].lcn >= 0 ? segs[si].lcn + static_cast<s64>(inSeg) : kHole;
      if (m[i] >= 0) real = true;
      ++inSeg;
    }
    if (!real) continue;
    u32 first = 0;
    while (m[first] < 0) ++first;
    const s64 A = m[first] - first;
    bool keep = A >= 0 && A % d == 0 && static_cast<u64>(A) + d <= c->limit &&
                (boot || !v->FindReservedExtent(A, A + d));
    for (u32 i = 0; keep && i < d; ++i)
      keep = m[i] >= 0 ? m[i] == A + i : map->IsClear(static_cast<u32>(A + i));
    // $Boot stays at cluster 0 whatever the grid.
    if (boot && !keep) return ZK_STATUS_728;
    if (keep) {
      target[g] = A;
      for (u32 i = 0; i < d; ++i)
        if (m[i] < 0) {
          map->SetBit(static_cast<u32>(A + i));
          zeroClusters.push_back(static_cast<u64>(A + i));
        }
      continue;
    }
    target[g] = kNeedsPlace;
    moved.push_back(m);
    movedGroups.push_back(g);
    ++needs;
  }
  if (!zeroClusters.empty()) v->MarkVolumeBitmapChanged();
  std::vector<SEG> places;
  ZKSTATUS rc = needs ? FindGroups(w, needs, &places) : ZK_OK;
  if (rc != ZK_OK) return rc;
  // The data goes to its new clusters before anything names them.
  GROUP_WRITER out(v, d * cb);
  size_t pi = 0;
  u64 inPlace = 0;
  std::vector<u8> zeros(cb, 0);
  for (size_t k = 0; k < movedGroups.size() && rc == ZK_OK; ++k) {
    const u64 at = static_cast<u64>(places[pi].lcn) + inPlace;
    inPlace += d;
    if (inPlace >= places[pi].n) {
      ++pi;
      inPlace = 0;
    }
    target[movedGroups[k]] = static_cast<s64>(at);
    u8* buf = out.Next(at, d, &rc);
    if (!buf) break;
    const std::vector<s64>& mm = moved[k];
    for (u32 i = 0; i < d && rc == ZK_OK;) {
      if (mm[i] < 0) {
        std::memset(buf + static_cast<size_t>(i) * cb, 0, cb);
        ++i;
        continue;
      }
      u32 j = i + 1;
      while (j < d && mm[j] == mm[i] + (j - i)) ++j;
      rc = zkLogRead(static_cast<u32>(v->handle), static_cast<u32>(mm[i] * spc), buf + static_cast<size_t>(i) * cb,
                     (j - i) * spc);
      i = j;
    }
  }
  if (rc == ZK_OK) rc = out.Flush();
  for (size_t k = 0; k < zeroClusters.size() && rc == ZK_OK; ++k)
    rc = zkLogWrite(static_cast<u32>(v->handle), static_cast<u32>(zeroClusters[k] * spc), zeros.data(), spc);
  v->ClearClusterCache();
  if (rc != ZK_OK) return rc;
  // The run list named afresh; the clusters it gave up stay used.
  std::vector<SEG> now;
  for (u64 g = 0; g < G; ++g) {
    const s64 t = target[g];
    if (!now.empty() && ((t < 0 && now.back().lcn < 0) ||
                         (t >= 0 && now.back().lcn >= 0 && now.back().lcn + static_cast<s64>(now.back().n) == t)))
      now.back().n += d;
    else
      now.push_back({t < 0 ? kHole : t, d});
  }
  const u64 data = attr->GetDataSize(), init = attr->GetInitializedSize(), alloc = attr->GetAllocatedSize();
  if ((rc = attr->TruncateClusters(0)) != ZK_OK) return rc;
  for (const SEG& s : now)
    if ((rc = attr->AppendRun(s.lcn < 0 ? NTFS_RUN_HOLE : static_cast<s32>(s.lcn), static_cast<u32>(s.n))) != ZK_OK)
      return rc;
  for (const SEG& s : segs)
    if (s.lcn >= 0) HoldGivenUp(v, static_cast<u32>(s.lcn), static_cast<u32>(s.n), &c->held);
  const u64 newAlloc = G * d * static_cast<u64>(cb);
  rc = attr->SetSizes(data, newAlloc > alloc ? newAlloc : alloc, init, 1);
  w->changed = true;
  return rc;
}

ZKSTATUS OnRecord(FRS_VISIT*, void* user) {
  WALK* w = static_cast<WALK*>(user);
  w->frs = nullptr;
  w->changed = false;
  RECLUSTER* c = w->c;
  if (c->progress && c->every && ++c->seen % c->every == 0) {
    u32 step = static_cast<u32>(c->seen / c->every);
    if (step > w->high - w->low) step = w->high - w->low;
    // A cancel the host may still give ends the walk.
    return c->progress->SetPercent(w->low + step);
  }
  return ZK_OK;
}

bool Unnamed(const u8* a) { return a[ATTR_NAME_LENGTH] == 0; }

ZKSTATUS OnAttribute(ATTR_VISIT* visit, void* user) {
  WALK* w = static_cast<WALK*>(user);
  NTFS_FILESYSTEM* v = w->c->v;
  const u8* a = visit->Attr();
  const u32 base = visit->frs->number;
  if (!w->decompressOnly && (base == kBootRecord || base == kBadRecord)) return ZK_OK;
  const u32 type = Get32(a + ATTR_TYPE);
  const bool nonResident = a[ATTR_NONRESIDENT] != 0;
  const bool compressed = nonResident && (Get16(a + ATTR_FLAGS) & ATTR_FLAG_COMPRESSED);
  if (!nonResident || (w->decompressOnly && !compressed)) return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  if (!w->frs && (rc = v->OpenFrs(base, FRS_MODE_IN_USE, &w->frs)) != ZK_OK) return rc;
  NTFS_ATTR* attr = nullptr;
  if ((rc = w->frs->OpenAttrOfRecord(visit->recordNumber, visit->offset, &attr)) != ZK_OK) return rc;
  if (compressed) {
    const std::vector<SEG> old = Segments(attr);
    const u32 g = v->AllocationGranularity();
    v->SetAllocationGranularity(0);
    rc = DecompressAttrDefault(attr);
    v->SetAllocationGranularity(g);
    if (rc == ZK_OK)
      for (const SEG& s : old)
        if (s.lcn >= 0) HoldGivenUp(v, static_cast<u32>(s.lcn), static_cast<u32>(s.n), &w->c->held);
    w->changed = true;
  }
  const bool before = w->changed;
  w->changed = false;
  if (rc == ZK_OK && !w->decompressOnly) rc = AlignAttr(w, attr, false);
  if (rc == ZK_OK && w->changed && Unnamed(a)) {
    if (base == kMftRecord && (type == ATTR_TYPE_DATA || type == ATTR_TYPE_BITMAP))
      rc = v->FollowSystemRuns(kMftRecord, type, attr->Runs());
    else if ((base == kMirrorRecord || base == kBitmapRecord) && type == ATTR_TYPE_DATA)
      rc = v->FollowSystemRuns(base, type, attr->Runs());
  }
  w->changed = w->changed || before;
  const ZKSTATUS closed = w->frs->CloseAttr(&attr);
  return rc != ZK_OK ? rc : closed;
}

ZKSTATUS AfterRecord(FRS_VISIT*, void* user) {
  WALK* w = static_cast<WALK*>(user);
  if (!w->frs) return ZK_OK;
  const ZKSTATUS rc = w->changed ? FlushMovedRecord(w->c->v, w->frs) : ZK_OK;
  const ZKSTATUS closed = w->c->v->CloseFrs(&w->frs);
  return rc != ZK_OK ? rc : closed;
}

// $Boot grows over its reserved new cluster at 0 (its padding zeroed).
ZKSTATUS AlignBoot(WALK* w) {
  RECLUSTER* c = w->c;
  NTFS_FILESYSTEM* v = c->v;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = v->OpenFrsAttr(kBootRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &frs, &attr);
  if (rc != ZK_OK) return rc;
  if (attr->NonResident()) {
    w->changed = false;
    rc = AlignAttr(w, attr, true);
    if (rc == ZK_OK && w->changed) rc = FlushMovedRecord(v, frs);
  }
  const ZKSTATUS closed = v->CloseFrsAttr(&frs, &attr);
  return rc != ZK_OK ? rc : closed;
}

// $BadClus:$Bad widened to the whole new clusters its bad clusters fall in (below
// the limit; the convert pass cuts it there), the widening marked used.
ZKSTATUS AlignBad(WALK* w) {
  RECLUSTER* c = w->c;
  NTFS_FILESYSTEM* v = c->v;
  if (c->badGroups.empty()) return ZK_OK;
  NTFS_FRS* frs = nullptr;
  NTFS_ATTR* attr = nullptr;
  ZKSTATUS rc = v->OpenFrsAttr(kBadRecord, ATTR_TYPE_DATA, 4, kBadName, &frs, &attr);
  if (rc != ZK_OK) return rc;
  USAGE_BITMAP* map = v->VolumeBitmap();
  const std::vector<SEG> old = Segments(attr);
  u64 total = 0;
  std::vector<CLUSTER_RANGE> real = c->badGroups;
  for (const SEG& s : old) {
    if (s.lcn >= 0 && static_cast<u64>(s.lcn) + s.n > c->limit) {
      const u64 from = static_cast<u64>(s.lcn) > c->limit ? static_cast<u64>(s.lcn) : c->limit;
      real.push_back({static_cast<u32>(from), static_cast<u32>(s.lcn + s.n - from)});
    }
    total += s.n;
  }
  // Every widened cluster left by the runs that held it is free now.
  for (const CLUSTER_RANGE& g : c->badGroups)
    for (u32 k = g.first; k < g.first + g.count && rc == ZK_OK; ++k) {
      bool isBad = false;
      for (const SEG& s : old)
        if (s.lcn >= 0 && static_cast<s64>(k) >= s.lcn && static_cast<s64>(k) < s.lcn + static_cast<s64>(s.n)) isBad = true;
      if (!isBad && !map->IsClear(k)) {
        DbgPrintf("NTFS Recluster: [RECLU15] error %d bit 0x%lX\n", static_cast<u32>(ZK_STATUS_728), static_cast<unsigned long>(k));
        rc = ZK_STATUS_728;
      }
    }
  if (rc == ZK_OK) rc = attr->TruncateClusters(0);
  u64 pos = 0;
  for (const CLUSTER_RANGE& r : real) {
    if (rc != ZK_OK) break;
    if (r.first > pos) rc = attr->AppendRun(NTFS_RUN_HOLE, static_cast<u32>(r.first - pos));
    if (rc == ZK_OK) rc = attr->AppendRun(static_cast<s32>(r.first), r.count);
    pos = static_cast<u64>(r.first) + r.count;
  }
  if (rc == ZK_OK && pos < total) rc = attr->AppendRun(NTFS_RUN_HOLE, static_cast<u32>(total - pos));
  if (rc == ZK_OK) rc = FlushMovedRecord(v, frs);
  const ZKSTATUS closed = v->CloseFrsAttr(&frs, &attr);
  return rc != ZK_OK ? rc : closed;
}

// Every new cluster below w wholly used or wholly free; past the limit only bad
// clusters.
ZKSTATUS CheckGrid(RECLUSTER* c) {
  USAGE_BITMAP* map = c->v->VolumeBitmap();
  const u32 d = c->ratio;
  for (u64 g = 0; g < c->w; ++g) {
    const u64 a = g * d;
    const bool used = map->IsSet(static_cast<u32>(a));
    for (u32 i = 1; i < d; ++i)
      if (map->IsSet(static_cast<u32>(a + i)) != used) {
        const bool freeRun = !used;
        DbgPrintf("NTFS Recluster: [%s] error %d bit 0x%lX\n", freeRun ? "RECLU14" : "RECLU15",
                  static_cast<u32>(ZK_STATUS_728), static_cast<unsigned long>(a + i));
        return ZK_STATUS_728;
      }
  }
  return ZK_OK;
}

}  // namespace

ZKSTATUS ReclusterAlignPass(RECLUSTER* c, u32 low, u32 high) {
  NTFS_FILESYSTEM* v = c->v;
  WALK w;
  w.c = c;
  w.low = low;
  w.high = high > low ? high : low;
  c->seen = 0;
  c->every = high > low ? v->GetFrsCount() / (high - low) : 0;
  if (!c->every) c->every = 1;
  ZKSTATUS rc = ForEachFrs(v, OnRecord, OnAttribute, AfterRecord, RESIDENCY_NONRESIDENT, 0, kOrder, &w);
  if (w.frs) (void)v->CloseFrs(&w.frs);  // left open only by a walk that failed: its status stands
  if (rc != ZK_OK) return rc;
  // Every record naming the clusters given up is on the disk.
  ReleaseHeld(v, &c->held);
  if ((rc = AlignBoot(&w)) != ZK_OK) return rc;
  ReleaseHeld(v, &c->held);
  if ((rc = AlignBad(&w)) != ZK_OK) return rc;
  ReleaseHeld(v, &c->held);
  if ((rc = CheckGrid(c)) != ZK_OK) return rc;
  if (v->VolumeBitmapChanged() && (rc = v->WriteVolumeBitmap()) != ZK_OK) return rc;
  if (v->MftBitmapChanged()) rc = v->WriteMftBitmap();
  return rc;
}

ZKSTATUS ReclusterDecompressPass(RECLUSTER* c, u32 low, u32 high) {
  NTFS_FILESYSTEM* v = c->v;
  WALK w;
  w.c = c;
  w.low = low;
  w.high = high > low ? high : low;
  w.decompressOnly = true;
  c->seen = 0;
  c->every = high > low ? v->GetFrsCount() / (high - low) : 0;
  if (!c->every) c->every = 1;
  ZKSTATUS rc = ForEachFrs(v, OnRecord, OnAttribute, AfterRecord, RESIDENCY_NONRESIDENT, 0, kOrder, &w);
  if (w.frs) (void)v->CloseFrs(&w.frs);  // left open only by a walk that failed: its status stands
  if (rc != ZK_OK) return rc;
  ReleaseHeld(v, &c->held);
  if (v->VolumeBitmapChanged() && (rc = v->WriteVolumeBitmap()) != ZK_OK) return rc;
  if (v->MftBitmapChanged()) rc = v->WriteMftBitmap();
  return rc;
}
