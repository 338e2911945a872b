#include "fs/netware/NetWareLimits.h"

#include <algorithm>
#include <new>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/ResizeLimitsEntry.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareServices.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "partops/PartOpsServices.h"

namespace {

u32 Clamp32(s64 v) { return v < 0 ? 0 : (v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(v)); }

bool IsMirrored(const PART_INFO* pi) { return pi && (pi->MemberFlags & (PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2)); }

// Every other record of the partition's mirror group, at most 16.
template <class F>
ZKSTATUS ForEachMirrorMember(PART_INFO* pi, F step) {
  u32 position = 0;
  for (u32 k = 0; k < NW_MIRROR_MEMBERS; ++k) {
    PART_INFO* member = nullptr;
    const ZKSTATUS rc = GetNextMirrorPartition(pi, &member, &position);
    if (rc != ZK_OK) return rc;
    if (position == 0) break;
    if (!member || member == pi) continue;
    const ZKSTATUS stepRc = step(member);
    if (stepRc != ZK_OK) return stepRc;
  }
  return ZK_OK;
}

}  // namespace

NETWARE_LIMITS::~NETWARE_LIMITS() { DeleteRecords(); }

void NETWARE_LIMITS::SetSegmentRecord(u32 slot, SEGMENT_RESIZE_RECORD* record) {
  if (slot >= NW_TABLE_ENTRIES) {
    delete record;
    return;
  }
  if (records[slot] != record) delete records[slot];
  records[slot] = record;
}

void NETWARE_LIMITS::DeleteRecords() {
  for (SEGMENT_RESIZE_RECORD*& r : records) {
    delete r;
    r = nullptr;
  }
}

u32 NETWARE_LIMITS::KeepEnd() {
  mode = LIMITS_KEEP_END;
  maximum = Clamp32(static_cast<s64>(size) + start - lowestStart);
  return maximum;
}

void NETWARE_LIMITS::SetBounds(u32 roomBefore, u32 roomAfter) {
  PARTITION_LIMITS::SetBounds(roomBefore, roomAfter);
  if (!partition) return;
  if (IsMirrored(partition)) {
    // Every member moves its start with the primary: the smallest room before wins.
    u8 info[96];
    if (ReadMirrorInfo(partition, info) == ZK_OK) {
      for (u32 k = 0; k < NW_MIRROR_MEMBERS; ++k) {
        const u32 id = NwGet32(info + 32 + 4 * k);
        if (id == 0) continue;
        PART_INFO* member = nullptr;
        u32 disk = 0, part = 0;
        if (FindPartInfoById(&member, id, &disk, &part) != ZK_OK || !member || member == partition) continue;
        MOVE_INFO move{};
        if (enGetMoveInfo(member, &move) == ZK_OK) roomBefore = std::min(roomBefore, move.RoomBefore);
      }
    }
  }
  const s64 low = static_cast<s64>(newStart) - roomBefore;
  lowestStart = Clamp32(low);
  if (partition->SectsPerCyl && low > 0)
    lowestStart = std::min(newStart, RoundEndToCylinder(partition->ToNextCyl, partition->SectsPerCyl,
                                                         lowestStart, ROUND_UP));
  if (mode == LIMITS_KEEP_END) KeepEnd();
}

void NETWARE_LIMITS::SetSize(u32 requested, u32 round) {
  bool fromMember = false;
  sizeStatus = TrySetSize(requested, round, &fromMember);
  if (sizeStatus == ZK_OK) return;
  PARTITION_LIMITS::SetSize(size, round);
  newAreaSize = currentAreaSize;
  newDataSize = currentDataSize;
  DeleteRecords();
}

ZKSTATUS NETWARE_LIMITS::TrySetSize(u32 requested, u32 round, bool* fromMember) {
  if (!partition) return ZK_BAD_LIMITS;
  DeleteRecords();
  PARTITION_LIMITS::SetSize(requested, round);
  s64 a = currentAreaSize & ~7u;
  if (newSize < size) a = static_cast<s64>(DefaultRedirectionBlocks(newSize / 8)) * 8;
  if (currentAreaSize) {
    // Every spare block in use, and one more, stays.
    REDIRECTION_AREA area(partition, 0u);
    ZKSTATUS rc = area.Load();
    u32 count = 0;
    if (rc == ZK_OK) rc = area.CountUsedAndBad(&count);
    if (rc != ZK_OK) return rc;
    a = std::max<s64>(a, (static_cast<s64>(count) + 1) * 8);
  }
  a = std::min<s64>(a, currentAreaSize & ~7u);
  VOLUME_SEGMENT* first = partition->NetWareVolumes;
  VOLUME_SEGMENT* last = first;
  while (last && last->nextInPartition) last = last->nextInPartition;
  if (mode == LIMITS_KEEP_START && first) {
    // The data start moves by whole blocks of the first segment only.
    const s64 spb = first->GetSectorsPerBlock();
    const s64 d = a > currentAreaSize ? a - currentAreaSize : currentAreaSize - a;
    s64 r = d % spb;
    if (r & ~7ll) {
      a += r & ~7ll;
      r = (static_cast<s64>(currentAreaSize) - a) % spb;
      a += r;
    }
  }
  s64 low = 0;
  // Keeping the end, the area takes the remainder that puts the data area's end
  // on the partition's end less the tail's odd sectors. An area there already
  // keeps its own odd sectors (it is resized in blocks of 8): the data area
  // then ends short of that by the difference.
  const s64 whole = a;
  auto fitArea = [&]() {
    a = whole;
    const s64 r = (static_cast<s64>(newSize) - low) % 8;
    if (currentAreaSize) {
      a += currentAreaSize % 8;
      return;
    }
    if (r) a = RedirectionAreaReserve() + 8;
    a += r;
  };
  if (mode == LIMITS_KEEP_END && first) {
    low = tail % 8;
    fitArea();
  }
  s64 used = a ? a : 32;
  s64 kept = mode == LIMITS_KEEP_END ? low : 0;
  if (mode == LIMITS_KEEP_END && newSize > size) kept = tail;
  if (static_cast<s64>(newSize) < kept + used + NW_SYSTEM_SECTORS) return ZK_BAD_LIMITS;
  s64 blocks = (static_cast<s64>(newSize) - kept - used) / 8;

  if (partition->MemberFlags & PIM_NW_MIRROR_2) {
    const u32 askedSize = newSize;
    const ZKSTATUS rc = ForEachMirrorMember(partition, [&](PART_INFO* member) {
      PARTITION_LIMITS* base = nullptr;
      ZKSTATUS mrc = enGetResizeLimits(member, &base, 0);
      NETWARE_LIMITS* ml = dynamic_cast<NETWARE_LIMITS*>(base);
      if (mrc == ZK_OK && !ml) mrc = ZK_BAD_LIMITS;
      if (mrc == ZK_OK) {
        if (mode == LIMITS_KEEP_END)
          ml->KeepEnd();
        else
          ml->KeepStart();
        ml->SetSize(askedSize, round);
        if (ml->LastStatus() != ZK_OK) {
          mrc = ml->LastStatus();
        } else if (ml->newDataSize / 8 < blocks && mode == LIMITS_KEEP_END) {
          mrc = ZK_BAD_LIMITS;
        } else {
          blocks = std::min<s64>(blocks, ml->newDataSize / 8);
          // The member's plan, for this partition's segments in the same slots.
          for (u32 k = 0; k < NW_TABLE_ENTRIES && mrc == ZK_OK; ++k) {
            SEGMENT_RESIZE_RECORD* theirs = ml->GetSegmentRecord(k);
            if (!theirs) continue;
            VOLUME_SEGMENT* mine = FindSegmentBySlot(partition->NetWareVolumes, k);
            SEGMENT_RESIZE_RECORD* copy = mine ? new (std::nothrow) SEGMENT_RESIZE_RECORD(mine, *theirs) : nullptr;
            if (!copy) mrc = mine ? ZK_NO_MEMORY : ZK_SEGMENT_NOT_FOUND;
            SetSegmentRecord(k, copy);
            *fromMember = true;
          }
        }
      }
      delete base;
      return mrc;
    });
    if (rc != ZK_OK) return rc;
  }
  newAreaSize = static_cast<u32>(a);
  newDataSize = static_cast<u32>(blocks * 8);

  if (blocks < currentDataSize / 8 && !*fromMember) {
    NETWARE_FILESYSTEM* fs = nullptr;
    ZKSTATUS rc = OpenNetWareFs(partition, &fs);
    if (rc == ZK_OK) rc = fs->PlanSegmentResize(this, 0);
    if (rc == ZK_OK && newDataSize / 8 > blocks) {
      // The segments need more room than asked: the partition grows by it.
      u64 grown = static_cast<u64>(requested) + 8 * (newDataSize / 8 - blocks);
      if (partition->SectsPerCyl)
        grown = RoundToCylinder(partition->ToNextCyl, partition->SectsPerCyl, Clamp32(grown), ROUND_UP);
      if (grown > maximum) {
        rc = ZK_NO_ROOM;
      } else if (grown >= size) {
        // Grown back to the size it has: nothing changes, and no plan is left
        // for segments that need not move.
        PARTITION_LIMITS::SetSize(size, round);
        DeleteRecords();
        newAreaSize = currentAreaSize;
        newDataSize = currentDataSize;
      } else {
        // Sectors the data area ends short of the partition's end less the
        // tail's odd ones (an area kept with its own odd sectors).
        auto shortBy = [&]() { return (static_cast<s64>(newSize) - kept - used) % 8; };
        const s64 before = shortBy();
        PARTITION_LIMITS::SetSize(static_cast<u32>(grown), round);
        if (mode == LIMITS_KEEP_END) {
          // The grown size has another remainder: the area follows it.
          fitArea();
          used = a ? a : 32;
          newAreaSize = static_cast<u32>(a);
        }
        const s64 data = (static_cast<s64>(newSize) - used - kept) & ~7ll;
        newDataSize = Clamp32(data);
        // Ending shorter, the data area may no longer hold the plan's end: the
        // plan is made again for it.
        if (mode == LIMITS_KEEP_END && shortBy() > before && (rc = fs->PlanSegmentResize(this, 0)) == ZK_OK &&
            newDataSize > data)
          rc = ZK_NO_ROOM;
      }
    }
    CloseNetWareFs(&fs);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

ZKSTATUS NETWARE_LIMITS::Validate(ERROR_LIST*) {
  if (!partition) return ZK_BAD_LIMITS;
  if (static_cast<u64>(newDataSize) + newAreaSize > newSize) return ZK_BAD_LIMITS;
  const DISK_INFO* di = partition->Disk;
  if (di && di->Cylinders && di->Heads && di->SectorsPerTrack) {
    const u64 diskEnd = static_cast<u64>(di->Cylinders) * di->Heads * di->SectorsPerTrack;
    if (static_cast<u64>(newStart) + newSize > diskEnd) return ZK_BAD_LIMITS;
  }
  // The area's resize moves the starts of the segments without a plan as well.
  const s64 base = StartShift();
  for (u32 k = 0; k < NW_TABLE_ENTRIES; ++k) {
    SEGMENT_RESIZE_RECORD* r = records[k];
    if (!r) continue;
    VOLUME_SEGMENT* s = r->segment;
    if (!s) return ZK_BAD_SEGMENT_LIMITS;
    // The neighbours in the partition, at their planned places when they have a plan.
    u64 previousEnd = NW_SYSTEM_SECTORS;
    if (VOLUME_SEGMENT* p = s->prevInPartition) {
      SEGMENT_RESIZE_RECORD* pr = GetSegmentRecord(p->slot);
      previousEnd = pr ? static_cast<u64>(pr->newStart) + pr->newLength
                       : static_cast<u64>(static_cast<s64>(p->StartSector()) + base) + p->GetLength();
    }
    u64 nextStart = mode == LIMITS_KEEP_END ? static_cast<u64>(tail) + currentDataSize : newDataSize;
    if (VOLUME_SEGMENT* n = s->nextInPartition) {
      SEGMENT_RESIZE_RECORD* nr = GetSegmentRecord(n->slot);
      nextStart = nr ? nr->newStart : static_cast<u64>(static_cast<s64>(n->StartSector()) + base);
    }
    const u64 end = static_cast<u64>(r->newStart) + r->newLength;
    if (r->newStart < previousEnd || r->newStart >= nextStart || end > nextStart || r->newLength >= nextStart ||
        r->newLength == 0)
      return ZK_BAD_SEGMENT_LIMITS;
  }
  return ZK_OK;
}
