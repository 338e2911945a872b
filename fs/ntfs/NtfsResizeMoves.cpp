// The MFT walk that moves attribute runs out of reserved extents (or through the
// relocation lists of a shrink in place), and the volume's copies of the system
// runs that follow such moves.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsCompress.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsIndex.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsResize.h"
#include "fs/ntfs/NtfsResizeWork.h"
#include "fs/ntfs/NtfsRunSet.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

constexpr u32 kMftRecord = 0;
constexpr u32 kMirrorRecord = 1;
constexpr u32 kLogRecord = 2;
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBadRecord = 8;

struct WALK {
  NTFS_FILESYSTEM* v = nullptr;
  const SOTF_EXTENT* relocation = nullptr;
  const SOTF_EXTENT* newRuns = nullptr;
  u32 rewriteCompressed = 0, keepMft = 0, keepLog = 0;
  Progress* progress = nullptr;
  u32 low = 0, high = 0;
  u64 every = 0, seen = 0;
  NTFS_FRS* frs = nullptr;
  bool changed = false;
  std::vector<CLUSTER_RANGE>* held = nullptr;
};

bool Unnamed(const u8* a) { return a[ATTR_NAME_LENGTH] == 0; }

ZKSTATUS OnRecord(FRS_VISIT*, void* user) {
  WALK* w = static_cast<WALK*>(user);
  w->frs = nullptr;
  w->changed = false;
  if (w->progress && w->every && ++w->seen % w->every == 0) {
    u32 step = static_cast<u32>(w->seen / w->every);
    if (step > w->high - w->low) step = w->high - w->low;
    (void)w->progress->SetPercent(w->low + step);  // progress is only shown
  }
  return ZK_OK;
}

// Whether any real run of the attribute needs to move.
bool NeedsMove(const WALK* w, const NTFS_ATTR* attr) {
  const u64 planned = w->v->PlannedClusterCount();
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next) {
    if (r->cluster < 0) continue;
    const u64 s = static_cast<u64>(r->cluster), e = s + r->count;
    if (w->relocation ? e > planned : w->v->FindReservedExtent(static_cast<s64>(s), static_cast<s64>(e)) != nullptr)
      return true;
  }
  return false;
}

ZKSTATUS MoveRuns(WALK* w, NTFS_ATTR* attr) {
  const u64 planned = w->v->PlannedClusterCount();
  u64 pos = 0;
  for (;;) {
    // Found again by position each time: a move joins and splits runs.
    NTFS_RUN* run = nullptr;
    u32 left = 0, length = 0;
    if (attr->LookupCluster(pos, nullptr, &left, nullptr, &length, &run) != ZK_OK || !run) return ZK_OK;
    const u64 at = pos - (length - left);
    const u32 count = run->count;
    pos = at + count;
    if (run->cluster < 0) continue;
    const u32 first = static_cast<u32>(run->cluster);
    const u64 end = static_cast<u64>(first) + count;
    ZKSTATUS rc = ZK_OK;
    if (w->relocation) {
      if (end <= planned) continue;
      rc = attr->FixSotfRun(run, w->relocation, w->newRuns);
    } else {
      if (!w->v->FindReservedExtent(first, static_cast<s64>(end))) continue;
      rc = attr->RelocateRun(run, 0, 0);
    }
    if (rc != ZK_OK) return rc;
    if (w->held) HoldGivenUp(w->v, first, count, w->held);
    w->changed = true;
  }
}

ZKSTATUS OnAttribute(ATTR_VISIT* visit, void* user) {
  WALK* w = static_cast<WALK*>(user);
  const u8* a = visit->Attr();
  const u32 base = visit->frs->number;
  const u32 type = Get32(a + ATTR_TYPE);
  const bool data = type == ATTR_TYPE_DATA;
  // The volume bitmap and the bad clusters are planned by the callers (a shrink in
  // place maps the bitmap's runs like any other).
  if (base == kBitmapRecord && data && !w->relocation) return ZK_OK;
  if (base == kBadRecord) return ZK_OK;
  if (base == kMftRecord && data && Unnamed(a) && w->keepMft) return ZK_OK;
  if (base == kLogRecord && data && Unnamed(a) && w->keepLog) return ZK_OK;
  const bool nonResident = a[ATTR_NONRESIDENT] != 0;
  const bool compressed = nonResident && (Get16(a + ATTR_FLAGS) & ATTR_FLAG_COMPRESSED);
  if (!nonResident && !(w->rewriteCompressed && data && Unnamed(a) && Get32(a + ATTR_VALUE_LENGTH)))
    return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  if (!w->frs && (rc = w->v->OpenFrs(base, FRS_MODE_IN_USE, &w->frs)) != ZK_OK) return rc;
  NTFS_ATTR* attr = nullptr;
  if ((rc = w->frs->OpenAttrOfRecord(visit->recordNumber, visit->offset, &attr)) != ZK_OK) return rc;
  if (w->rewriteCompressed) {
    if (!nonResident) {
      rc = attr->MakeNonResident(attr->GetDataSize());
      w->changed = true;
    } else if (compressed) {
      rc = DecompressAttrDefault(attr);
      w->changed = true;
    }
  }
  if (rc == ZK_OK && attr->NonResident() && NeedsMove(w, attr)) rc = MoveRuns(w, attr);
  if (rc == ZK_OK && w->changed && base == kMftRecord && (data || type == ATTR_TYPE_BITMAP) && Unnamed(a))
    rc = w->v->FollowSystemRuns(kMftRecord, type, attr->Runs());
  if (rc == ZK_OK && w->changed && base == kMirrorRecord && data && Unnamed(a))
    rc = w->v->FollowSystemRuns(kMirrorRecord, type, attr->Runs());
  const ZKSTATUS closed = w->frs->CloseAttr(&attr);
  return rc != ZK_OK ? rc : closed;
}

// A changed record goes to the disk after the bitmaps that hold its new clusters.
ZKSTATUS AfterRecord(FRS_VISIT*, void* user) {
  WALK* w = static_cast<WALK*>(user);
  if (!w->frs) return ZK_OK;
  const ZKSTATUS rc = w->changed ? FlushMovedRecord(w->v, w->frs) : ZK_OK;
  const ZKSTATUS closed = w->v->CloseFrs(&w->frs);
  return rc != ZK_OK ? rc : closed;
}

// Whether a used cluster lies in a reserved extent outside the skipped ranges
// (clusters the caller places itself, or that are used only to keep them out of
// allocation).
bool InUseBesides(NTFS_FILESYSTEM* v, std::vector<CLUSTER_RANGE> skip) {
  USAGE_BITMAP* b = v->VolumeBitmap();
  std::sort(skip.begin(), skip.end(), [](const CLUSTER_RANGE& x, const CLUSTER_RANGE& y) { return x.first < y.first; });
  for (const NTFS_FILESYSTEM::RESERVED_EXTENT& e : v->ReservedExtents()) {
    u64 at = e.first;
    const u64 end = std::min<u64>(static_cast<u64>(e.first) + e.count, b->GetBitCount());
    for (const CLUSTER_RANGE& k : skip) {
      const u64 kEnd = static_cast<u64>(k.first) + k.count;
      if (kEnd <= at || !k.count) continue;
      if (k.first >= end) break;
      if (k.first > at && b->GetSetCount(static_cast<u32>(at), k.first - 1, 1)) return true;
      at = std::max(at, kEnd);
      if (at >= end) break;
    }
    if (at < end && b->GetSetCount(static_cast<u32>(at), static_cast<u32>(end - 1), 1)) return true;
  }
  return false;
}

}  // namespace

ZKSTATUS FlushMovedRecord(NTFS_FILESYSTEM* v, NTFS_FRS* frs) {
  ZKSTATUS rc = ZK_OK;
  if (v->VolumeBitmapChanged()) rc = v->WriteVolumeBitmap();
  if (rc == ZK_OK && v->MftBitmapChanged()) rc = v->WriteMftBitmap();
  // ntfs-3g wants the boot sector to name the first clusters of the MFT and its
  // mirror: it names their new place (which holds the copy) just before their
  // records are written, so that one cut at most finds the two apart.
  // The backup (read only when sector 0 is unusable) follows the record.
  bool backup = false;
  if (rc == ZK_OK && (frs->Number() == kMftRecord || frs->Number() == kMirrorRecord)) {
    const u8* boot = v->BootSector();
    backup = Get64(boot + 48) != v->MftFirstCluster() || Get64(boot + 56) != v->MirrorFirstCluster();
    if (backup)
      rc = v->WriteResizedBoot(Get64(boot + 40), v->MftFirstCluster(), v->MirrorFirstCluster(), ~0u);
  }
  if (rc == ZK_OK) rc = frs->Flush();
  if (rc == ZK_OK && backup && v->pi && v->pi->NumSects) {
    const u8* boot = v->BootSector();
    rc = v->WriteResizedBoot(Get64(boot + 40), Get64(boot + 48), Get64(boot + 56),
                             static_cast<u32>(zkVolumeSectors(v->pi) - 1));
  }
  return rc;
}

void HoldGivenUp(NTFS_FILESYSTEM* v, u32 first, u32 count, std::vector<CLUSTER_RANGE>* held) {
  USAGE_BITMAP* b = v->VolumeBitmap();
  const u64 end = static_cast<u64>(first) + count;
  for (u64 c = first; c < end;) {
    if (b->IsSet(static_cast<u32>(c))) {
      ++c;
      continue;
    }
    u64 e = c;
    while (e < end && !b->IsSet(static_cast<u32>(e))) ++e;
    b->SetRange(static_cast<u32>(c), static_cast<u32>(e - c));
    held->push_back({static_cast<u32>(c), static_cast<u32>(e - c)});
    c = e;
  }
}

void ReleaseHeld(NTFS_FILESYSTEM* v, std::vector<CLUSTER_RANGE>* held) {
  for (const CLUSTER_RANGE& r : *held) v->VolumeBitmap()->ClearRange(r.first, r.count);
  if (!held->empty()) v->MarkVolumeBitmapChanged();
  held->clear();
}

ZKSTATUS RelocateClustersHeld(NTFS_FILESYSTEM* v, Progress* progress, u32 low, u32 high,
                              const SOTF_EXTENT* relocation, const SOTF_EXTENT* newRuns,
                              u32 rewriteCompressed, u32 keepMft, u32 keepLog,
                              std::vector<CLUSTER_RANGE>* held, const std::vector<CLUSTER_RANGE>& exempt) {
  if (!v || !v->Mounted() || !v->VolumeBitmap()) return ZK_BAD_PARAMETER;
  if (!newRuns && !rewriteCompressed && !InUseBesides(v, exempt)) return ZK_OK;
  WALK w;
  w.v = v;
  w.relocation = relocation;
  w.newRuns = newRuns;
  w.rewriteCompressed = rewriteCompressed;
  w.keepMft = keepMft;
  w.keepLog = keepLog;
  w.progress = progress;
  w.low = low;
  w.high = high > low ? high : low;
  if (progress && high > low) w.every = (v->GetFrsCount() / (high - low)) ? v->GetFrsCount() / (high - low) : 1;
  w.held = held;
  ZKSTATUS rc = ForEachFrs(v, OnRecord, OnAttribute, AfterRecord,
                           rewriteCompressed ? RESIDENCY_ANY : RESIDENCY_NONRESIDENT, 0, nullptr, &w);
  if (w.frs) (void)v->CloseFrs(&w.frs);  // left open only by a walk that failed: its status stands
  if (rc != ZK_OK) return rc;
  if (!keepMft && !keepLog) {
    // Clusters the callers place themselves, and those held only until the
    // records are written, do not count as in the way.
    std::vector<CLUSTER_RANGE> skip = exempt;
    if (held) skip.insert(skip.end(), held->begin(), held->end());
    if (InUseBesides(v, skip)) {
      DbgPrintf("RelocateClusters: reserved clusters are still in use\n");
      return ZK_STATUS_728;
    }
  }
  if (v->MftBitmapChanged()) rc = v->WriteMftBitmap();
  return rc;
}

ZKSTATUS RelocateClusters(NTFS_FILESYSTEM* v, Progress* progress, u32 low, u32 high,
                          const SOTF_EXTENT* relocation, const SOTF_EXTENT* newRuns,
                          u32 rewriteCompressed, u32 keepMft, u32 keepLog) {
  std::vector<CLUSTER_RANGE> held;
  ZKSTATUS rc = RelocateClustersHeld(v, progress, low, high, relocation, newRuns, rewriteCompressed, keepMft,
                                     keepLog, &held, {});
  // Every record that gave clusters up is on the disk: they may be reused now.
  if (rc == ZK_OK) ReleaseHeld(v, &held);
  return rc;
}

// ---- The volume's copies of the system runs ----

ZKSTATUS NTFS_FILESYSTEM::FollowSystemRuns(u32 record, u32 type, const NTFS_RUN* runs) {
  NTFS_RUN** target = nullptr;
  if (record == kMftRecord && type == ATTR_TYPE_DATA) target = &mftRuns_;
  else if (record == kBitmapRecord && type == ATTR_TYPE_DATA && volumeBitmapRuns_) target = &volumeBitmapRuns_;
  else if (record == kMftRecord && type == ATTR_TYPE_BITMAP) target = &mftBitmapRuns_;
  else if (record == kMirrorRecord && type == ATTR_TYPE_DATA) target = &mirrorRuns_;
  if (!target) return ZK_BAD_PARAMETER;
  if (record == kMirrorRecord && !mirrorRuns_) return ZK_OK;   // a mirror not kept stays so
  NTFS_RUN* copy = nullptr;
  ZKSTATUS rc = ZK_OK;
  for (const NTFS_RUN* r = runs; r && rc == ZK_OK; r = r->next)
    rc = InsertNode(&copy, nullptr, r->cluster, r->count, RUN_INSERT_END);
  if (rc != ZK_OK) {
    FreeNodes(&copy);
    return rc;
  }
  FreeNodes(target);
  *target = copy;
  return ZK_OK;
}

u32 NTFS_FILESYSTEM::MirrorFirstCluster() const {
  return mirrorRuns_ && mirrorRuns_->cluster >= 0 ? static_cast<u32>(mirrorRuns_->cluster)
                                                  : static_cast<u32>(Get64(boot_ + 56));
}

ZKSTATUS NTFS_FILESYSTEM::WriteResizedBoot(u64 totalSectors, u32 mftCluster, u32 mirrorCluster,
                                           u32 backupSector) {
  if (!Mounted()) return ZK_NOT_LOADED;
  u8 saved[512];
  std::memcpy(saved, boot_, sizeof saved);
  Put64(boot_ + 40, totalSectors);
  Put64(boot_ + 48, mftCluster);
  Put64(boot_ + 56, mirrorCluster);
  ZKSTATUS rc = WriteSectors(0, boot_, 1);
  if (rc == ZK_OK && backupSector != ~0u) rc = WriteSectors(backupSector, boot_, 1);
  if (rc != ZK_OK) {
    std::memcpy(boot_, saved, sizeof saved);
    return rc;
  }
  if (Get64(saved + 40) != totalSectors) clusterCount_ = totalSectors / sectorsPerCluster_;
  return ZK_OK;
}
