// Offline growth and shrink of an NTFS volume. The work is ordered so that a cut
// at any write leaves a volume that mounts at one size or the other with every
// file intact: records 6 and 8 and the bitmap on disk keep the old size until the
// end, a moved run's new clusters reach the bitmap before its record, clusters
// given up stay used until every record is written, and the boot sector follows
// the MFT and mirror wherever they go. Growing, the table entry changes first and
// the longer $Bitmap is written before the boot sector; shrinking, the boot
// sectors come before the shorter $Bitmap and the entry changes last.
#include "fs/ntfs/NtfsResize.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/FsFactory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsResizeWork.h"
#include "fs/ntfs/NtfsRunSet.h"
#include "fs/ntfs/NtfsSupport.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr const char* kLabel = "NTFS Resize";
constexpr u32 kMftRecord = 0;
constexpr u32 kLogRecord = 2;
constexpr u32 kBitmapRecord = 6;
constexpr u32 kBootRecord = 7;
constexpr u32 kBadRecord = 8;
constexpr char16_t kBadName[] = u"$Bad";
constexpr u32 kNoTestLimit = 0xFFFFFFFF;
constexpr u32 kNone = ~0u;

enum Plan : u32 { kKeep = 0, kGrowInPlace = 1, kCut = 2, kMove = 3 };

ZKSTATUS Logged(const char* tag, ZKSTATUS rc) {
  if (rc != ZK_OK) DbgPrintf("%s: [%s] error %d\n", kLabel, tag, static_cast<u32>(rc));
  return rc;
}

struct RESIZE {
  PART_INFO* pi = nullptr;
  NTFS_FILESYSTEM* v = nullptr;
  // S and oldEntry count the volume's sectors: on a spanned volume the members
  // before this one (before) and this one's new or old length.
  u32 S = 0, oldVolume = 0, oldEntry = 0, before = 0;
  bool spanned = false;
  u32 EntrySects() const { return S - before; }
  u32 keepTable = 0, flags = 0;
  u32 spc = 0, cb = 0;
  u64 O = 0, N = 0, B = 0, b = 0, a = 0, L = 0;
  u32 mid = 0;
  NTFS_FRS* bmFrs = nullptr;
  NTFS_ATTR* bm = nullptr;
  NTFS_FRS* mftFrs = nullptr;
  NTFS_ATTR* mft = nullptr;
  NTFS_FRS* logFrs = nullptr;
  NTFS_ATTR* log = nullptr;
  NTFS_FRS* badFrs = nullptr;
  NTFS_ATTR* bad = nullptr;
  NTFS_FRS* bootFrs = nullptr;
  NTFS_ATTR* boot = nullptr;
  Plan plan = kKeep;
  u32 s = 0;               // $Bitmap's first cluster
  u32 bmTarget = kNone;    // a moved bitmap's place
  bool moveMft = false;
  u32 mftTarget = kNone;
  bool moveLog = false;
  u32 logTarget = kNone;
  std::vector<CLUSTER_RANGE> held;
  std::unique_ptr<BAD_SECT_LIST> badList;
  // The host's view: the main record's ranges are the stages (reading 0-10, the
  // bad-sector test 10-20, the structures 20-90, writing 90-100), the child the
  // stage's own percent. The child goes first.
  std::unique_ptr<Progress> main;
  std::unique_ptr<Progress> child;
};

// The stage's child ended, the main range moved on and, with a text, a new child.
// Progress is only shown: a child that cannot be made leaves the stage without one.
void Stage(RESIZE* r, u32 low, u32 high, u32 text) {
  r->child.reset();
  r->main->SetRange(low, high);
  if (!text) return;
  r->child.reset(new (std::nothrow) Progress);
  if (r->child) r->child->SetTextById(text);
}

void Percent(RESIZE* r, u32 percent) {
  if (r->child) (void)r->child->SetPercent(percent);  // progress is only shown
}

// $Boot is opened before the structures change: a volume whose record 7 does not
// read ends here, before the first write.
ZKSTATUS OpenBoot(RESIZE* r) {
  return Logged("OBOOT101",
                r->v->OpenFrsAttr(kBootRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &r->bootFrs, &r->boot));
}

ZKSTATUS Reserve(NTFS_FILESYSTEM* v, u64 first, u64 count, const char* tag) {
  if (!count) return ZK_OK;
  if (!v->AddReservedExtent(static_cast<u32>(first), static_cast<u32>(count))) return Logged(tag, ZK_NO_OBJECT);
  return ZK_OK;
}

// A free contiguous place of count clusters below the planned count and outside
// the reserved extents; nothing is marked.
bool FindPlace(NTFS_FILESYSTEM* v, u64 count, u32* at) {
  NTFS_RUN* list = nullptr;
  const bool ok = v->AllocateRuns(static_cast<u32>(count), nullptr, 0, 1, 0, &list) == ZK_OK && list &&
                  !list->next && list->count >= count;
  if (ok) *at = static_cast<u32>(list->cluster);
  FreeNodes(&list);
  return ok;
}

std::vector<CLUSTER_RANGE> RealRuns(const NTFS_ATTR* attr) {
  std::vector<CLUSTER_RANGE> out;
  for (const NTFS_RUN* r = attr->Runs(); r; r = r->next)
    if (r->cluster >= 0) out.push_back({static_cast<u32>(r->cluster), r->count});
  return out;
}

bool Overlaps(const std::vector<CLUSTER_RANGE>& runs, u64 first, u64 count) {
  for (const CLUSTER_RANGE& r : runs)
    if (r.first < first + count && first < static_cast<u64>(r.first) + r.count) return true;
  return false;
}

// After a failure nothing more reaches the disk: what the records hold in memory
// describes a size the disk does not have.
void Discard(RESIZE* r) {
  for (NTFS_FRS* f : {r->bootFrs, r->badFrs, r->logFrs, r->mftFrs, r->bmFrs})
    if (f) f->Discard();
}

// Every attribute and record closed; the first failure.
ZKSTATUS Close(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  ZKSTATUS rc = ZK_OK;
  for (auto [frs, attr] : {std::pair{&r->bootFrs, &r->boot}, std::pair{&r->badFrs, &r->bad},
                           std::pair{&r->logFrs, &r->log}, std::pair{&r->mftFrs, &r->mft},
                           std::pair{&r->bmFrs, &r->bm}}) {
    const ZKSTATUS closed = *attr ? v->CloseFrsAttr(frs, attr) : ZK_OK;
    if (rc == ZK_OK) rc = closed;
  }
  return rc;
}

// Steps 5 to 10: the records, the room and the places, all in memory.
ZKSTATUS Plan(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  ZKSTATUS rc = Logged("IBITM01", v->InitVolume(static_cast<u32>(r->N), 0, 1, 1, 2));
  if (rc != ZK_OK) return rc;
  if ((rc = Logged("IBITM02", v->OpenFrsAttr(kBitmapRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &r->bmFrs,
                                             &r->bm))) != ZK_OK ||
      (rc = Logged("IBITM03", v->OpenFrsAttr(kMftRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &r->mftFrs,
                                             &r->mft))) != ZK_OK ||
      (rc = Logged("ILOGF01", v->OpenFrsAttr(kLogRecord, ATTR_TYPE_DATA, ATTR_NO_NAME, nullptr, &r->logFrs,
                                             &r->log))) != ZK_OK)
    return rc;
  if (!r->bm->NonResident() || !r->mft->NonResident() || !r->log->NonResident())
    return Logged("IBITM02", ZK_NEEDS_RESIDENT);
  r->L = r->log->GetAllocatedSize() / r->cb;
  r->B = (r->N + 63) / 64 * 64;
  r->b = v->BytesToClusters(r->B / 8);
  r->a = r->bm->ClusterCount();
  USAGE_BITMAP* map = v->VolumeBitmap();
  const u64 free = map->GetClearCount(0, static_cast<u32>(r->O - 1), 0xFFFFFFFF);
  r->pi->FreeSects = static_cast<u32>(free * r->spc);
  const std::vector<CLUSTER_RANGE> bmRuns = RealRuns(r->bm);
  if (bmRuns.empty()) return Logged("IBITM05", ZK_CORRUPT);
  r->s = bmRuns.front().first;
  const bool shrink = r->N < r->O;

  if (shrink) {
    const s64 usedAtMount = static_cast<s64>(r->O - v->FreeClustersAtMount());
    const s64 room = static_cast<s64>(free) - static_cast<s64>(r->L);
    const s64 need = usedAtMount / 16 + static_cast<s64>(r->O - r->N);
    if (room < need) {
      DbgPrintf("%s: [IBITM04] error %d, deficient %lu clusters.\n", kLabel, static_cast<u32>(ZK_SHRINK_ROOM),
                static_cast<unsigned long>(need - room));
      return ZK_SHRINK_ROOM;
    }
    if ((rc = Reserve(v, r->N, r->O - r->N, "IBITM04")) != ZK_OK) return rc;
    if (!r->spanned && (rc = Reserve(v, r->mid, 1, "IBITM04")) != ZK_OK) return rc;
    if (v->FindReservedExtent(r->s, static_cast<s64>(r->s + r->b)) || r->s + r->b > r->N) r->plan = kMove;
    else if (r->b < r->a) r->plan = kCut;
    else r->plan = kKeep;
    if (!r->mft->Runs()) return Logged("IBITM06", ZK_CORRUPT);
    r->moveMft = r->mftFrs->HasList();
    // The log moves whole once one of its runs reaches the cut.
    for (const CLUSTER_RANGE& run : RealRuns(r->log)) {
      if (static_cast<u64>(run.first) + run.count <= r->N) continue;
      u32 at = 0;
      if (!FindPlace(v, r->L, &at)) at = r->spanned ? r->mid : r->mid + 1;
      if (!v->FindReservedExtent(at, static_cast<s64>(at + r->L))) {
        r->moveLog = true;
        r->logTarget = at;
        if ((rc = Reserve(v, at, r->L, "ILOGF01")) != ZK_OK) return rc;
      }
      break;
    }
  } else {
    // The new area stays marked used until the walk is over: nothing lands there
    // before the boot sector says it exists, and the old size's bitmap on disk
    // keeps its bits past the end set.
    if (!r->spanned && (rc = Reserve(v, r->mid, 1, "IBITM07")) != ZK_OK) return rc;
    bool inWay = false;
    for (const CLUSTER_RANGE& run : bmRuns)
      if (v->FindReservedExtent(run.first, static_cast<s64>(run.first) + run.count)) inWay = true;
    if (inWay) {
      r->plan = kMove;
    } else if (r->a >= r->b) {
      r->plan = kKeep;
    } else if (bmRuns.size() == 1 && bmRuns[0].count == r->a && r->s + r->b <= r->N &&
               map->GetSetCount(static_cast<u32>(r->s + r->a), static_cast<u32>(r->s + r->b - 1), 1) == 0 &&
               !v->FindReservedExtent(static_cast<s64>(r->s + r->a), static_cast<s64>(r->s + r->b))) {
      r->plan = kGrowInPlace;
      if ((rc = Reserve(v, r->s + r->a, r->b - r->a, "IBITM08")) != ZK_OK) return rc;
    } else {
      r->plan = kMove;
    }
  }
  if (r->plan == kMove) {
    u32 at = 0;
    if (!FindPlace(v, r->b, &at)) {
      if (r->mid < r->b + 32) {
        DbgPrintf("%s: [IBITM09] error %d\n", kLabel, static_cast<u32>(ZK_NO_CONTIGUOUS));
        return ZK_NO_CONTIGUOUS;
      }
      at = static_cast<u32>(r->mid - r->b);
    }
    r->bmTarget = at;
    if ((rc = Reserve(v, at, r->b, "IBITM09")) != ZK_OK) return rc;
  }
  if (r->moveMft) {
    const u64 count = r->mft->ClusterCount();
    u32 at = 0;
    if (!FindPlace(v, count, &at)) {
      at = r->cb > 16384 ? 1 : 16384 / r->cb;
      if (v->FindReservedExtent(at, static_cast<s64>(at + count))) at = static_cast<u32>(r->bmTarget + r->a);
      if (v->FindReservedExtent(at, static_cast<s64>(at + count)) || at + count > r->N)
        return Logged("IBITM10", ZK_NO_CONTIGUOUS);
    }
    r->mftTarget = at;
    if ((rc = Reserve(v, at, count, "IBITM10")) != ZK_OK) return rc;
  }
  if (shrink && free + (r->O - r->N) < r->mft->ClusterCount() + r->b) return Logged("IMFT103", ZK_SHRINK_ROOM);
  Percent(r, 70);
  return Logged("IBADC01", v->OpenFrsAttr(kBadRecord, ATTR_TYPE_DATA, 4, kBadName, &r->badFrs, &r->bad));
}

// Moves the attribute onto its planned place as one run; the clusters it leaves
// stay used until the end, the new ones reach the disk before the record.
ZKSTATUS MoveWhole(RESIZE* r, NTFS_FRS* frs, NTFS_ATTR* attr, u32 target, const char* tag, u32 follow) {
  NTFS_FILESYSTEM* v = r->v;
  const std::vector<CLUSTER_RANGE> old = RealRuns(attr);
  ZKSTATUS rc = Logged(tag, attr->MoveAttrToOneRun(target, static_cast<u32>(attr->ClusterCount())));
  if (rc != ZK_OK) return rc;
  for (const CLUSTER_RANGE& c : old) HoldGivenUp(v, c.first, c.count, &r->held);
  if (follow) rc = v->FollowSystemRuns(kMftRecord, ATTR_TYPE_DATA, attr->Runs());
  if (rc == ZK_OK) rc = v->WriteVolumeBitmap();
  if (rc == ZK_OK) rc = frs->Flush();
  return Logged(tag, rc);
}

// $Bitmap's runs as the plan makes them.
std::vector<CLUSTER_RANGE> PlannedRuns(const RESIZE* r) {
  std::vector<CLUSTER_RANGE> runs = RealRuns(r->bm);
  switch (r->plan) {
    case kMove:
      return {{r->bmTarget, static_cast<u32>(r->b)}};
    case kGrowInPlace:
      runs.push_back({static_cast<u32>(r->s + r->a), static_cast<u32>(r->b - r->a)});
      return runs;
    case kCut: {
      std::vector<CLUSTER_RANGE> cut;
      u64 left = r->b;
      for (const CLUSTER_RANGE& c : runs) {
        if (!left) break;
        const u32 take = static_cast<u32>(c.count < left ? c.count : left);
        cut.push_back({c.first, take});
        left -= take;
      }
      return cut;
    }
    case kKeep:
      break;
  }
  return runs;
}

// The bitmap of the new size written into $Bitmap's planned clusters; record 6 is
// left as it is (ApplyBitmapPlan changes it).
ZKSTATUS WriteBitmapImage(RESIZE* r, const char* tag) {
  NTFS_FILESYSTEM* v = r->v;
  USAGE_BITMAP* map = v->VolumeBitmap();
  if (r->B > r->N) map->SetRange(static_cast<u32>(r->N), static_cast<u32>(r->B - r->N));
  for (const CLUSTER_RANGE& c : PlannedRuns(r)) map->SetRange(c.first, c.count);
  v->MarkVolumeBitmapChanged();
  // Past the new size the image carries the bits the old size still reads.
  std::vector<u8> image(static_cast<size_t>(r->b * r->cb));
  u64 known = (static_cast<u64>(map->GetBitCount()) + 7) / 8;
  if (known > image.size()) known = image.size();
  ZKSTATUS rc = map->GetBits(0, image.data(), static_cast<u32>(known));
  u64 at = 0;
  for (const CLUSTER_RANGE& c : PlannedRuns(r)) {
    if (rc != ZK_OK || at >= r->B / 8) break;
    u64 bytes = static_cast<u64>(c.count) * r->cb;
    if (bytes > image.size() - at) bytes = image.size() - at;
    rc = zkLogWrite(static_cast<u32>(v->handle), c.first * r->spc, image.data() + at,
                    static_cast<u32>(bytes / 512));
    at += bytes;
  }
  v->ClearClusterCache();
  return Logged(tag, rc);
}

// Record 6 takes the planned runs and sizes and is written.
ZKSTATUS ApplyBitmapPlan(RESIZE* r, const char* runsTag, const char* sizeTag, const char* writeTag) {
  NTFS_FILESYSTEM* v = r->v;
  USAGE_BITMAP* map = v->VolumeBitmap();
  std::vector<u8> keep(static_cast<size_t>(r->B / 8));
  // The run changes below mark and release clusters: the bitmap stays as planned.
  ZKSTATUS rc = map->GetBits(0, keep.data(), static_cast<u32>(keep.size()));
  if (rc != ZK_OK) return rc;
  switch (r->plan) {
    case kMove:
      rc = r->bm->TruncateClusters(0);
      if (rc == ZK_OK) rc = r->bm->AppendRun(static_cast<s32>(r->bmTarget), static_cast<u32>(r->b));
      break;
    case kGrowInPlace:
      rc = r->bm->AppendRun(static_cast<s32>(r->s + r->a), static_cast<u32>(r->b - r->a));
      break;
    case kCut:
      rc = r->bm->TruncateClusters(r->b);
      break;
    case kKeep:
      break;
  }
  const ZKSTATUS kept = map->StoreBits(0, keep.data(), static_cast<u32>(keep.size()));
  if (rc == ZK_OK) rc = kept;
  if ((rc = Logged(runsTag, rc)) != ZK_OK) return rc;
  rc = Logged(sizeTag, r->bm->SetSizes(r->B / 8, r->bm->ClusterCount() * r->cb, r->B / 8, 1));
  if (rc == ZK_OK) rc = Logged(writeTag, r->bmFrs->Flush());
  return rc;
}

// The MFT bitmap, record 0 and the mirror; the boot sector follows the MFT and the
// mirror at the total it has now.
ZKSTATUS WriteMftAndMirror(RESIZE* r, u32 backupSector) {
  NTFS_FILESYSTEM* v = r->v;
  ZKSTATUS rc = v->MftBitmapChanged() ? Logged("SMFTB01", v->WriteMftBitmap()) : ZK_OK;
  if (rc == ZK_OK) rc = Logged("WMFTT102", r->mftFrs->Flush());
  u32 mirror = 0;
  if (rc == ZK_OK) rc = Logged("WMIRR01", v->UpdateMftMirror(&mirror));
  if (rc != ZK_OK) return rc;
  mirror = v->MirrorFirstCluster();
  const u8* boot = v->BootSector();
  if (Get64(boot + 48) != v->MftFirstCluster() || Get64(boot + 56) != mirror)
    rc = Logged("BOOT106", v->WriteResizedBoot(Get64(boot + 40), v->MftFirstCluster(), mirror, backupSector));
  return rc;
}

ZKSTATUS Shrink(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  std::vector<CLUSTER_RANGE> exempt = RealRuns(r->bm);
  for (const CLUSTER_RANGE& c : RealRuns(r->bad)) exempt.push_back(c);
  Stage(r, 20, 90, MSG_CLEARING_TRUNCATED_PARTITION);
  if (ZKSTATUS opened = OpenBoot(r); opened != ZK_OK) return opened;
  Percent(r, 10);
  ZKSTATUS rc = Logged("SCLR101", RelocateClustersHeld(v, r->child.get(), 10, 90, nullptr, nullptr, 0, r->moveMft,
                                                       r->moveLog, &r->held, exempt));
  if (rc == ZK_OK && r->moveMft) rc = MoveWhole(r, r->mftFrs, r->mft, r->mftTarget, "SMMFT01", 1);
  if (rc == ZK_OK && r->moveLog) rc = MoveWhole(r, r->logFrs, r->log, r->logTarget, "SLOGF01", 0);
  Percent(r, 90);
  const u32 oldBackup = r->oldEntry - 1;
  if (rc == ZK_OK) {
    Stage(r, 90, 100, MSG_WRITING_DATA);
    rc = WriteMftAndMirror(r, oldBackup);
  }
  if (rc != ZK_OK) {
    // The old size stays: the bitmap on disk marks everything any record uses.
    Percent(r, 95);
    ZKSTATUS more = Logged("SBITM03", v->WriteVolumeBitmap());
    Percent(r, 97);
    Stage(r, 90, 100, MSG_WRITING_DATA);
    if (more == ZK_OK) more = WriteMftAndMirror(r, oldBackup);
    if (more != ZK_OK) DbgPrintf("%s: [SBITM04] errors %d, %d\n", kLabel, static_cast<u32>(rc), static_cast<u32>(more));
    return rc;
  }
  // Every record is written: what the moves gave up is free in the new bitmap.
  ReleaseHeld(v, &r->held);
  v->ClearReservedExtents();
  const std::vector<CLUSTER_RANGE> oldBitmap = RealRuns(r->bm);
  if (r->plan == kMove)
    for (const CLUSTER_RANGE& c : oldBitmap) v->VolumeBitmap()->ClearRange(c.first, c.count);
  if (r->plan == kCut) v->VolumeBitmap()->ClearRange(static_cast<u32>(r->s + r->b), static_cast<u32>(r->a - r->b));
  if ((rc = WriteBitmapImage(r, "SBITM03")) != ZK_OK) return rc;
  if (r->plan == kMove && r->B > r->N) {
    // Until record 6 names the new place the new size reads the old bitmap: its
    // bits past the new end are set before the boot sector names that end.
    USAGE_BITMAP* map = v->VolumeBitmap();
    const u32 first = static_cast<u32>(r->N / 8);
    const u32 end = static_cast<u32>(std::min<u64>(r->B / 8, map->GetBitCount() / 8));
    if (end > first) {
      std::vector<u8> bits(end);
      rc = map->GetBits(0, bits.data(), end);
      if (rc == ZK_OK) rc = r->bm->Write(first, bits.data() + first, end - first);
      if ((rc = Logged("SBITM03", rc)) != ZK_OK) return rc;
    }
  }
  // The backup sector lies in cluster N: when the old bitmap is there it waits for
  // record 6.
  const u32 backup = r->S - 1;
  const bool backupLater = Overlaps(oldBitmap, backup / r->spc, 1);
  rc = Logged("BOOT106", v->WriteResizedBoot(r->S - 1, v->MftFirstCluster(), v->MirrorFirstCluster(),
                                             backupLater ? kNone : backup));
  if (rc != ZK_OK) return rc;
  if (r->bad->ClusterCount() > r->N) {
    rc = Logged("SBADC01", r->bad->TruncateClusters(r->N));
    if (rc == ZK_OK) rc = Logged("SBADC02", r->bad->SetSizes(r->N * r->cb, r->N * r->cb, 0, 1));
    if (rc == ZK_OK) rc = Logged("SBADC03", r->badFrs->Flush());
    if (rc != ZK_OK) return rc;
  }
  if ((rc = ApplyBitmapPlan(r, "SBITM01", "SBITM02", "SBITM04")) != ZK_OK) return rc;
  if (backupLater && (rc = Logged("BOOT106", v->WriteResizedBoot(r->S - 1, v->MftFirstCluster(),
                                                                  v->MirrorFirstCluster(), backup))) != ZK_OK)
    return rc;
  v->ForgetBitmapChanges();
  if (!r->keepTable) {
    if ((rc = Logged("SSETP01", ResizePartitionEntry(r->pi, r->EntrySects()))) != ZK_OK) return rc;
    r->pi->NumSects = r->EntrySects();
  }
  return ZK_OK;
}

// $Bad to N clusters, the new area's bad clusters at their own positions and used
// in the volume bitmap (in memory; record 8 is written after record 6).
ZKSTATUS ExtendBad(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  const u64 had = r->bad->ClusterCount();
  if (had >= r->N) return ZK_OK;
  BAD_SECT_LIST none;
  BAD_SECT_LIST* list = r->badList ? r->badList.get() : &none;
  ZKSTATUS rc = Logged("LBADC01", v->AddBadClusters(r->bad, static_cast<u32>(had), static_cast<u32>(r->N), list, {}));
  if (rc != ZK_OK) return rc;
  u64 pos = 0;
  for (const NTFS_RUN* run = r->bad->Runs(); run; run = run->next) {
    if (run->cluster >= 0 && pos >= had) v->VolumeBitmap()->SetRange(static_cast<u32>(run->cluster), run->count);
    pos += run->count;
  }
  v->MarkVolumeBitmapChanged();
  u64 count = 0;
  rc = Logged("LBADC06", v->GetBadClusterCount(&count));
  if (rc == ZK_OK) rc = Logged("LBADC07", r->bad->SetSizes(r->N * r->cb, r->N * r->cb, count * r->cb, 1));
  return rc;
}

ZKSTATUS Grow(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  ZKSTATUS rc = ZK_OK;
  if (r->flags & NTFS_RESIZE_TEST_BAD) {
    r->badList.reset(new (std::nothrow) BAD_SECT_LIST);
    if (!r->badList) return Logged("IBADC01", ZK_NO_OBJECT);
    const u32 saved = r->pi->NumSects;
    r->pi->NumSects = r->EntrySects();
    rc = r->badList->TestSects(static_cast<u32>(v->handle), r->oldVolume, r->S - r->oldVolume, MSG_CHECKING_BAD_SECTORS,
                               kNoTestLimit);
    r->pi->NumSects = saved;
    if ((rc = Logged("IBADC02", rc)) != ZK_OK) return rc;
    r->badList->Sort();
  }
  Stage(r, 20, 90, MSG_CHANGING_STRUCTURES);
  if ((rc = OpenBoot(r)) != ZK_OK) return rc;
  if (!r->keepTable) {
    // From the entry's growth to the new boot sector the partition's last sector
    // holds the old volume's backup boot sector, where peers look for it.
    const u32 saved = r->pi->NumSects;
    r->pi->NumSects = r->EntrySects();
    rc = Logged("LSETP01", zkLogWrite(static_cast<u32>(v->handle), r->S - 1, v->BootSector(), 1));
    r->pi->NumSects = saved;
    if (rc != ZK_OK) return rc;
    if ((rc = Logged("LSETP01", ResizePartitionEntry(r->pi, r->EntrySects()))) != ZK_OK) return rc;
    r->pi->NumSects = r->EntrySects();
    r->pi->FreeSects += r->S - r->oldVolume;
  }
  std::vector<CLUSTER_RANGE> exempt = RealRuns(r->bm);
  for (const CLUSTER_RANGE& c : RealRuns(r->bad)) exempt.push_back(c);
  // The new area is set only to keep it out of allocation: a reserved cluster
  // there (the middle one, from twice the size on) holds nothing to move.
  exempt.push_back({static_cast<u32>(r->O), static_cast<u32>(r->N - r->O)});
  rc = Logged("LMOVE01", RelocateClustersHeld(v, r->child.get(), 10, 90, nullptr, nullptr, 0, 0, 0, &r->held, exempt));
  Percent(r, 95);
  Stage(r, 90, 100, MSG_WRITING_DATA);
  const u32 backup = r->before + r->pi->NumSects - 1;
  if (rc == ZK_OK) rc = WriteMftAndMirror(r, backup);
  if (rc != ZK_OK) {
    ZKSTATUS more = Logged("LBITM03", v->WriteVolumeBitmap());
    if (more == ZK_OK) more = WriteMftAndMirror(r, backup);
    if (more != ZK_OK) DbgPrintf("%s: [LBITM04] errors %d, %d\n", kLabel, static_cast<u32>(rc), static_cast<u32>(more));
    v->ForgetBitmapChanges();
    return rc;
  }
  v->SetClusterCount(r->N);
  ReleaseHeld(v, &r->held);
  v->ClearReservedExtents();
  USAGE_BITMAP* map = v->VolumeBitmap();
  map->ClearRange(static_cast<u32>(r->O), static_cast<u32>(r->N - r->O));
  if (r->B > r->N) map->SetRange(static_cast<u32>(r->N), static_cast<u32>(r->B - r->N));
  v->MarkVolumeBitmapChanged();
  if ((rc = ExtendBad(r)) != ZK_OK) return rc;
  if (r->plan == kMove)
    for (const CLUSTER_RANGE& c : RealRuns(r->bm)) v->VolumeBitmap()->ClearRange(c.first, c.count);
  // The old size reads the first bytes of the new bitmap: the bits past its end
  // stay set until the boot sector names the new size.
  const u64 tailEnd = (r->O + 63) / 64 * 64 < r->N ? (r->O + 63) / 64 * 64 : r->N;
  const std::vector<CLUSTER_RANGE> badNow = RealRuns(r->bad);
  map->SetRange(static_cast<u32>(r->O), static_cast<u32>(tailEnd - r->O));
  if ((rc = WriteBitmapImage(r, "LBITM03")) != ZK_OK) return rc;
  if ((rc = ApplyBitmapPlan(r, "LBITM01", "LBITM02", "LBITM04")) != ZK_OK) return rc;
  if ((rc = Logged("LBADC08", r->badFrs->Flush())) != ZK_OK) return rc;
  v->ForgetBitmapChanges();
  rc = Logged("BOOT106", v->WriteResizedBoot(r->S - 1, v->MftFirstCluster(), v->MirrorFirstCluster(), r->S - 1));
  if (rc != ZK_OK || tailEnd == r->O) return rc;
  map->ClearRange(static_cast<u32>(r->O), static_cast<u32>(tailEnd - r->O));
  for (const CLUSTER_RANGE& c : badNow)
    if (c.first < tailEnd && c.first + c.count > r->O) map->SetRange(c.first, c.count);
  const u32 firstByte = static_cast<u32>(r->O / 8), bytes = static_cast<u32>((tailEnd + 7) / 8 - firstByte);
  std::vector<u8> all(static_cast<size_t>(r->B / 8));
  rc = map->GetBits(0, all.data(), static_cast<u32>(all.size()));
  if (rc == ZK_OK) rc = r->bm->Write(firstByte, all.data() + firstByte, bytes);
  return Logged("LBITM03", rc);
}

// The volume's sectors on the record, and on every member of a spanned volume.
void SetVolumeSects(RESIZE* r) {
  const u32 sects = static_cast<u32>(r->N * r->spc);
  r->pi->VolumeSects = sects;
  if (!r->spanned || !r->pi->FirstMember) return;
  PART_INFO* first = r->pi->FirstMember;
  first->VolumeSects = sects;
  u32 guard = 0;
  for (PART_INFO* m = first->NextMember; m && m != first && guard < 256; m = m->NextMember, ++guard)
    m->VolumeSects = sects;
}

// The same cluster count: only the entry and the boot sector's total change, in
// the safe order.
ZKSTATUS SameClusters(RESIZE* r) {
  NTFS_FILESYSTEM* v = r->v;
  ZKSTATUS entry = ZK_OK;
  const bool entryChanges = r->EntrySects() != r->pi->NumSects;
  const bool shrinking = r->EntrySects() < r->pi->NumSects;
  if (entryChanges && !shrinking) {
    entry = Logged("LSETP01", ResizePartitionEntry(r->pi, r->EntrySects()));
    if (entry != ZK_OK) return entry;
    r->pi->NumSects = r->EntrySects();
  }
  ZKSTATUS rc = Logged("BOOT106", v->WriteResizedBoot(r->S - 1, v->MftFirstCluster(), v->MirrorFirstCluster(), r->S - 1));
  if (rc != ZK_OK) return rc;
  if (entryChanges && shrinking) {
    entry = Logged("SSETP01", ResizePartitionEntry(r->pi, r->EntrySects()));
    if (entry == ZK_OK) r->pi->NumSects = r->EntrySects();
  }
  return entry;
}

}  // namespace

ZKSTATUS ntfsResize(PART_INFO* pi, u32 newSects, u32 keepTable, u32 flags) {
  if (!pi || newSects < 2) return ZK_BAD_PARAMETER;
  RESIZE r;
  r.pi = pi;
  if (pi->MemberFlags & PIM_SET_MEMBER) {
    // Only the set's last member changes its length: every later member's place
    // in the volume would move.
    if (pi->NextMember && pi->NextMember != pi->FirstMember) return Logged("INIT101", ZK_BAD_PARAMETER);
    r.spanned = true;
    r.before = pi->MemberOffset;
    if (u64(r.before) + newSects > 0xFFFFFFFFull) return Logged("INIT101", ZK_BAD_PARAMETER);
  }
  r.S = r.before + newSects;
  r.keepTable = keepTable;
  r.flags = flags;
  r.oldEntry = r.before + pi->NumSects;
  r.oldVolume = pi->VolumeSects ? pi->VolumeSects : pi->NumSects;
  if (!keepTable) pi->Units = newSects;
  DbgPrintf("%s: Resizing from %lu to %lu sectors\n", kLabel, static_cast<unsigned long>(r.oldVolume),
            static_cast<unsigned long>(newSects));
  r.main.reset(new (std::nothrow) Progress);
  if (r.main) {
    r.main->SetRange(0, 10);
    r.child.reset(new (std::nothrow) Progress);
  }
  if (!r.main || !r.child) return ZK_NO_OBJECT;
  r.child->SetTextById(MSG_READING_DATA);
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, PK_NTFS, nullptr);
  if (rc == ZK_OK && !base) rc = ZK_NO_OBJECT;
  if (rc != ZK_OK) return Logged("INIT101", rc == ZK_OK ? ZK_NO_OBJECT : rc);
  r.v = dynamic_cast<NTFS_FILESYSTEM*>(base);
  if (!r.v) {
    CloseFileSystem(&base);
    return Logged("INIT101", ZK_NO_OBJECT);
  }
  rc = Logged("INIT102", r.v->Init());
  // Every step below works on the volume bitmap: read it once here.
  if (rc == ZK_OK && !r.v->VolumeBitmap()) rc = Logged("INIT102", ZK_NO_BITMAP);
  if (rc == ZK_OK) {
    Percent(&r, 20);
    r.cb = r.v->ClusterBytes();
    r.spc = r.cb / 512;
    r.O = r.v->ClusterCount();
    r.N = (r.S - 1) / r.spc;
    r.mid = r.spanned ? newSects / r.spc / 2 : static_cast<u32>(r.N / 2);
    if (r.N == r.O) {
      rc = SameClusters(&r);
      if (rc == ZK_OK && r.pi->VolumeSects) SetVolumeSects(&r);
    } else {
      rc = Plan(&r);
      if (rc == ZK_OK) Stage(&r, 10, 20, 0);
      if (rc == ZK_OK) rc = r.N < r.O ? Shrink(&r) : Grow(&r);
      if (rc != ZK_OK) Discard(&r);
      const ZKSTATUS closed = Close(&r);
      if (rc == ZK_OK) rc = closed;
      if (rc == ZK_OK) {
        SetVolumeSects(&r);
        if (r.v->VolumeBitmap())
          pi->FreeSects = r.v->VolumeBitmap()->GetClearCount(0, static_cast<u32>(r.N - 1), 0xFFFFFFFF) * r.spc;
      }
    }
  }
  const ZKSTATUS closed = Close(&r);
  if (rc == ZK_OK) rc = closed;
  r.v->ForgetBitmapChanges();
  (void)r.v->UnInit();  // answers 0: its write failures are logged
  CloseFileSystem(&base);
  r.child.reset();
  if (rc == ZK_OK) (void)r.main->Done();  // the work is done: progress only
  return rc;
}
