// The NetWare partition after its sectors were copied or moved: bad sectors, the
// segments lent to a temporary record while the mover reads them, the copy's
// fix-up (a place taken, a new identity, a mirror group joined), the area header
// and identifier writes, and hiding a whole mirror group.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/BadSect.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareArea.h"
#include "fs/netware/NetWareFs.h"
#include "fs/netware/NetWareRegistry.h"
#include "fs/netware/NetWareVolume.h"
#include "fs/netware/RedirectionArea.h"
#include "fs/netware/VolumeSegment.h"
#include "partops/Hide.h"

namespace {

// Thirty entries of 16 bytes from offset 28 end at byte 508, so clearing up to this bound stays
// inside a 512-byte header sector.
constexpr u32 kMaxTableBlocks = 30;
constexpr u32 kMovedEvent = 11;

// A null record, or one without a disk, counts as local.
bool Remote(const PART_INFO* pi) { return pi && pi->Disk && (pi->Disk->Flags & DI_REMOTE); }

// The base keeps no bad sectors; the list is made partition-relative for the caller.
ZKSTATUS GiveBadToBase(NETWARE_FILESYSTEM* fs, BAD_SECT_LIST* list) {
  ZKSTATUS rc = fs->FILESYSTEM_BASE::ClearBadSectors();
  if (rc != ZK_OK || !list || !list->GetCount()) return rc;
  // The caller's own array is rewritten in place: with StartSect 63, sector 1063 becomes 1000.
  // Handing the same list in twice would subtract the start twice.
  u32* sectors = const_cast<u32*>(list->GetSectors());
  for (u32 i = 0; i < list->GetCount(); ++i) sectors[i] -= fs->pi->StartSect;
  return fs->FILESYSTEM_BASE::AddBadSectors(list);
}

}  // namespace

// Any earlier lending is undone first, so a repeated call starts from segments owned by their real
// partition. The bitmap is built only for an empty bad list.
ZKSTATUS NETWARE_FILESYSTEM::GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                                       PART_INFO* source) {
  if (map) *map = nullptr;
  EndLending();
  if ((pi->Flags & PI_PRIVATE) && source && source != pi && (source->Flags & PI_MOVING)) {
    // The temporary record still sees the old place: the segments read through it.
    for (VOLUME_SEGMENT* s = source->NetWareVolumes; s; s = s->nextInPartition)
      if (s->GetOwner() != source) {
        // Checked for the whole list before any owner changes, so a refusal leaves the segments as
        // they were.
        DbgPrintf("Unexpected Pi structure for volume segment.");
        return ZK_LENT_OWNER;
      }
    // A private record with a list of its own keeps it. EndLending compares the two pointers to
    // tell a borrowed list from an own one.
    if (!pi->NetWareVolumes) pi->NetWareVolumes = source->NetWareVolumes;
    SetSegmentsOwner(source->NetWareVolumes, pi);
    lender = source;
    borrower = pi;
    segmentsLent = 1;
  } else {
    segmentsLent = 0;
  }
  if (list && list->GetCount()) return ZK_TOO_MANY_BAD;
  return GenerateBitmap(map, 3);
}

// The returned status is that of the bad-sector list alone. The lent segments are bound again even
// when the base refused the list.
ZKSTATUS NETWARE_FILESYSTEM::SetBadSectors(BAD_SECT_LIST* list) {
  const ZKSTATUS rc = GiveBadToBase(this, list);
  if (segmentsLent && lender) {
    // pi may be another record by now than when the segments were lent, so they are pointed at the
    // current one.
    SetSegmentsOwner(lender->NetWareVolumes, pi);
    // Bound to the lender again: the lending is over.
    if (pi == lender) EndLending();
  }
  return rc;
}

// Does nothing when no lender is noted, so it can be called at any time. Otherwise the segments go
// back to the lender and the three lending fields are reset together.
void NETWARE_FILESYSTEM::EndLending() {
  if (!lender) return;
  SetSegmentsOwner(lender->NetWareVolumes, lender);
  // The temporary record never frees the list it was shown.
  if (borrower && borrower != lender && borrower->NetWareVolumes == lender->NetWareVolumes)
    borrower->NetWareVolumes = nullptr;
  lender = nullptr;
  borrower = nullptr;
  segmentsLent = 0;
}

// Changes memory only; NewIdentity writes the sectors afterwards. The id lives in sector 0 when
// there is a header, else in the area, where mirrorId and the header bytes must stay equal. With
// neither, nothing happens.
void NETWARE_FILESYSTEM::SetPartitionId(u32 id) {
  if (header) {
    NwPut32(sector0 + 24, id);
  } else if (area) {
    area->mirrorId = id;
    NwPut32(area->header + 8, id);
  }
}

ZKSTATUS WriteAreaHeader(NETWARE_FILESYSTEM* fs) {
  if (!fs) return ZK_BAD_PARAMETER;
  if (fs->header) {
    NW_HANDLE h(fs->pi);
    return h.rc != ZK_OK ? h.rc : zkLogWrite(h.h, 0, fs->sector0, 1);
  }
  if (!fs->area) return ZK_BAD_REDIRECT_AREA;
  u8* hx = fs->area->header;
  const u32 needed = TableBlocksNeeded(fs->area->GetLength(), hx[16]);
  // Entries past the needed ones are zeroed so that no stale table blocks reach the disk. With 3
  // needed, clearing starts at 28 + 16 * 3 = 76; with 30 or more nothing is cleared.
  for (u32 k = needed; k < kMaxTableBlocks; ++k) std::memset(hx + 28 + 16 * k, 0, 16);
  return WriteHotfixSectors(fs->pi, hx, 0);
}

// Sets the new id in memory first, then writes it: one header without an area, or the hotfix
// header and then the mirror sectors with one. A failure in between leaves the earlier writes on
// disk.
ZKSTATUS NETWARE_FILESYSTEM::NewIdentity() {
  const u32 id = NewNetWarePartitionId(0);
  SetPartitionId(id);
  pi->Serial = id;
  pi->NetWareDataOffset = DataStart();
  DbgPrintf("\n\n");
  if (!hasArea) return WriteAreaHeader(this);
  ZKSTATUS rc = WriteHotfixSectors(pi, area->header, area->GetStart());
  if (rc != ZK_OK) return rc;
  u8 m[512];
  u32 found = 0;
  if ((rc = ReadMirrorSector(pi, m, &found)) != ZK_OK) return rc;
  if (!found) return ZK_NO_MIRROR_INFO;
  NwPut32(m + 8, id);
  NwPut32(m + 28, id + 9);
  // The member table still lists the group of the source. It is emptied before the new id goes
  // into its first slot, which makes the partition the sole member of its own group.
  std::memset(m + 32, 0, 4 * NW_MIRROR_MEMBERS);
  NwPut32(m + 32, id);
  if ((rc = WriteMirrorSectors(pi, m)) != ZK_OK) return rc;
  (void)ClearMirrorInfo();  // always ZK_OK
  // The mirror bits fall only after the mirror sectors are written, so a failed write leaves the
  // record marked as before.
  pi->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
  return ZK_OK;
}

ZKSTATUS NETWARE_FILESYSTEM::RestoreRedirected() {
  if (!hasArea) return ZK_OK;
  u32 count = 0;
  ZKSTATUS rc = area->CountRedirected(&count);
  if (rc != ZK_OK || count == 0) return rc;
  return area->RestoreRedirectedBlocks(1, 0, 0, nullptr);
}

// With allMembers zero just this partition is hidden. Otherwise the first member goes first and
// the others follow; a failure stops the loop, and members hidden by then stay hidden.
ZKSTATUS NETWARE_FILESYSTEM::HideWithMirrors(u32 allMembers) {
  if (!allMembers) return enHide(pi, 0);
  PART_INFO* first = nullptr;
  ZKSTATUS rc = GetFirstMirrorPartition(pi, &first);
  if (rc != ZK_OK) return rc;
  if ((rc = enHide(first, 0)) != ZK_OK) return rc;
  // GetNextMirrorPartition advances the position and sets it to 0 after the last slot, which ends
  // the loop.
  for (u32 position = 1; position != 0;) {
    PART_INFO* member = nullptr;
    rc = GetNextMirrorPartition(first, &member, &position);
    // Past the last of the sixteen slots.
    if (rc != ZK_OK) return rc == ZK_MIRROR_NOT_FOUND && position == 0 ? ZK_OK : rc;
    // A listed member without a record is not on these disks.
    if (member && member != first && (rc = enHide(member, 0)) != ZK_OK) return rc;
  }
  return ZK_OK;
}

// A copy either takes the place of its source, inheriting identity and mirror bits, or becomes a
// partition of its own with registered names and a new id. Both ways then restore redirected
// blocks, join the group if asked, and record the change last.
ZKSTATUS NETWARE_FILESYSTEM::FixAfterCopy(BAD_SECT_LIST* bad, PART_INFO* source, u32 flags) {
  if (!source || source == pi) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = GiveBadToBase(this, bad);
  if (rc != ZK_OK) return rc;
  std::vector<std::string> registered;
  // Takes back just the names this call registered. When the copy takes the source's place the
  // list is empty and the code is simply passed on.
  auto undo = [&](ZKSTATUS code) {
    char key[16];
    NetWareDiskKey(pi, key);
    for (const std::string& n : registered) NetWareRemoveVolume(n.c_str(), key, 1);
    return code;
  };
  if (flags & NW_COPY_TAKES_PLACE) {
    pi->NetWareDataOffset = source->NetWareDataOffset;
    pi->Serial = source->Serial;
    // Only the two mirror bits move over; the other member flags of the copy are kept.
    pi->MemberFlags = (pi->MemberFlags & ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2)) |
                      (source->MemberFlags & (PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2));
    source->MemberFlags &= ~(PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2);
    SetSegmentsOwner(pi->NetWareVolumes, pi);
    // The source gives up its segments one by one from slot 0, until its list is empty.
    if (source->NetWareVolumes) {
      NETWARE_FILESYSTEM* from = nullptr;
      rc = OpenNetWareFs(source, &from);
      if (rc == ZK_OK) rc = from->Init();
      while (rc == ZK_OK && source->NetWareVolumes) {
        VOLUME_SEGMENT* before = source->NetWareVolumes;
        rc = from->DeleteSegment(0);
        // A delete that keeps the first segment would never end.
        if (rc == ZK_OK && source->NetWareVolumes == before) rc = ZK_SEGMENT_NOT_FOUND;
      }
      CloseNetWareFs(&from);
      if (rc != ZK_OK) return rc;
    }
    if ((Remote(pi) || Remote(source)) && pi->NetWareVolumes) {
      VOLUME_SEGMENT* s = pi->NetWareVolumes;
      // Name and key are copied out first, because removing the volume deletes the object that
      // holds ownerKey.
      char name[16], key[16];
      s->GetName(name);
      if (s->volume)
        std::memcpy(key, s->volume->ownerKey, 16);
      else
        NetWareDiskKey(pi, key);
      NetWareRemoveVolume(name, key, 1);
      // Opening builds a fresh volume from the copied segment; the release drops the reference
      // again and leaves the volume in the registry.
      NETWARE_VOLUME* v = nullptr;
      if ((rc = NetWareOpenVolume(&v, s, PartitionId(), 0)) != ZK_OK) return rc;
      (void)NetWareReleaseVolume(&v);  // releases a reference: nothing written
    }
  } else {
    if ((rc = Init()) != ZK_OK) return rc;
    char key[16];
    NetWareDiskKey(pi, key);
    for (VOLUME_SEGMENT* s = pi->NetWareVolumes; s; s = s->nextInPartition) {
      char name[16];
      s->GetName(name);
      // A name already known is not noted in registered, so undo cannot remove an entry that was
      // there before.
      if (NetWareFindVolume(name, key, 0)) continue;
      if ((rc = NetWareRegisterName(name, key)) != ZK_OK) return undo(rc);
      registered.emplace_back(name);
    }
    if ((rc = NewIdentity()) != ZK_OK) return undo(rc);
  }
  if ((rc = RestoreRedirected()) != ZK_OK) return undo(rc);
  if (flags & NW_COPY_JOINS_GROUP) {
    if ((rc = JoinMirrorGroup(source, pi)) != ZK_OK) return undo(rc);
    (void)ClearMirrorInfo();  // always ZK_OK
    pi->Flags &= ~(NW_COPY_TAKES_PLACE | NW_COPY_JOINS_GROUP);
  }
  zkRecordPartitionChange(kMovedEvent, pi, 0);
  return ZK_OK;
}

std::string PrintPartitionSegmentTable(PART_INFO* pi) {
  NETWARE_FILESYSTEM* fs = nullptr;
  if (OpenNetWareFs(pi, &fs) != ZK_OK) return "";
  const std::string text = fs->PrintSegmentTable();
  CloseNetWareFs(&fs);
  // The text is passed as an argument, not as the format, so a percent sign in a volume name
  // prints as it is.
  DbgPrintf("%s", text.c_str());
  return text;
}
