// Attribute mapping and cluster moves: positions and byte offsets mapped to volume
// clusters through the run list (or straight from the mapping pairs), run
// statistics, and clusters cut out of the runs, copied and moved to new places.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/ntfs/NtfsFrs.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsRecord.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {

// The run list runs_ is the working copy of the mapping: lookups walk it, and changes to it are
// followed by MarkRunsChanged. A run doesn't store its position, which is the sum of the counts
// before it, so walks add counts up from the head or from the cached run. A negative cluster marks
// a run with no clusters on the volume. A move copies the data with CopyClusters, which also
// updates the volume bitmap, and then points the run at its new place; neighbours that now
// continue each other are joined at the end.
constexpr u32 kCopyCap = 16u << 20;

bool Real(const NTFS_RUN* r) { return r && r->cluster >= 0; }

// The run of a list holding position, and its start.
NTFS_RUN* RunAt(NTFS_RUN* r, u64 position, u64* start) {
  u64 at = 0;
  for (; r; r = r->next) {
    if (position < at + r->count) break;
    at += r->count;
  }
  *start = at;
  return r;
}

// The node is deleted, so a caller that walks on must have read r->next beforehand.
void Unlink(NTFS_RUN** list, NTFS_RUN* r) {
  if (r->prev) r->prev->next = r->next;
  else *list = r->next;
  if (r->next) r->next->prev = r->prev;
  delete r;
}

// Neighbouring runs that continue each other become one.
void JoinRuns(NTFS_RUN** list) {
  // After a join r stays where it is and is compared with its new neighbour, so 100 x 5, 105 x 3
  // and 108 x 2 collapse into 100 x 10. The swallowed nodes are deleted, so a run pointer held
  // across this call may no longer be valid.
  for (NTFS_RUN* r = *list; r && r->next;) {
    NTFS_RUN* n = r->next;
    const bool joins = (r->cluster < 0 && r->cluster == n->cluster) ||
                       (Real(r) && Real(n) &&
                        static_cast<u64>(r->cluster) + r->count == static_cast<u64>(n->cluster));
    // The sum is checked in 64 bits because a count is 32 bits wide; two runs too long to share
    // one count stay apart.
    if (joins && static_cast<u64>(r->count) + n->count <= 0xFFFFFFFFu) {
      r->count += n->count;
      Unlink(list, n);
    } else {
      r = n;
    }
  }
}

}  // namespace

// ---- Mapping ----

ZKSTATUS NTFS_ATTR::LookupCluster(u64 position, s64* cluster, u32* left, s32* runCluster,
                                  u32* runLength, NTFS_RUN** run) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  NTFS_RUN* r = runs_;
  u64 at = 0;
  // Going on from the last run found keeps sequential lookups short. Positions before it need a
  // walk from the head, since the start is known for the cached run alone. An insert or removal
  // ahead of that run would make cachedStart_ wrong, which is why InsertRunNode and FreeRunList
  // forget the cache.
  if (cachedRun_ && position >= cachedStart_) {
    r = cachedRun_;
    at = cachedStart_;
  }
  for (; r; r = r->next) {
    if (position < at + r->count) break;
    at += r->count;
  }
  if (!r) return ZK_AT_END;
  cachedRun_ = r;
  cachedStart_ = at;
  const u64 in = position - at;
  if (cluster) *cluster = r->cluster < 0 ? r->cluster : static_cast<s64>(r->cluster) + static_cast<s64>(in);
  if (left) *left = static_cast<u32>(r->count - in);
  if (runCluster) *runCluster = r->cluster;
  if (runLength) *runLength = r->count;
  if (run) *run = r;
  return ZK_OK;
}

// Answers the same question as LookupCluster, but from a list freshly decoded out of the mapping
// pairs, so neither runs_ nor the cached run is used or changed. That list is freed before
// returning, which is why no run pointer is offered.
ZKSTATUS NTFS_ATTR::LookupClusterFromPairs(u64 position, s64* cluster, u32* left, s32* runCluster,
                                           u32* runLength) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  const u32 cb = frs_->Volume()->ClusterBytes();
  if (position >= GetAllocatedSize() / cb) return ZK_AT_END;
  RUN_DECODE state;
  const ZKSTATUS rc = DecodeParts(&state);
  if (rc != ZK_OK) return rc;
  u64 at = 0;
  NTFS_RUN* r = RunAt(state.first, position, &at);
  // This answer stays when the position lies within the allocated size but the decoded runs end
  // before it.
  ZKSTATUS out = ZK_BAD_RUN;
  if (r) {
    const u64 in = position - at;
    if (cluster) *cluster = r->cluster < 0 ? r->cluster : static_cast<s64>(r->cluster) + static_cast<s64>(in);
    if (left) *left = static_cast<u32>(r->count - in);
    if (runCluster) *runCluster = r->cluster;
    if (runLength) *runLength = r->count;
    out = ZK_OK;
  }
  FreeNodes(&state.first);
  return out;
}

// Works on a base record only; an extension record is refused. For a nonresident attribute the
// result is a volume cluster, the byte within it and the clusters left in the run. For a resident
// one, cluster receives a byte position inside the file record and the other two are 0: an
// attribute at byte 56 with its value at 24 maps offset 5 to 85.
ZKSTATUS NTFS_ATTR::MapOffset(u64 offset, u64* cluster, u32* inCluster, u32* left) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!frs_->Base() || Get64(frs_->Base() + FRS_BASE)) return ZK_EXTENSION;
  if (nonResident_) {
    // An offset equal to the data size passes this test; the lookup then decides whether a cluster
    // is there.
    if (offset > GetDataSize()) return ZK_SEEK_ERROR;
    const u32 cb = frs_->Volume()->ClusterBytes();
    s64 c = 0;
    u32 l = 0;
    const ZKSTATUS rc = LookupCluster(offset / cb, &c, &l, nullptr, nullptr, nullptr);
    if (rc != ZK_OK) return rc;
    if (c < 0) return ZK_HOLE;
    if (cluster) *cluster = static_cast<u64>(c);
    if (inCluster) *inCluster = static_cast<u32>(offset % cb);
    if (left) *left = l;
    return ZK_OK;
  }
  const u8* h = Header();
  if (!h) return ZK_PART_MISSING;
  const u32 at = static_cast<u32>(h - frs_->Record(record_));
  const u32 length = Get32(h + ATTR_VALUE_LENGTH);
  const u32 valueAt = at + Get16(h + ATTR_VALUE_OFFSET);
  // The value has to fit both the file record and its own attribute, so a damaged length can't
  // give a position outside them.
  if (static_cast<u64>(valueAt) + length > frs_->Volume()->RecordBytes() ||
      Get16(h + ATTR_VALUE_OFFSET) + static_cast<u64>(length) > Get32(h + ATTR_LENGTH))
    return ZK_NOT_RESIDENT_VALUE;
  if (offset > length) return ZK_SEEK_ERROR;
  if (cluster) *cluster = valueAt + offset;
  if (inCluster) *inCluster = 0;
  if (left) *left = 0;
  return ZK_OK;
}

// The position reported is where the run starts, not where the cluster itself lies in the
// attribute.
ZKSTATUS NTFS_ATTR::FindRunByCluster(u32 cluster, NTFS_RUN** run, u64* position) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  u64 at = 0;
  for (NTFS_RUN* r = runs_; r; r = r->next) {
    if (Real(r) && cluster >= static_cast<u32>(r->cluster) &&
        static_cast<u64>(cluster) <= static_cast<u64>(r->cluster) + r->count) {
      if (run) *run = r;
      if (position) *position = at;
      return ZK_OK;
    }
    // Holes can't match a cluster but still take up positions, so their counts are added too.
    at += r->count;
  }
  return ZK_AT_END;
}

// Holes count towards the number of runs and the lengths, but not towards the lowest and highest
// cluster. Runs 100 x 4, a hole of 10 and 50 x 1 give 3 runs, shortest 1, longest 10, average 5,
// lowest 50 and highest 103. With an empty list all results are 0.
ZKSTATUS NTFS_ATTR::RunStats(u32* count, u32* shortest, u32* longest, u32* average, u32* lowest,
                             u32* highest) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  u32 n = 0, lo = 0xFFFFFFFFu, hi = 0, low = 0xFFFFFFFFu, high = 0;
  u64 total = 0;
  bool any = false;
  for (const NTFS_RUN* r = runs_; r; r = r->next) {
    ++n;
    total += r->count;
    if (r->count < lo) lo = r->count;
    if (r->count > hi) hi = r->count;
    if (Real(r)) {
      any = true;
      const u32 first = static_cast<u32>(r->cluster);
      const u32 last = static_cast<u32>(r->cluster + static_cast<s64>(r->count) - 1);
      if (first < low) low = first;
      if (last > high) high = last;
    }
  }
  if (count) *count = n;
  if (shortest) *shortest = n ? lo : 0;
  if (longest) *longest = hi;
  if (average) *average = n ? static_cast<u32>(total / n) : 0;
  if (lowest) *lowest = any ? low : 0;
  if (highest) *highest = any ? high : 0;
  return ZK_OK;
}

// ---- Cluster moves ----

ZKSTATUS NTFS_ATTR::CutClusters(u32 first, u32 count) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  NTFS_FILESYSTEM* v = frs_->Volume();
  if (!v->VolumeBitmap()) return ZK_NO_BITMAP;
  NTFS_RUN* found = nullptr;
  ZKSTATUS rc = FindRunByCluster(first, &found, nullptr);
  if (rc != ZK_OK || !count) return rc;
  const u64 end = static_cast<u64>(first) + count;
  NTFS_RUN* released = nullptr;
  for (NTFS_RUN* r = runs_; r && rc == ZK_OK;) {
    NTFS_RUN* next = r->next;
    if (Real(r)) {
      const u64 a = static_cast<u64>(r->cluster), b = a + r->count;
      // The overlap of run and range, ends exclusive. Cutting 4 clusters at 103 from a run 100 x
      // 10 gives lo 103 and hi 107: the run shrinks to 100 x 3, a new run 107 x 3 follows it, and
      // 103 x 4 is released.
      const u64 lo = a > first ? a : first, hi = b < end ? b : end;
      if (lo < hi) {
        // The released list is separate from runs_, so the plain InsertNode is enough and the
        // lookup cache isn't involved.
        rc = InsertNode(&released, nullptr, static_cast<s32>(lo), static_cast<u32>(hi - lo), RUN_INSERT_END);
        if (rc != ZK_OK) break;
        if (hi < b && lo > a) {
          // The run keeps its parts before and after the range as two runs.
          rc = InsertRunNode(&runs_, r, static_cast<s32>(hi), static_cast<u32>(b - hi), RUN_INSERT_AFTER);
          if (rc != ZK_OK) break;
          r->count = static_cast<u32>(lo - a);
        } else if (hi < b) {
          r->cluster = static_cast<s32>(hi);
          r->count = static_cast<u32>(b - hi);
        } else if (lo > a) {
          r->count = static_cast<u32>(lo - a);
        } else {
          Unlink(&runs_, r);
        }
      }
    }
    r = next;
  }
  // The clusters are released only after the walk, when no run in the list refers to them any
  // more.
  if (rc == ZK_OK) rc = v->ReleaseRuns(released);
  FreeNodes(&released);
  MarkRunsChanged();
  return rc;
}

// Copies the data and moves the marks in the volume bitmap, but doesn't change the run list: the
// caller must point the run at the new clusters after success. A failed read or write returns
// before the bitmap is changed. A count of 0 does nothing.
ZKSTATUS NTFS_ATTR::CopyClusters(u32 from, u32 to, u32 count) {
  if (!flags_) return ZK_NOT_LOADED;
  NTFS_FILESYSTEM* v = frs_->Volume();
  USAGE_BITMAP* bitmap = v->VolumeBitmap();
  if (!bitmap) return ZK_NO_BITMAP;
  if (!count) return ZK_OK;
  if (static_cast<u64>(from) + count > v->ClusterCount() || static_cast<u64>(to) + count > v->ClusterCount())
    return ZK_CLUSTER_PAST_LIMIT;
  const u32 cb = v->ClusterBytes();
  u32 budget = 0;
  (void)zkGetAvailableMemory(&budget);  // a failure leaves 0: the copy answers 3 below
  if (budget > kCopyCap) budget = kCopyCap;
  // The buffer is counted in whole clusters: the 16 MiB cap gives pieces of 4096 clusters of 4096
  // bytes. A budget below one cluster gives 0 and ends in ZK_NO_MEMORY.
  u32 piece = budget / cb;
  if (piece > count) piece = count;
  if (!piece) return ZK_NO_MEMORY;
  u8* buffer = new (std::nothrow) u8[static_cast<size_t>(piece) * cb];
  if (!buffer) return ZK_NO_MEMORY;
  // The data first: the bitmap changes only once it is in its new place.
  const u32 spc = v->sectorsPerCluster_;
  // When the target overlaps the source from above, a forward copy would overwrite clusters not
  // yet read. Moving 10 clusters from 100 to 102 in pieces of 4 therefore starts with 106..109 to
  // 108..111, then 102..105, then 100..101. If one piece holds everything, the whole source is
  // read before the write and the direction doesn't matter.
  const bool backwards = to > from && to < from + static_cast<u64>(count) && piece < count;
  ZKSTATUS rc = ZK_OK;
  for (u32 done = 0; done < count && rc == ZK_OK;) {
    const u32 n = count - done < piece ? count - done : piece;
    const u32 at = backwards ? count - done - n : done;
    rc = zkLogRead(static_cast<u32>(v->handle), (from + at) * spc, buffer, n * spc);
    if (rc == ZK_OK) rc = v->WriteSectors(static_cast<u64>(to + at) * spc, buffer, n * spc);
    done += n;
  }
  delete[] buffer;
  if (rc != ZK_OK) return rc;
  // The old range is given back as ReleaseRuns does, except that a raised hint
  // only rises to the old start.
  const u64 home = v->DefaultHint();
  if (v->hintFlag_) {
    if (from > home) v->hintFlag_ = 0;
    if (from > v->hint_) v->hint_ = from;
  } else if (from < v->hint_) {
    v->hint_ = from;
  }
  // Clear before set, because the ranges may overlap: moving 4 clusters from 100 to 102 must leave
  // 102..105 marked and only 100..101 free. The other order would free 102 and 103 again.
  bitmap->ClearRange(from, count);
  bitmap->SetRange(to, count);
  v->MarkVolumeBitmapChanged();
  MarkRunsChanged();
  return ZK_OK;
}

ZKSTATUS NTFS_ATTR::RelocateRun(NTFS_RUN* run, u32 k, u32 g) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  if (!run) return ZK_BAD_PARAMETER;
  NTFS_FILESYSTEM* v = frs_->Volume();
  if (!v->VolumeBitmap()) return ZK_NO_BITMAP;
  // Marked before the work starts, since SplitRun may change the list even when no move follows.
  MarkRunsChanged();
  frs_->MarkDirty(record_);
  if (k) {
    const ZKSTATUS rc = SplitRun(run, k);
    if (rc != ZK_OK) return rc;
    if (k < run->count || !run->next) return ZK_OK;
    run = run->next;
  }
  if (!Real(run)) return ZK_OK;
  NTFS_RUN* place = nullptr;
  ZKSTATUS rc = v->AllocateRuns(run->count, g ? nullptr : run, g, 1, 0, &place);
  // With no room for the whole run in one piece, only the parts inside reserved extents are moved,
  // and those may be scattered.
  if (rc == ZK_PARTITION_FULL) return MoveOutOfReservedExtents(run, g);
  if (rc != ZK_OK) return rc;
  // The run keeps a single start cluster, so only one place that holds all of it is accepted.
  if (!place || place->next || place->count < run->count) {
    FreeNodes(&place);
    return ZK_STATUS_728;
  }
  const u32 target = static_cast<u32>(place->cluster);
  const u32 found = place->count;
  FreeNodes(&place);
  rc = CopyClusters(static_cast<u32>(run->cluster), target, run->count);
  if (rc != ZK_OK) return rc;
  // A place found longer than the run stays wholly marked used.
  if (found > run->count) {
    v->VolumeBitmap()->SetRange(target + run->count, found - run->count);
    v->MarkVolumeBitmapChanged();
  }
  run->cluster = static_cast<s32>(target);
  JoinRuns(&runs_);
  MarkRunsChanged();
  return ZK_OK;
}

// First collects the overlaps of the run with the reserved extents, then splits each one out,
// copies it to newly allocated places and replaces it with runs for those places. Clusters outside
// the extents stay where they are. If nothing overlaps, the caller gets ZK_PARTITION_FULL back.
ZKSTATUS NTFS_ATTR::MoveOutOfReservedExtents(NTFS_RUN* run, u32 g) {
  NTFS_FILESYSTEM* v = frs_->Volume();
  // The run's clusters that lie inside reserved extents, in extent order.
  const u64 origStart = static_cast<u64>(run->cluster), origEnd = origStart + run->count;
  std::vector<std::pair<u64, u64>> inside;   // first cluster, count
  // s is the first cluster not yet compared. For a run 100 x 20 and extents 90 x 15 and 110 x 3,
  // the first gives 100 x 5 and moves s to 105, the second gives 110 x 3 and moves s to 113. This
  // single pass relies on the extents being in ascending order.
  u64 s = origStart;
  for (const NTFS_FILESYSTEM::RESERVED_EXTENT& x : v->ReservedExtents()) {
    const u64 xs = x.first, xe = xs + x.count;
    if (s >= origEnd) break;
    if (xe <= s || xs >= origEnd) continue;
    if (s >= xs) {
      inside.emplace_back(s, (xe < origEnd ? xe : origEnd) - s);
      if (xe >= origEnd) break;
      s = xe;
    } else if (xe < origEnd) {
      inside.emplace_back(xs, x.count);
      s = xe;
    } else {
      inside.emplace_back(xs, origEnd - xs);
      break;
    }
  }
  if (inside.empty()) return ZK_PARTITION_FULL;
  ZKSTATUS rc = ZK_OK;
  NTFS_RUN* rest = run;   // the part of the run not yet dealt with
  for (const auto& [first, count] : inside) {
    NTFS_RUN* part = rest;
    // Distance from the start of the remaining run to the overlap. In that example the second pass
    // has rest at 105 x 15, so 5 clusters are split off and stay, and a second split after 3
    // leaves 113 x 7 as the new rest.
    const u32 before = static_cast<u32>(first - static_cast<u64>(part->cluster));
    if (before) {
      if ((rc = SplitRun(part, before)) != ZK_OK) break;
      part = part->next;
    }
    rest = nullptr;
    if (part->count > count) {
      if ((rc = SplitRun(part, static_cast<u32>(count))) != ZK_OK) break;
      rest = part->next;
    }
    const bool edge = first == origStart || first + count == origEnd;
    NTFS_RUN* places = nullptr;
    rc = v->AllocateRuns(static_cast<u32>(count), edge && !g ? part : nullptr, g, 0, 0, &places);
    if (rc == ZK_PARTITION_FULL) rc = ZK_STATUS_728;
    if (rc != ZK_OK) break;
    u64 placed = 0;
    for (const NTFS_RUN* p = places; p; p = p->next) placed += p->count;
    // Checked before any copying, so that a part is never begun without room for all of it.
    if (placed < count) {
      FreeRunList(&places);
      rc = ZK_STATUS_728;
      break;
    }
    // The data run by run into the places; each becomes a run before the part.
    u64 src = first, left = count;
    for (const NTFS_RUN* p = places; p && left && rc == ZK_OK; p = p->next) {
      const u32 take = static_cast<u32>(p->count < left ? p->count : left);
      rc = CopyClusters(static_cast<u32>(src), static_cast<u32>(p->cluster), take);
      // Inserting before the part puts the new runs in position order, so the attribute's data
      // keeps its sequence once the part is unlinked.
      if (rc == ZK_OK) rc = InsertRunNode(&runs_, part, p->cluster, take, RUN_INSERT_BEFORE);
      src += take;
      left -= take;
    }
    FreeRunList(&places);
    if (rc != ZK_OK) break;
    Unlink(&runs_, part);
    if (!rest) break;
  }
  JoinRuns(&runs_);
  MarkRunsChanged();
  return rc;
}

// Moves n positions to a fixed target. All target clusters must be free, which also rules out
// overlap with the attribute's own clusters, and this is checked before anything is split or
// copied.
ZKSTATUS NTFS_ATTR::MoveRunsTo(u64 position, u32 target, u32 n) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  NTFS_FILESYSTEM* v = frs_->Volume();
  USAGE_BITMAP* bitmap = v->VolumeBitmap();
  if (!bitmap) return ZK_NO_BITMAP;
  if (!n) return ZK_OK;
  if (position + n > ClusterCount()) return ZK_AT_END;
  if (static_cast<u64>(target) + n > v->PlannedClusterCount()) return ZK_NO_CONTIGUOUS;
  for (u32 i = 0; i < n; ++i)
    if (bitmap->IsSet(target + i)) return ZK_NO_CONTIGUOUS;
  // Runs split at the range's edges, then each run inside moved in place order.
  u64 at = 0;
  NTFS_RUN* r = RunAt(runs_, position, &at);
  ZKSTATUS rc = SplitRun(r, static_cast<u32>(position - at));
  if (rc != ZK_OK) return rc;
  // If position lies inside a run, the split made the next run the first to move. If it is the
  // start of a run, the split point is 0 and r is already the right one.
  if (position > at) r = r->next;
  for (u64 p = position; p < position + n && rc == ZK_OK; r = r->next) {
    // Keeps the last run from reaching past the range: with the range ending at 18, a run of 10 at
    // position 14 is split after 4 clusters.
    if (p + r->count > position + n) rc = SplitRun(r, static_cast<u32>(position + n - p));
    if (rc == ZK_OK && Real(r)) {
      // The target follows the position, so a hole leaves a gap of its own length there: for
      // position 10 and target 500, a run at position 14 goes to 504.
      const u32 to = target + static_cast<u32>(p - position);
      rc = CopyClusters(static_cast<u32>(r->cluster), to, r->count);
      // Set right after each copy, so that if a later run fails, those already moved still point
      // at their data.
      if (rc == ZK_OK) r->cluster = static_cast<s32>(to);
    }
    p += r->count;
  }
  JoinRuns(&runs_);
  MarkRunsChanged();
  return rc;
}

// Brings the start of the attribute into one run at target. Whole runs are taken, so n is rounded
// up: with runs of 6 and 10 clusters, n = 8 moves 16.
ZKSTATUS NTFS_ATTR::MoveAttrToOneRun(u32 target, u32 n) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  NTFS_FILESYSTEM* v = frs_->Volume();
  USAGE_BITMAP* bitmap = v->VolumeBitmap();
  if (!bitmap) return ZK_NO_BITMAP;
  if (!n) return ZK_BAD_PARAMETER;
  u64 at = 0;
  NTFS_RUN* last = RunAt(runs_, n - 1, &at);
  if (!last) return ZK_AT_END;
  const u64 end = at + last->count;
  if (static_cast<u64>(target) + end > v->PlannedClusterCount()) return ZK_NO_CONTIGUOUS;
  // No hole in the range.
  u64 p = 0;
  for (NTFS_RUN* r = runs_; p < end; r = r->next) {
    if (!Real(r)) return ZK_HOLE;
    p += r->count;
  }
  // A target cluster this attribute holds must hold the same position there, or
  // belong to the run that lands on it (one copy handles that overlap).
  for (u64 c = target; c < target + end; ++c) {
    if (!bitmap->IsSet(static_cast<u32>(c))) continue;
    const u64 wanted = c - target;
    bool allowed = false;
    u64 ownerAt = 0;
    for (const NTFS_RUN* o = runs_; o && !allowed; o = o->next) {
      // A run of 10 at cluster 100 and position 0 may go to 104: cluster 104 holds position 4
      // where 0 is wanted, but 0 belongs to the same run, and CopyClusters handles that overlap. A
      // cluster holding another run's data is refused, since it could be overwritten before it was
      // copied.
      if (Real(o) && c >= static_cast<u64>(o->cluster) && c < static_cast<u64>(o->cluster) + o->count)
        allowed = ownerAt + (c - static_cast<u64>(o->cluster)) == wanted ||
                  (wanted >= ownerAt && wanted < ownerAt + o->count);
      ownerAt += o->count;
    }
    if (!allowed) return ZK_NO_CONTIGUOUS;
  }
  // Clusters of pieces not yet in place; a piece already there stays.
  p = 0;
  ZKSTATUS rc = ZK_OK;
  for (NTFS_RUN* r = runs_; p < end && rc == ZK_OK; r = r->next) {
    const u32 to = target + static_cast<u32>(p);
    if (static_cast<u32>(r->cluster) != to) rc = CopyClusters(static_cast<u32>(r->cluster), to, r->count);
    p += r->count;
  }
  if (rc != ZK_OK) return rc;
  bitmap->SetRange(target, static_cast<u32>(end));
  NTFS_RUN* r = runs_;
  r->cluster = static_cast<s32>(target);
  r->count = static_cast<u32>(end);
  while (r->next && r->next != last->next) Unlink(&runs_, r->next);
  JoinRuns(&runs_);
  v->MarkVolumeBitmapChanged();
  MarkRunsChanged();
  // Parts in extension records that the fewer runs no longer need go now; the
  // runs are written back into the first part at the flush.
  return frs_->HasList() ? RemoveObsoleteParts(0, type_, NameArg(), name_.data(), 1) : ZK_OK;
}

// ---- Shrinking in place ----

ZKSTATUS NTFS_ATTR::FixSotfRun(NTFS_RUN* run, const SOTF_EXTENT* oldExtents,
                               const SOTF_EXTENT* newExtents) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!nonResident_) return ZK_NEEDS_NONRESIDENT;
  if (!run) return ZK_BAD_PARAMETER;
  if (!Real(run)) return ZK_OK;
  const u64 planned = frs_->Volume()->PlannedClusterCount();
  const u64 start = static_cast<u64>(run->cluster);
  if (start + run->count <= planned) return ZK_OK;
  ZKSTATUS rc = ZK_OK;
  if (start < planned) {
    // With a planned end of 1000, a run 990 x 30 is split after 10, and only 1000 x 20 is
    // replaced.
    if ((rc = SplitRun(run, static_cast<u32>(planned - start))) != ZK_OK) return rc;
    run = run->next;
  }
  // Every piece first, so a miss changes nothing.
  struct Piece {
    u32 cluster, count;
  };
  std::vector<Piece> pieces;
  u64 c = static_cast<u64>(run->cluster);
  const u64 end = c + run->count;
  bool first = true;
  while (c < end) {
    u64 offset = 0;
    const SOTF_EXTENT* o = oldExtents;
    for (; o; o = o->next) {
      if (c >= o->first && c < static_cast<u64>(o->first) + o->count) break;
      offset += o->count;
    }
    if (!o) {
      DbgPrintf("FixSotfRun: Run is beyond end but not in pOldRuns.\n");
      return ZK_CHK_VCN_MISMATCH;
    }
    // The offset counts clusters through the whole old extent list and is the link to the new one.
    // For 1000 x 20 with old extent 1000 x 50 and new extents 200 x 8 and 400 x 100, offset 0
    // gives the pieces 200 x 8 and 400 x 12.
    offset += c - o->first;
    u64 piece = static_cast<u64>(o->first) + o->count - c;
    if (piece > end - c) piece = end - c;
    // The same offset in the new extents, over as many of them as it takes.
    u64 at = 0;
    const SOTF_EXTENT* n = newExtents;
    while (n && offset >= at + n->count) {
      at += n->count;
      n = n->next;
    }
    for (u64 left = piece; left;) {
      if (!n) {
        DbgPrintf(first ? "FixSotfRun: Run is beyond end but not in pNewRuns (1).\n"
                        : "FixSotfRun: Run is beyond end but not in pNewRuns (2).\n");
        return ZK_CHK_VCN_MISMATCH;
      }
      first = false;
      const u64 in = offset - at;
      u64 take = n->count - in;
      if (take > left) take = left;
      const u32 to = static_cast<u32>(n->first + in);
      // Pieces that continue each other are merged here, so fewer runs are inserted.
      if (!pieces.empty() && static_cast<u64>(pieces.back().cluster) + pieces.back().count == to)
        pieces.back().count += static_cast<u32>(take);
      else
        pieces.push_back({to, static_cast<u32>(take)});
      offset += take;
      left -= take;
      at += n->count;
      n = n->next;
    }
    c += piece;
  }
  for (const Piece& p : pieces)
    if ((rc = InsertRunNode(&runs_, run, static_cast<s32>(p.cluster), p.count, RUN_INSERT_BEFORE)) != ZK_OK)
      return rc;
  Unlink(&runs_, run);
  MarkRunsChanged();
  return ZK_OK;
}

// ---- Whole run lists ----

u8* NTFS_ATTR::GetResidentValue(u32* length) {
  if (!flags_ || nonResident_) return nullptr;
  u8* h = Header();
  if (!h) return nullptr;
  const u32 valueAt = Get16(h + ATTR_VALUE_OFFSET), n = Get32(h + ATTR_VALUE_LENGTH);
  if (static_cast<u64>(valueAt) + n > Get32(h + ATTR_LENGTH)) return nullptr;
  if (length) *length = n;
  return h + valueAt;
}

void NTFS_ATTR::MarkChanged() {
  if (!flags_) return;
  flags_ |= 0x100;
  frs_->MarkDirty(record_);
}

// Stops at the first failure; runs appended before it stay.
ZKSTATUS NTFS_ATTR::AppendRuns(const NTFS_RUN* list) {
  for (const NTFS_RUN* r = list; r; r = r->next) {
    const ZKSTATUS rc = AppendRun(r->cluster, r->count);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

ZKSTATUS NTFS_ATTR::FreeRuns() {
  const ZKSTATUS rc = TruncateClusters(0);
  if (rc != ZK_OK) return rc;
  return RunsChanged() ? WriteBackRuns() : ZK_OK;
}

ZKSTATUS NTFS_ATTR::InsertRunNode(NTFS_RUN** list, NTFS_RUN* reference, s32 cluster, u32 count,
                                  u32 mode, NTFS_RUN** made) {
  // An insert shifts the positions behind it, so a remembered start could be wrong afterwards.
  ForgetCachedRun();
  return InsertNode(list, reference, cluster, count, mode, made);
}

// Inserts copies of all the runs in their order, or none: on a failure the nodes made so far are
// taken out again.
ZKSTATUS NTFS_ATTR::InsertRunNodes(NTFS_RUN** list, NTFS_RUN* reference, const NTFS_RUN* runs,
                                   u32 mode) {
  if (!list) return ZK_BAD_PARAMETER;
  NTFS_RUN* firstMade = nullptr;
  NTFS_RUN* lastMade = nullptr;
  for (const NTFS_RUN* r = runs; r; r = r->next) {
    NTFS_RUN* made = nullptr;
    // The first by mode, each later one after the one before it.
    const ZKSTATUS rc = lastMade ? InsertRunNode(list, lastMade, r->cluster, r->count, RUN_INSERT_AFTER, &made)
                                 : InsertRunNode(list, reference, r->cluster, r->count, mode, &made);
    if (rc != ZK_OK) {
      for (NTFS_RUN* n = firstMade; n;) {
        // The new nodes are neighbours in the list, so walking from firstMade to lastMade meets no
        // others. The successor is read before Unlink deletes the node.
        NTFS_RUN* next = n == lastMade ? nullptr : n->next;
        Unlink(list, n);
        n = next;
      }
      return rc;
    }
    if (!firstMade) firstMade = made;
    lastMade = made;
  }
  return ZK_OK;
}

void NTFS_ATTR::FreeRunList(NTFS_RUN** list) {
  if (list == &runs_) ForgetCachedRun();
  FreeNodes(list);
}

ZKSTATUS NTFS_ATTR::ReadBits(USAGE_BITMAP* bitmap, u32 bits) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!bitmap) return ZK_BAD_PARAMETER;
  // Rounded up to whole bytes: 13 bits take 2 bytes, and the spare bits of the last byte are
  // passed on as well.
  std::vector<u8> bytes((static_cast<size_t>(bits) + 7) / 8);
  u32 got = 0;
  ZKSTATUS rc = Read(0, bytes.data(), static_cast<u32>(bytes.size()), &got);
  if (rc != ZK_OK) return rc;
  // A partial bitmap is refused before the target is changed.
  if (got < bytes.size()) return ZK_SEEK_ERROR;
  return bitmap->StoreBits(0, bytes.data(), static_cast<u32>(bytes.size()));
}

ZKSTATUS NTFS_ATTR::WriteBits(USAGE_BITMAP* bitmap, u32 bits) {
  if (!flags_) return ZK_NOT_LOADED;
  if (!bitmap) return ZK_BAD_PARAMETER;
  std::vector<u8> bytes((static_cast<size_t>(bits) + 7) / 8);
  ZKSTATUS rc = bitmap->GetBits(0, bytes.data(), static_cast<u32>(bytes.size()));
  if (rc != ZK_OK) return rc;
  // A resident value is resized to the exact byte count along with its new content; a nonresident
  // one is written from offset 0.
  if (!nonResident_) return ResizeResidentValue(static_cast<u32>(bytes.size()), bytes.data());
  return Write(0, bytes.data(), static_cast<u32>(bytes.size()));
}
