// Moves of whole areas of a NetWare partition: a segment into a free gap of the
// same or another partition, a copy of it onto a mirror member, and the merge of a
// segment with the next segment of its volume.
#include <cstring>
#include <new>
#include <optional>

#include "engine/core/ErrorList.h"
#include "engine/core/Messages.h"
#include "engine/core/Progress.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/Bitmap.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/ExtentCopyList.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kRegionSeverity = 128;
constexpr u32 kBufferBlock = 65536;
constexpr u32 kBufferReserve = 10240;
// Sectors of one batch at most: the same buffers come back for the next batch,
// still mapped and in the cache, instead of half the budget touched once each.
constexpr u64 kBatchSectors = 16384;

// The two low bits of MemberFlags are compared as one value, not tested bit by bit. A partition
// can also be neither primary nor secondary, and it then takes no mirror step in the functions
// below.
bool IsPrimary(const PART_INFO* pi) { return (pi->MemberFlags & 3) == PIM_NW_MIRROR_2; }
bool IsSecondary(const PART_INFO* pi) { return (pi->MemberFlags & 3) == PIM_NW_MIRROR_1; }

// Callers compare the result with NW_TABLE_ENTRIES - 1 before a segment is added, so the list must
// be complete when this runs.
u32 CountSegments(const PART_INFO* pi) {
  u32 n = 0;
  for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) ++n;
  return n;
}

// The file system of a partition: the caller's own when it is that partition's,
// else one opened for as long as this lives.
class TARGET_FS {
 public:
  // Callers must test rc before they use fs, because fs is also assigned when the open fails. With
  // the caller's own partition, or none given, opened stays null, so the destructor does not close
  // the caller's file system.
  TARGET_FS(NETWARE_FILESYSTEM* self, PART_INFO* pi) {
    if (!pi || pi == self->pi) {
      fs = self;
      return;
    }
    rc = OpenNetWareFs(pi, &opened);
    fs = opened;
  }
  ~TARGET_FS() { CloseNetWareFs(&opened); }
  TARGET_FS(const TARGET_FS&) = delete;
  TARGET_FS& operator=(const TARGET_FS&) = delete;
  NETWARE_FILESYSTEM* fs = nullptr;
  ZKSTATUS rc = ZK_OK;

 private:
  NETWARE_FILESYSTEM* opened = nullptr;
};

// Once a move has written over anything, stopping half-way leaves it broken:
// no record of the chain takes a cancel from here on.
void NoCancelFromHere() {
  // From here on a cancel is not taken.
  for (Progress* p = GetMainProgress(); p; p = p->GetChild()) (void)p->DisallowCancel();
}

// The members of a mirror group after its primary, by record.
template <class F>
ZKSTATUS ForEachMirrorMember(PART_INFO* pi, F step) {
  // The position goes in and out of GetNextMirrorPartition, and 0 marks the end of the group. A
  // failed lookup ends the walk with ZK_OK as well; what reaches the caller is the status of a
  // step that failed, and the members after it are not visited.
  u32 position = 1;
  for (;;) {
    PART_INFO* member = nullptr;
    if (GetNextMirrorPartition(pi, &member, &position) != ZK_OK || position == 0) return ZK_OK;
    if (!member || member == pi) continue;
    const ZKSTATUS rc = step(member);
    if (rc != ZK_OK) return rc;
  }
}

// The segments of fs's partition around the region, so that a region given by
// place alone is checked against what lies there.
void FillNeighbours(NETWARE_FILESYSTEM* fs, FREE_REGION* r) {
  // The walk relies on the list being ordered by start. A segment that starts exactly at the
  // region's start counts as the one before, so CheckRegion sees the overlap. With segments at 100
  // (50 long) and 300, a region at 120 gets the first as before, and its end of 150 lies past 120.
  r->before = r->after = nullptr;
  for (VOLUME_SEGMENT* s = fs->pi->NetWareVolumes; s; s = s->nextInPartition) {
    if (s->GetStart() <= r->GetStart()) {
      r->before = s;
    } else {
      r->after = s;
      break;
    }
  }
}

// The position counts from 0 in list order; a list that is too short gives null.
VOLUME_SEGMENT* SegmentAt(PART_INFO* pi, u32 position) {
  VOLUME_SEGMENT* s = pi->NetWareVolumes;
  for (u32 i = 0; s && i < position; ++i) s = s->nextInPartition;
  return s;
}

// The head of the list may change, so it is written back to the owner. The segment itself is not
// freed: callers that drop it delete it afterwards, since its owner is still needed here.
void Unlink(VOLUME_SEGMENT* s) {
  VOLUME_SEGMENT* list = s->owner->NetWareVolumes;
  UnlinkSegmentFromPartition(s, &list);
  s->owner->NetWareVolumes = list;
}

void CutToWholeBlocks(VOLUME_SEGMENT* s) {
  if (s->GetLength() % s->GetSectorsPerBlock()) s->SetLength(s->WholeBlockSectors());
}

// The segment's own resize brings it to the record's place and size; on a mirror
// primary the first member's segment in the same slot follows with a copy of the
// record.
ZKSTATUS ResizeInPlace(NETWARE_FILESYSTEM* fs, VOLUME_SEGMENT* s, SEGMENT_RESIZE_RECORD* r, u32 test) {
  // A primary's own resize fills the first half of the progress and the member's the second. The
  // member is touched only after the primary's segment was resized successfully.
  const bool primary = IsPrimary(fs->pi);
  Progress progress;
  if (primary) progress.SetRange(1, 50);
  ZKSTATUS rc = s->ResizeMove(r, MSG_MOVING_SEGMENT, test);
  if (rc != ZK_OK || !primary) return rc;
  PART_INFO* member = nullptr;
  u32 position = 1;
  // Without a reachable member the primary's resize stands alone and its success is returned.
  if (GetNextMirrorPartition(fs->pi, &member, &position) != ZK_OK || !member || member == fs->pi) return rc;
  NETWARE_FILESYSTEM* mfs = nullptr;
  if ((rc = OpenNetWareFs(member, &mfs)) != ZK_OK) return rc;
  const u32 slot = s->slot;
  VOLUME_SEGMENT* m = FindSegmentBySlot(member->NetWareVolumes, slot);
  progress.SetRange(51, 100);
  if (!m) {
    rc = ZK_SEGMENT_NOT_FOUND;
  } else {
    SEGMENT_RESIZE_RECORD copy(m, *r);
    rc = mfs->ResizeOrMoveSegment(slot, &copy, test);
  }
  CloseNetWareFs(&mfs);
  return rc;
}

// The segment moved down to `to` (partition sector) by whole blocks through a
// resize record; 1458 before any write when its bounds do not reach there.
ZKSTATUS CloseGap(NETWARE_FILESYSTEM* fs, VOLUME_SEGMENT* n, u32 to, bool secondary, u32 test) {
  SEGMENT_RESIZE_RECORD record(n, NW_RESIZE_KEEP_END);
  ZKSTATUS rc = n->GetLimits(&record, fs);
  if (rc != ZK_OK) return rc;
  // Records count from the data start.
  const u32 target = to - fs->DataStart();
  // SetNewStart may settle on another start than the one asked for, so the result is compared
  // before ResizeMove gets the record. The target counts from the data start: with a data start of
  // 5000, partition sector 9000 is 4000 in the record.
  record.SetNewStart(target, 0);
  if (record.newStart != target) return ZK_GAP_NOT_CLOSED;
  record.mode = NW_RESIZE_RELOCATE;
  return n->ResizeMove(&record, secondary ? MSG_MOVING_MIRROR_SEGMENT : MSG_MOVING_SEGMENT, test);
}

}  // namespace

// Without a list the first overlap ends the check with ZK_NO_SUCH_REGION. With a list each overlap
// is reported, and ZK_OK then means that the reporting worked, not that the region is free. Only
// the before and after pointers are looked at, so they must be filled in first.
ZKSTATUS CheckRegion(FREE_REGION* g, ERROR_LIST* list) {
  if (!g || g->GetLength() == 0) return ZK_NO_SUCH_REGION;
  // The ends are 64-bit sums, so a region near the top of the 32-bit sector range does not wrap to
  // a small number. Touching is allowed: a segment of 500 sectors at 1000 ends at 1500, and a
  // region may start there.
  const u64 start = g->GetStart();
  const u64 end = start + g->GetLength();
  ZKSTATUS rc = ZK_OK;
  if (g->before && static_cast<u64>(g->before->GetStart()) + g->before->GetLength() > start) {
    if (!list) return ZK_NO_SUCH_REGION;
    if ((rc = NwReportFinding(list, ZK_NO_SUCH_REGION, kRegionSeverity)) != ZK_OK) return rc;
  }
  if (g->after && g->after->GetStart() < end) {
    if (!list) return ZK_NO_SUCH_REGION;
    if ((rc = NwReportFinding(list, ZK_NO_SUCH_REGION, kRegionSeverity)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Works in memory alone; the caller writes the volume tables. The new segment starts from the
// source's entry, with its start replaced by the area's, counted from the target's data start. The
// area's length is not taken over. On success the partition's list holds the copy, and out merely
// points to it.
ZKSTATUS VOLUME_SEGMENT::CopyToPartition(NETWARE_FILESYSTEM* fs, NETWARE_AREA* area, VOLUME_SEGMENT** out) {
  if (out) *out = nullptr;
  if (!fs || !area || area->GetStart() < fs->DataStart()) return ZK_BAD_PARAMETER;
  // The slot is the number of segments that start at or before the area, which is the copy's place
  // in start order. Callers renumber all slots afterwards, because those behind it shift by one.
  u32 slot = 0;
  for (VOLUME_SEGMENT* s = fs->pi->NetWareVolumes; s; s = s->nextInPartition)
    if (s->GetStart() <= area->GetStart()) ++slot;
  VOLUME_SEGMENT* copy = new (std::nothrow) VOLUME_SEGMENT(fs->pi, entry, slot);
  if (!copy) return ZK_NO_MEMORY;
  NwPut32(copy->entry + 24, area->GetStart() - fs->DataStart());
  VOLUME_SEGMENT* list = fs->pi->NetWareVolumes;
  const ZKSTATUS rc = InsertSegmentByStart(copy, &list);
  fs->pi->NetWareVolumes = list;
  if (rc != ZK_OK) {
    delete copy;
    return rc;
  }
  if (out) *out = copy;
  return ZK_OK;
}

// Checks everything that can be refused beforehand, then prepares the copy list with buffers and
// redirection for both sides and leaves the transfer to CopyAreaBlocks. No table or segment list
// changes here, so a failure leaves the source segment in force.
ZKSTATUS NETWARE_FILESYSTEM::CopyAreaData(NETWARE_AREA* a, FREE_REGION* g, u32 test) {
  if (!a || !g) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = CheckRegion(g, nullptr);
  if (rc != ZK_OK) return rc;
  TARGET_FS target(this, g->GetOwner());
  if (target.rc != ZK_OK) return target.rc;
  NETWARE_FILESYSTEM* to = target.fs;
  const u64 start = g->GetStart();
  // The copy lands after the target's table sectors and inside its data area.
  if (g->GetLength() < a->GetLength() || start < static_cast<u64>(to->DataStart()) + NW_SYSTEM_SECTORS ||
      start + a->GetLength() > static_cast<u64>(to->DataStart()) + to->LogicalDataSize())
    return ZK_BAD_REGION;
  // One entry must still be free, even for a move within the same partition: a table with
  // NW_TABLE_ENTRIES segments is refused.
  if (CountSegments(to->pi) > NW_TABLE_ENTRIES - 1) return ZK_TOO_MANY_SEGMENTS;
  // Keeps the subtraction of the data start below from wrapping. The test of the region's start
  // does the same for the target.
  if (a->GetStart() < DataStart()) return ZK_BAD_REGION;
  REDIRECTED_COPY_LIST list;
  if ((rc = list.SetupBuffers(kBufferBlock, kBufferReserve, a->GetSectorsPerBlock() * 512)) != ZK_OK) return rc;
  u32 count = 0;
  // The range counts from the data start. The area is handed to the list only when blocks in the
  // range are redirected, so that their contents come from the spare blocks and not from their
  // home places.
  if (hasArea && area->CountRedirectedInRange(&count, a->GetStart() - DataStart(), a->GetLength()) == ZK_OK &&
      count && (rc = list.SetSourceArea(area)) != ZK_OK)
    return rc;
  count = 0;
  if (to->hasArea &&
      to->area->CountRedirectedInRange(&count, static_cast<u32>(start) - to->DataStart(), a->GetLength()) == ZK_OK &&
      count && (rc = list.SetTargetArea(to->area)) != ZK_OK)
    return rc;
  return CopyAreaBlocks(a, g, &list, test);
}

// Copies the sectors that the area marks as used, in batches that are read whole and then written
// whole. Source and target may overlap within one partition; the direction of the walk protects
// sectors that are still to be read.
ZKSTATUS NETWARE_FILESYSTEM::CopyAreaBlocks(NETWARE_AREA* a, FREE_REGION* g, REDIRECTED_COPY_LIST* list, u32 test) {
  if (!a || !g || !list) return ZK_BAD_PARAMETER;
  const u32 len = a->GetLength();
  const u32 spb = a->GetSectorsPerBlock() ? a->GetSectorsPerBlock() : 1;
  if (len == 0) return ZK_OK;
  Bitmap used;
  ZKSTATUS rc = used.Create(len, false);
  if (rc == ZK_OK) rc = a->MarkUsed(&used, 3);
  if (rc != ZK_OK) return rc;
  // Each used sector counts twice, once for its read and once for its write. The sectors of a
  // surface test are added below.
  u64 work = 2ull * used.GetTotalSetCount();
  TARGET_FS target(this, g->GetOwner());
  if (target.rc != ZK_OK) return target.rc;
  NETWARE_FILESYSTEM* to = target.fs;
  if (CountSegments(to->pi) > NW_TABLE_ENTRIES - 1) return ZK_TOO_MANY_SEGMENTS;
  NW_HANDLE from(pi);
  if (from.rc != ZK_OK) return from.rc;
  std::optional<NW_HANDLE> other;
  if (to != this) {
    other.emplace(to->pi);
    if (other->rc != ZK_OK) return other->rc;
  }
  const u32 into = to != this ? other->h : from.h;
  const u64 as = a->GetStart(), gs = g->GetStart();
  const bool same = to == this;
  // The target starts inside the source, above its start. With 100 sectors at 1000 going to 1040,
  // an upward copy in several batches could overwrite sector 1040 before it was read, so the walk
  // goes from the top down.
  const bool backwards = same && as < gs && gs < as + len;
  Progress progress;
  if (test) {
    u64 first = gs, n = g->GetLength();
    // Sectors the source already covers are left out of the test. For 100 sectors going from 1000
    // to 1040, the 40 sectors from 1100 are tested; going to 960, the 40 from 960. Without an
    // overlap the whole region is tested.
    if (backwards) {
      first = as + len;
      n = gs - as;
    } else if (same && gs < as && gs + len > as) {
      n = as - gs;
    }
    work += n;
    BAD_SECT_LIST bad;
    rc = bad.TestSects(into, static_cast<u32>(first), static_cast<u32>(n), MSG_CHECKING_BAD_SECTORS, 1);
    if (rc == ZK_OK && bad.GetCount()) rc = ZK_TOO_MANY_BAD;
    if (rc != ZK_OK) return rc;
    if ((rc = progress.SetPosition(n, work)) != ZK_OK) return rc;
  }
  list->sort = backwards ? 0 : 1;
  // What remains after taking off the reads and writes is the tested part, which is already done.
  // With 40 sectors tested and 300 used, work is 640 and done starts at 40.
  u64 done = work - 2ull * used.GetTotalSetCount();
  bool written = false;
  // Sends the queued extents and makes their nodes available again. Cancelling is shut off after
  // the first successful read and before the first write, so a read that fails in the first batch
  // leaves the target untouched. An empty queue is no error, which lets the last call run
  // unconditionally.
  auto batch = [&]() -> ZKSTATUS {
    u64 sectors = 0;
    for (EXTENT_NODE* n = list->active; n; n = n->next) sectors += n->count;
    if (!sectors) return ZK_OK;
    ZKSTATUS r = list->ReadAll(from.h);
    if (r != ZK_OK) return r;
    if (!written) {
      NoCancelFromHere();
      written = true;
    }
    if ((r = list->WriteAll(into)) != ZK_OK) return r;
    list->Recycle();
    done += 2 * sectors;
    r = progress.SetPosition(done, work ? work : 1);
    return r == ZK_CANCELED && written ? ZK_OK : r;
  };
  if (!backwards) {
    u64 queued = 0;
    // The offset is not advanced when a batch is flushed, so the same sectors are queued on the
    // next pass. If no node is ready and nothing is queued, a flush could free nothing, and the
    // loop would not end without ZK_NO_MEMORY.
    for (u32 o = used.GetNextSet(0); o < len;) {
      EXTENT_NODE* n = queued < kBatchSectors ? list->TakeReady() : nullptr;
      if (!n) {
        queued = 0;
        if (!list->active) return ZK_NO_MEMORY;
        if ((rc = batch()) != ZK_OK) return rc;
        continue;
      }
      n->source = static_cast<u32>(as + o);
      n->target = static_cast<u32>(gs + o);
      // The last piece is cut at the area's end: with 1003 sectors, 8 per block and an offset of
      // 1000, it has 3 sectors.
      n->count = len - o < spb ? len - o : spb;
      queued += n->count;
      list->Activate(n);
      o = o + spb < len ? used.GetNextSet(o + spb) : len;
    }
  } else {
    // From the end down: nothing is written before every sector above it was read.
    u64 queued = 0;
    for (u32 limit = len; limit;) {
      const u32 last = used.GetPrevSet(limit);
      if (last >= len) break;
      EXTENT_NODE* n = queued < kBatchSectors ? list->TakeReady() : nullptr;
      if (!n) {
        queued = 0;
        if (!list->active) return ZK_NO_MEMORY;
        if ((rc = batch()) != ZK_OK) return rc;
        continue;
      }
      // The piece ends at the last used sector found and reaches down one block. With 8 sectors
      // per block, a last sector of 99 gives 92 to 99 and a new limit of 92; a last sector of 5
      // gives 0 to 5 and ends the loop.
      const u32 first = last + 1 >= spb ? last + 1 - spb : 0;
      n->source = static_cast<u32>(as + first);
      n->target = static_cast<u32>(gs + first);
      n->count = last + 1 - first;
      queued += n->count;
      list->Activate(n);
      limit = first;
    }
  }
  if ((rc = batch()) != ZK_OK) return rc;
  rc = progress.Done();
  return rc == ZK_CANCELED && written ? ZK_OK : rc;
}

// The order is data, segment lists, tables. Until a table is written, the disk still names the old
// place. The same segment object is carried over to the target, so pointers to it stay usable
// after a successful move.
ZKSTATUS NETWARE_FILESYSTEM::MoveSegment(VOLUME_SEGMENT* s, FREE_REGION* g, u32 test) {
  if (!s || !g) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = CopyAreaData(s, g, test);
  if (rc != ZK_OK) return rc;
  TARGET_FS target(this, g->GetOwner());
  if (target.rc != ZK_OK) return target.rc;
  NETWARE_FILESYSTEM* to = target.fs;
  FREE_REGION home;
  home.SetOwner(pi);
  home.SetStart(s->GetStart());
  // Saved because CutToWholeBlocks may shorten the segment after the move, and goHome has to
  // restore its full length.
  const u32 length = s->GetLength();
  auto goHome = [&]() {
    (void)s->MoveToPartition(to->pi, pi, &home);  // undo on a failure: the first status stands
    s->SetLength(length);
    RenumberSlots();
    to->RenumberSlots();
  };
  if ((rc = s->MoveToPartition(pi, to->pi, g)) != ZK_OK) {
    goHome();
    return rc;
  }
  CutToWholeBlocks(s);
  RenumberSlots();
  if (to != this) {
    to->RenumberSlots();
    // The target first: until its table names the segment, this one still does.
    if ((rc = to->WriteVolumeTables(0)) != ZK_OK) {
      goHome();
      (void)to->WriteVolumeTables(0);  // undo on a failure: the first status stands
      return rc;
    }
  }
  // Within one partition this is the only table write; between two it takes the segment out of the
  // source's table last.
  return WriteVolumeTables(0);
}

// Unlike a move, the source segment keeps its place and length. If the target's table cannot be
// written, the copy is taken out of the list and freed before the table is written again.
ZKSTATUS NETWARE_FILESYSTEM::CopySegment(VOLUME_SEGMENT* s, FREE_REGION* g, u32 test) {
  if (!s || !g) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = CopyAreaData(s, g, test);
  if (rc != ZK_OK) return rc;
  TARGET_FS target(this, g->GetOwner());
  if (target.rc != ZK_OK) return target.rc;
  NETWARE_FILESYSTEM* to = target.fs;
  VOLUME_SEGMENT* copy = nullptr;
  if ((rc = s->CopyToPartition(to, g, &copy)) != ZK_OK) return rc;
  CutToWholeBlocks(copy);
  to->RenumberSlots();
  if ((rc = to->WriteVolumeTables(0)) != ZK_OK) {
    Unlink(copy);
    delete copy;
    to->RenumberSlots();
    (void)to->WriteVolumeTables(0);  // undo on a failure: the first status stands
    return rc;
  }
  if (to == this) return ZK_OK;
  RenumberSlots();
  return WriteVolumeTables(0);
}

namespace {

// Shared by move and copy. The region's own partition is served first; then a move from a mirror
// primary drops the segment from that group's members; last, the members of the region's group
// receive their copy. Each stage runs only if those before it succeeded.
ZKSTATUS ToRegion(NETWARE_FILESYSTEM* fs, u32 slot, FREE_REGION* g, u32 test, bool move) {
  if (!g) return ZK_BAD_PARAMETER;
  VOLUME_SEGMENT* s = FindSegmentBySlot(fs->pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  if (!g->GetOwner()) g->SetOwner(fs->pi);
  PART_INFO* gp = g->GetOwner();
  char name[32];
  s->GetNameWithNumber(name);
  const bool mirrored = IsPrimary(gp);
  Progress outer;
  std::optional<Progress> inner;
  const char* text = FormatMessageById(nullptr, move ? MSG_MOVING_SEGMENT : MSG_COPYING_SEGMENT, name);
  if (mirrored) {
    outer.SetRange(1, 50);
    inner.emplace();
    inner->SetText(text);
  } else {
    outer.SetText(text);
  }
  ZKSTATUS rc = move ? fs->MoveSegment(s, g, test) : fs->CopySegment(s, g, test);
  // The old copies go before new ones are made. In a move within one mirror group they would
  // otherwise still be in the members' lists when FillNeighbours looks for what surrounds the
  // region.
  if (rc == ZK_OK && move && IsPrimary(fs->pi)) {
    // The members' own copies of the segment go; the members get the new one below.
    rc = ForEachMirrorMember(fs->pi, [&](PART_INFO* member) {
      NETWARE_FILESYSTEM* mfs = nullptr;
      ZKSTATUS r = OpenNetWareFs(member, &mfs);
      if (r != ZK_OK) return r;
      // The slot is the number from before the move. The primary's slots may have been renumbered
      // by now, while the member's list still has the old order.
      if (VOLUME_SEGMENT* m = SegmentAt(member, slot)) {
        if (m->volume) {
          char vname[16], key[16];
          m->GetName(vname);
          NetWareDiskKey(member, key);
          NetWareRemoveVolume(vname, key, 1);
        }
        Unlink(m);
        delete m;
        mfs->RenumberSlots();
        r = mfs->WriteVolumeTables(0);
      }
      CloseNetWareFs(&mfs);
      return r;
    });
  }
  if (rc == ZK_OK && mirrored) {
    (void)inner->Done();  // past the first write a cancel is not taken
    inner.reset();
    inner.emplace();
    outer.SetRange(51, 100);
    inner->SetText(FormatMessageById(nullptr, MSG_MOVING_MIRROR_SEGMENT, name));
    // The segment now lies on G's partition: its data goes from there.
    TARGET_FS home(fs, gp);
    rc = home.rc;
    if (rc == ZK_OK)
      rc = ForEachMirrorMember(gp, [&](PART_INFO* member) {
        NETWARE_FILESYSTEM* mfs = nullptr;
        ZKSTATUS r = OpenNetWareFs(member, &mfs);
        if (r != ZK_OK) return r;
        FREE_REGION region;
        region.SetOwner(member);
        region.SetStart(g->GetStart());
        // The region has the same sectors on the member, but its neighbours must come from the
        // member's own list, because CopyAreaData checks against them.
        region.SetLength(g->GetLength());
        FillNeighbours(mfs, &region);
        r = home.fs->CopyAreaData(s, &region, test);
        VOLUME_SEGMENT* copy = nullptr;
        if (r == ZK_OK) r = s->CopyToPartition(mfs, &region, &copy);
        if (r == ZK_OK) {
          mfs->RenumberSlots();
          r = mfs->WriteVolumeTables(0);
        }
        CloseNetWareFs(&mfs);
        return r;
      });
  }
  if (inner) {
    const ZKSTATUS done = inner->Done();
    if (done > rc && rc == ZK_OK && done != ZK_CANCELED) rc = done;
    inner.reset();
  }
  const ZKSTATUS done = outer.Done();
  // Past the first write a cancel is not taken.
  if (done > rc && done != ZK_CANCELED) rc = done;
  return rc;
}

}  // namespace

ZKSTATUS NETWARE_FILESYSTEM::MoveSegmentToRegion(u32 slot, FREE_REGION* g, u32 test) {
  return ToRegion(this, slot, g, test, true);
}

ZKSTATUS NETWARE_FILESYSTEM::CopySegmentToRegion(u32 slot, FREE_REGION* g, u32 test) {
  return ToRegion(this, slot, g, test, false);
}

// Chooses between a copy to a separate region and a resize in place, and overwrites the mode in
// the caller's record. Ranges that merely touch go in place: for a segment from 1000 to 1500, a
// new start of 1500 is in place and 1501 is a region move.
ZKSTATUS NETWARE_FILESYSTEM::ResizeOrMoveSegment(u32 slot, SEGMENT_RESIZE_RECORD* r, u32 test) {
  if (!r) return ZK_BAD_PARAMETER;
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  r->mode = NW_RESIZE_RELOCATE;
  // The record's starts count from the data start, the region's are partition sectors.
  const u64 newStart = r->newStart, newEnd = newStart + r->newLength;
  const u64 start = s->StartSector(), end = start + s->GetLength();
  if (newEnd < start || end < newStart) {
    FREE_REGION region;
    region.SetOwner(pi);
    region.SetStart(DataStart() + r->newStart);
    region.SetLength(r->newLength);
    FillNeighbours(this, &region);
    // The segment is about to leave its place, so the region's neighbours are the segments that
    // stay.
    if (region.before == s) region.before = s->prevInPartition;
    if (region.after == s) region.after = s->nextInPartition;
    return MoveSegmentToRegion(slot, &region, test);
  }
  return ResizeInPlace(this, s, r, test);
}

// Merges the whole run of segments that follow each other both in the partition and in the volume.
// The count is taken first; each round then uses the same slot, because the first segment remains
// and absorbs its next neighbour.
ZKSTATUS NETWARE_FILESYSTEM::MergeSegments(u32 slot, u32 test) {
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = NetWareOpenVolume(&v, s, PartitionId(), 0);
  if (rc != ZK_OK) return rc;
  u32 count = 0;
  for (VOLUME_SEGMENT* p = s; p->nextInPartition && p->nextInPartition == p->nextInVolume; p = p->nextInPartition)
    ++count;
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  if (!count) return ZK_NOT_ADJACENT;
  Progress progress;
  progress.SetTextById(MSG_MERGING_SEGMENTS);
  for (u32 j = 1; j <= count && rc == ZK_OK; ++j) {
    // The range ends at this round's share of the whole: three merges end at 33, 66 and 100.
    progress.SetNextRange(100 * j / count);
    rc = MergeWithNext(slot, test);
  }
  const ZKSTATUS done = progress.Done();
  if (rc == ZK_OK && done != ZK_CANCELED) rc = done;
  return rc;
}

// Closes the gap between the two segments, adds the second's length to the first and then refits
// the tables and the FAT. A primary has its first member repeat this afterwards.
ZKSTATUS NETWARE_FILESYSTEM::MergeWithNext(u32 slot, u32 test) {
  VOLUME_SEGMENT* s = FindSegmentBySlot(pi->NetWareVolumes, slot);
  if (!s) return ZK_SEGMENT_NOT_FOUND;
  const bool secondary = IsSecondary(pi), primary = IsPrimary(pi);
  NETWARE_VOLUME* v = nullptr;
  ZKSTATUS rc = ZK_OK;
  if (!secondary && (rc = NetWareOpenVolume(&v, s, PartitionId(), 0)) != ZK_OK) return rc;
  auto finish = [&](ZKSTATUS r) {
    if (v) (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
    return r;
  };
  VOLUME_SEGMENT* n = s->nextInPartition;
  char sname[16], nname[16];
  s->GetName(sname);
  if (n) n->GetName(nname);
  // A secondary has no volume open at this point, so the name and consecutive segment numbers
  // stand in for the volume links.
  const bool adjacent =
      n && (secondary ? std::strcmp(sname, nname) == 0 && n->SegmentNumber() == s->SegmentNumber() + 1
                      : n == s->nextInVolume && n->volume == v);
  if (!adjacent) return finish(ZK_NOT_ADJACENT);
  // Blocks must run on without a break across the join, so leftover sectors after the last whole
  // block are dropped before the end is taken.
  CutToWholeBlocks(s);
  Progress progress;
  if (primary) progress.SetRange(1, 50);
  const u32 e = s->StartSector() + s->GetLength();
  if (n->StartSector() != e) {
    const u32 gap = n->StartSector() - e;
    // Sliding down works by whole blocks. With 8 sectors per block, a gap of 24 can be closed that
    // way; a gap of 20, or one longer than the segment itself, takes the move to a region directly
    // behind the first segment.
    if (gap % n->GetSectorsPerBlock() || gap > n->GetLength()) {
      FREE_REGION region;
      region.SetOwner(pi);
      region.SetStart(DataStart() + e);
      region.SetLength(n->GetLength());
      region.before = s;
      region.after = n->nextInPartition;
      rc = MoveSegmentToRegion(n->slot, &region, test);
    } else {
      rc = CloseGap(this, n, DataStart() + e, secondary, test);
    }
    if (rc != ZK_OK) return finish(rc);
    // The lengths may be added only if the second segment now begins exactly at the end of the
    // first; otherwise the joined segment would cover sectors that belong to neither.
    if (n->StartSector() != e) return finish(ZK_GAP_NOT_CLOSED);
  }
  s->SetLength(s->GetLength() + n->GetLength());
  if (s->entry[21]) --s->entry[21];
  Unlink(n);
  delete n;
  if (secondary) {
    // The later segments of the same name are corrected by hand, before the volume is opened from
    // these entries. Each takes over the first segment's byte 21, and its byte 22 drops by one
    // unless it is already 0.
    for (VOLUME_SEGMENT* t = s->nextInPartition; t; t = t->nextInPartition) {
      char tname[16];
      t->GetName(tname);
      if (std::strcmp(tname, sname) != 0) continue;
      t->entry[21] = s->entry[21];
      if (t->entry[22]) --t->entry[22];
    }
    if ((rc = NetWareOpenVolume(&v, s, PartitionId(), 0)) != ZK_OK) return finish(rc);
  }
  RenumberSlots();
  rc = WriteVolumeTables(0);
  if (rc == ZK_OK) {
    if (v->segmentsDeclared) --v->segmentsDeclared;
    rc = v->SetSegmentFields();
  }
  // The volume's segment entries and the FAT follow the partition's table, and the first failure
  // stops the rest.
  if (rc == ZK_OK) rc = v->WriteSegmentEntries(0);
  if (rc == ZK_OK) rc = v->FitFatToSegments(s->SegmentNumber(), nullptr, nullptr);
  if (rc != ZK_OK || !primary) return finish(rc);
  // The first member repeats the merge on its own copy.
  PART_INFO* member = nullptr;
  u32 position = 1;
  if (GetNextMirrorPartition(pi, &member, &position) != ZK_OK || !member || member == pi) return finish(ZK_OK);
  NETWARE_FILESYSTEM* mfs = nullptr;
  if ((rc = OpenNetWareFs(member, &mfs)) != ZK_OK) return finish(rc);
  char key[16];
  NetWareDiskKey(pi, key);
  (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
  // The primary's volume is released and removed under the primary's disk key before the member's
  // merge opens a volume for its own segments.
  NetWareRemoveVolume(sname, key, 1);
  (void)progress.SetPercent(50);  // past the first write a cancel is not taken
  progress.SetRange(51, 100);
  rc = mfs->MergeWithNext(slot, test);
  CloseNetWareFs(&mfs);
  const ZKSTATUS done = progress.Done();
  if (rc == ZK_OK && done != ZK_CANCELED) rc = done;
  return finish(rc);
}
