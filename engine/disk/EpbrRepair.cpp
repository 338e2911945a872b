// EPBR chain repair: the ExtendedX type, the order of EPBR entries, empty and
// misplaced EPBRs, and links that point backwards.
#include "engine/disk/EpbrRepair.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/AutoFix.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/ZkLib.h"
#include "engine/windows/OsVersion.h"

namespace {

// Repairs the chain of extended partition tables (EPBRs) of a disk, using a list of AUTOFIX_ENTRY
// records that mirrors the entries on disk. ValidateEPBR makes at most one repair per call: it
// asks, writes, updates the list, confirms and returns, or gives ZK_CANCELED when refused.
// RelinkEpbrChain gathers the changed sectors in a PENDING_WRITE_QUEUE and writes them after a
// single question. Both depend on list order: a link is expected next to the logical partition of
// its EPBR, and the extended partition ahead of its links.
bool IsExtended(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }
// An unknown geometry counts as one sector per track, so the distance from an EPBR to its logical
// is never 0.
u32 Spt(const DISK_INFO* di) { return di->XlatSectorsPerTrack ? di->XlatSectorsPerTrack : 1; }

std::string Num(u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "%u", v);
  return b;
}

std::string Msg(u32 id, const std::string& a = {}, const std::string& b = {}) {
  const char* t = FormatMessageById(nullptr, id, a.c_str(), b.c_str());
  // A missing message becomes an empty text, because a std::string must not be built from a null
  // pointer.
  return t ? t : "";
}

const char* AppName() {
  const char* n = GetAppCallbacks()->GetAppName();
  return n ? n : "";
}

bool StartIsHeadSector(const AUTOFIX_ENTRY* e, u32 head, u32 sector) {
  // Byte 1 of an entry is the start head. The low six bits of byte 2 are the start sector; its
  // upper two bits belong to the cylinder and are masked off.
  return e->Raw[1] == head && (e->Raw[2] & 0x3F) == sector;
}

// Whether a sector may take a new EPBR: inside the extended partition, and neither
// inside any partition nor holding another table.
bool SectorIsFree(const DISK_INFO* di, AUTOFIX_ENTRY* list, const AUTOFIX_ENTRY* extended,
                  u32 sector) {
  // The end is exclusive: afEntryEnd is the first sector after the partition. Without an extended
  // partition no sector is free.
  if (!extended || sector < extended->Start || sector >= afEntryEnd(extended)) return false;
  if (sector >= di->EndOfArea) return false;
  for (AUTOFIX_ENTRY* e = list; e; e = e->Next) {
    if (e->Start == sector || e->TableSect == sector) return false;
    // Only primary and logical partitions block by their whole range. The extended partition and
    // the links enclose the free sectors as well, so for them just the start and table sectors
    // count.
    if ((e->Kind == AF_KIND_PRIMARY || e->Kind == AF_KIND_LOGICAL) && sector >= e->Start &&
        sector < afEntryEnd(e))
      return false;
  }
  return true;
}

AUTOFIX_ENTRY* FindExtended(AUTOFIX_ENTRY* list) {
  for (AUTOFIX_ENTRY* e = list; e; e = e->Next)
    if (e->Kind == AF_KIND_EXTENDED) return e;
  return nullptr;
}

// The question for one retyped entry of the ExtendedX walk.
bool AskRetype(DISK_INFO* di, AUTOFIX_ENTRY* e, u8 to) {
  // The text shows the entry's present type, so the question must come before afSetEntryType.
  char why[256];
  std::snprintf(why, sizeof why,
                "The entry of type 0x%02X in this extended partition does not match an ExtendedX partition.\n"
                "%s can change its type to 0x%02X.\n",
                afEntryType(e), AppName(), to);
  return afAsk(di, ZK_CHAIN, e->Start, why);
}

}  // namespace

// ---- PENDING_WRITE_QUEUE -----------------------------------------------------

PENDING_WRITE_QUEUE::PENDING_WRITE_QUEUE(DISK_INFO* di) : first(nullptr), last(nullptr), disk(di) {}

// Writes still queued are dropped, not carried out: whoever wants them on disk must call Flush
// first.
PENDING_WRITE_QUEUE::~PENDING_WRITE_QUEUE() { Discard(); }

// Appends a copy of the data, so the caller may reuse its buffer at once, as RelinkEpbrChain does
// in its loop. Nothing reaches the disk here, and a failed allocation leaves the queue unchanged.
ZKSTATUS PENDING_WRITE_QUEUE::Add(u32 sector, const void* data, u32 count, u32* index) {
  if (!data || count == 0) return ZK_BAD_PARAMETER;
  PENDING_WRITE_NODE* n = new (std::nothrow) PENDING_WRITE_NODE;
  if (!n) return ZK_NO_MEMORY;
  n->Data = new (std::nothrow) u8[static_cast<size_t>(count) * SECTOR_SIZE];
  if (!n->Data) {
    delete n;
    return ZK_NO_MEMORY;
  }
  std::memcpy(n->Data, data, static_cast<size_t>(count) * SECTOR_SIZE);
  n->Sector = sector;
  n->Count = count;
  n->Next = nullptr;
  n->Prev = last;
  if (last)
    last->Next = n;
  else
    first = n;
  last = n;
  // The index counts from 0 at the front, so it is valid only until a node in front of it is
  // removed.
  if (index) *index = Count() - 1;
  return ZK_OK;
}

// Writes in the order of the Add calls. A node is removed only after its write succeeded, so after
// an error the failed node and those behind it stay queued.
ZKSTATUS PENDING_WRITE_QUEUE::Flush() {
  while (first) {
    ZKSTATUS rc = phyWrite(disk, first->Sector, first->Data, first->Count);
    if (rc != ZK_OK) return rc;
    PopFront();
  }
  return ZK_OK;
}

void PENDING_WRITE_QUEUE::Discard() {
  while (first) PopFront();
}

// Reads the sectors as they would look after a Flush: first from disk, then overlaid with the
// queued data. The nodes are applied from oldest to newest, so the latest write to a sector wins.
ZKSTATUS PENDING_WRITE_QUEUE::ReadThrough(u32 sector, void* buffer, u32 count) {
  if (!buffer) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = phyReadNoOverride(disk, sector, buffer, count);
  if (rc != ZK_OK) return rc;
  u8* out = static_cast<u8*>(buffer);
  // The ends are computed in 64 bits, so a range near the highest sector number does not wrap.
  const u64 lo = sector, hi = static_cast<u64>(sector) + count;
  for (PENDING_WRITE_NODE* n = first; n; n = n->Next) {
    u64 nlo = n->Sector, nhi = static_cast<u64>(n->Sector) + n->Count;
    u64 a = nlo > lo ? nlo : lo, b = nhi < hi ? nhi : hi;
    // Ranges that do not meet are skipped. Reading 4 sectors from 100 with a node of 4 sectors at
    // 102 gives a = 102 and b = 104: two sectors go from the start of the node's data to the third
    // sector of the buffer.
    if (a >= b) continue;
    std::memcpy(out + (a - lo) * SECTOR_SIZE, n->Data + (a - nlo) * SECTOR_SIZE,
                static_cast<size_t>(b - a) * SECTOR_SIZE);
  }
  return ZK_OK;
}

// n is an index and is included, matching what Add returns: 0 writes one node, 2 writes three. The
// counter has 64 bits, so the loop also ends for the largest n.
ZKSTATUS PENDING_WRITE_QUEUE::FlushFirst(u32 n) {
  for (u64 i = 0; first && i <= n; ++i) {
    ZKSTATUS rc = phyWrite(disk, first->Sector, first->Data, first->Count);
    if (rc != ZK_OK) return rc;
    PopFront();
  }
  return ZK_OK;
}

// Keeps the n oldest nodes and drops the newest, which takes back the latest Add calls; 0 empties
// the queue.
void PENDING_WRITE_QUEUE::Trim(u32 n) {
  while (Count() > n) PopBack();
}

u32 PENDING_WRITE_QUEUE::Count() const {
  u32 c = 0;
  for (PENDING_WRITE_NODE* n = first; n; n = n->Next) ++c;
  return c;
}

// Counts from 0 at the front and returns null when i is past the end. The queue still owns the
// node.
PENDING_WRITE_NODE* PENDING_WRITE_QUEUE::Nth(u32 i) const {
  PENDING_WRITE_NODE* n = first;
  while (n && i--) n = n->Next;
  return n;
}

void PENDING_WRITE_QUEUE::PopFront() {
  PENDING_WRITE_NODE* n = first;
  if (!n) return;
  first = n->Next;
  // When the only node goes, last must be cleared too, or the next Add would link to freed memory.
  if (first)
    first->Prev = nullptr;
  else
    last = nullptr;
  delete[] n->Data;
  delete n;
}

void PENDING_WRITE_QUEUE::PopBack() {
  PENDING_WRITE_NODE* n = last;
  if (!n) return;
  last = n->Prev;
  // Mirror case of PopFront: clearing first is what tells the loops over the queue that it is
  // empty.
  if (last)
    last->Next = nullptr;
  else
    first = nullptr;
  delete[] n->Data;
  delete n;
}

// ---- EPBR rewrite ----------------------------------------------------------------

ZKSTATUS afRewriteEpbr(DISK_INFO* di, AUTOFIX_ENTRY** list, u32 sector) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  AUTOFIX_ENTRY* logical = nullptr;
  AUTOFIX_ENTRY* link = nullptr;
  // Counts entries that do not fit the layout of one logical and one link. Rewriting would lose
  // them, so such a table is refused before anything is written.
  u32 others = 0;
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    if (e->TableSect != sector) continue;
    if (e->Kind == AF_KIND_LOGICAL && !logical)
      logical = e;
    else if (e->Kind == AF_KIND_LINK && !link)
      link = e;
    else
      ++others;
  }
  if (others) return ZK_BAD_TABLE;
  // The sector is read first so that everything outside the 64 bytes of the table, such as the
  // closing signature, is kept.
  u8 b[SECTOR_SIZE];
  ZKSTATUS rc = phyReadNoOverride(di, sector, b, 1);
  if (rc != ZK_OK) return rc;
  std::memset(b + PT_OFFSET_ENTRIES, 0, 64);
  if (logical) {
    // The list takes over the new slot, so the order check in ValidateEPBR does not find this
    // entry again.
    logical->Slot = 0;
    std::memcpy(b + PT_OFFSET_ENTRIES, logical->Raw, 16);
  }
  if (link) {
    link->Slot = 1;
    std::memcpy(b + PT_OFFSET_ENTRIES + 16, link->Raw, 16);
  }
  g_afTableWritten = 1;
  return phyWrite(di, sector, b, 1);
}

// ---- ValidateEPBR ------------------------------------------------------------------

ZKSTATUS AutoFix::ValidateEPBR(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  const u32 spt = Spt(di);

  // ExtendedX: an extended partition reaching past cylinder 1024 is typed 0x0F,
  // its links 0x05 and its logicals the matching types. Every change is asked.
  bool marked = false;
  // The walk sets marked at such an extended partition, so the logicals that follow it in the list
  // are checked.
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    u8 t = afEntryType(e);
    if (e->Kind == AF_KIND_EXTENDED && afEntryEnd(e) > di->Sects1024) {
      marked = true;
      if (t == 0x05) {
        // With this switch the type is left as it is and no question is shown.
        if (SwIsSet(SW_FEX)) return ZK_CANCELED;
        std::string text = Msg(16, AppName(), Num(di->DiskNumber + 1u));
        u32 answer = GetAppCallbacks()->MessageBox(text.c_str(), AF_QUESTION_FLAGS, nullptr, 0);
        if (answer != AF_ANSWER_YES) return ZK_CANCELED;
        afSetEntryType(e, 0x0F);
        ZKSTATUS rc = afWriteEntry(di, e);
        if (rc != ZK_OK) return rc;
        afConfirm();
        return ZK_OK;
      }
    } else if (e->Kind == AF_KIND_LINK && t == 0x0F) {
      if (!AskRetype(di, e, 0x05)) return ZK_CANCELED;
      afSetEntryType(e, 0x05);
      ZKSTATUS rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    } else if (marked && e->Kind == AF_KIND_LOGICAL &&
               (t == 0x0C || t == 0x1C || t == 0x0E || t == 0x1E)) {
      // Each LBA type maps to a type without LBA, and the 0x10 bit stays as it was: 0x0C becomes
      // 0x0B and 0x1C becomes 0x1B, 0x0E becomes 0x04 and 0x1E becomes 0x14.
      u8 to = t == 0x0C ? 0x0B : t == 0x1C ? 0x1B : t == 0x0E ? 0x04 : 0x14;
      if (!AskRetype(di, e, to)) return ZK_CANCELED;
      afSetEntryType(e, to);
      ZKSTATUS rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    }
  }

  // Order: the logical in slot 0, the link in slot 1.
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    bool wrong = (e->Kind == AF_KIND_LOGICAL && e->Slot != 0) || (e->Kind == AF_KIND_LINK && e->Slot != 1);
    if (!wrong) continue;
    DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, EPBR contents out of order in sector %lu.\n",
           di->DiskNumber, e->Start);
    if (!afAsk(di, ZK_PROBLEM_EPBR_ORDER, e->Start, Msg(8, AppName()).c_str())) return ZK_CANCELED;
    // The whole table is rewritten, so a link in slot 0 and a logical in slot 1 are both put right
    // by one write.
    ZKSTATUS rc = afRewriteEpbr(di, list, e->TableSect);
    if (rc != ZK_OK) return rc;
    afConfirm();
    return ZK_OK;
  }

  // Empty EPBR: a link to an EPBR that holds no partition.
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    // A link that starts at head 0, sector 1 is cylinder aligned and is left alone, even if its
    // EPBR is empty.
    if (e->Kind != AF_KIND_LINK || StartIsHeadSector(e, 0, 1)) continue;
    AUTOFIX_ENTRY* next = e->Next;
    // A link at the end of the list is passed over, and one followed by a logical is taken to hold
    // it.
    if (!next || next->Kind == AF_KIND_LOGICAL) continue;
    // The EPBR holds no partition only when nothing in the list came from it.
    bool holdsLogical = false;
    for (AUTOFIX_ENTRY* x = *list; x; x = x->Next)
      if (x->TableSect == e->Start && x->Kind == AF_KIND_LOGICAL) holdsLogical = true;
    if (holdsLogical) continue;
    DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, Empty EPBR not cylinder aligned at sector %lu.  Removing empty EPBR\n",
           di->DiskNumber, e->Start);
    if (!afAsk(di, ZK_PROBLEM_BEGIN_START, e->Start, Msg(15, AppName()).c_str())) return ZK_CANCELED;
    // The further link takes the removed one's place in one write, so the chain
    // is never cut between two writes.
    AUTOFIX_ENTRY* further = nullptr;
    // Looks for the link stored inside the empty EPBR, which leads to the rest of the chain.
    for (AUTOFIX_ENTRY* x = *list; x; x = x->Next)
      if (x->Kind == AF_KIND_LINK && x->TableSect == e->Start) further = x;
    ZKSTATUS rc;
    if (further) {
      // Example: slot 1 of sector 100 links to an empty EPBR at 200, which links to 300.
      // Afterwards slot 1 of sector 100 links to 300, and sector 200 is no longer reached.
      further->TableSect = e->TableSect;
      further->Slot = e->Slot;
      rc = afWriteEntry(di, further);
    } else {
      // Nothing follows the empty EPBR, so clearing its link ends the chain one step earlier.
      std::memset(e->Raw, 0, sizeof e->Raw);
      rc = afWriteEntry(di, e);
    }
    if (rc != ZK_OK) return rc;
    // The entry leaves the list only after the disk write succeeded.
    afRemoveEntry(list, e, true);
    afConfirm();
    return ZK_OK;
  }

  // Placement: a logical at head 1 sector 1 whose EPBR is not one track before it.
  AUTOFIX_ENTRY* extended = FindExtended(*list);
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    // The address in a logical's entry counts from its EPBR, so a value of spt means exactly one
    // track and needs no move.
    if (e->Kind != AF_KIND_LOGICAL || afEntryLba(e) == spt || !StartIsHeadSector(e, 1, 1)) continue;
    AUTOFIX_ENTRY* prev = e->Prev;
    // Without this test the subtraction below could wrap to a huge sector number.
    if (!prev || e->Start < spt) continue;
    // With 63 sectors per track, a logical at 16128 wants its EPBR at 16065.
    const u32 target = e->Start - spt;
    if (prev->Kind == AF_KIND_LINK && prev->Start == e->TableSect) {
      DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, EPBR is > 1 head from logical.  Moving Epbr from sector %lu to %lu.\n",
             di->DiskNumber, e->Start, target);
      if (!SectorIsFree(di, *list, extended, target)) {
        DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, sector %lu is in use, EPBR left in place\n",
               di->DiskNumber, target);
        continue;
      }
      if (!afAsk(di, ZK_PROBLEM_EPBR_PLACE, prev->Start, Msg(9, AppName(), Num(target)).c_str()))
        return ZK_CANCELED;
      u8 b[SECTOR_SIZE];
      ZKSTATUS rc = phyReadNoOverride(di, e->TableSect, b, 1);
      if (rc != ZK_OK) return rc;
      g_afTableWritten = 1;
      // The order matters: the copy goes to the new sector first, then its logical entry is
      // corrected, and the link is turned to it last. Until that last write the chain still runs
      // through the old EPBR, which is left unchanged.
      rc = phyWrite(di, target, b, 1);
      if (rc != ZK_OK) return rc;
      e->TableSect = target;
      e->Base = target;
      // The base moved, so the address must move with it: target + spt is again the unchanged
      // start of the logical.
      afSetEntryLba(e, spt);
      rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afSetEntryStart(di, prev, target);
      // The link has to span its EPBR and the logical behind it, up to the logical's end.
      afSetEntryEnd(di, prev, afEntryEnd(e));
      rc = afWriteEntry(di, prev);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    }
    // The first EPBR sits at the start of the extended partition, so it stays there. A new EPBR is
    // placed in front of the logical, and the first one keeps just a link to it.
    if (prev->Kind == AF_KIND_EXTENDED && prev->Start == e->TableSect) {
      DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, Extended is > 1 head from logical.  Moving extended from sector %lu to %lu.\n",
             di->DiskNumber, e->Start, target);
      if (target < prev->Start) return ZK_BAD_TABLE;
      if (!SectorIsFree(di, *list, extended, target)) {
        DbgLog(4, "AutoFix::ValidateEPBR - Disk %lu, sector %lu is in use, EPBR left in place\n",
               di->DiskNumber, target);
        continue;
      }
      for (AUTOFIX_ENTRY* x = *list; x; x = x->Next)
        if (x->Start == target) return ZK_BAD_TABLE;
      if (!afAsk(di, ZK_PROBLEM_EPBR_PLACE, e->Start, Msg(7, AppName()).c_str())) return ZK_CANCELED;
      const u32 oldTable = e->TableSect;
      u8 first[SECTOR_SIZE];
      ZKSTATUS rc = phyReadNoOverride(di, oldTable, first, 1);
      if (rc != ZK_OK) return rc;
      // The new EPBR: the logical one track before it, and the first EPBR's link
      // to a further EPBR carried over so that no logical partition is lost.
      u8 fresh[SECTOR_SIZE];
      std::memset(fresh, 0, sizeof fresh);
      fresh[510] = 0x55;
      fresh[511] = 0xAA;
      // Works on a copy, so the list entry keeps its old values if a later step fails.
      AUTOFIX_ENTRY moved = *e;
      moved.Base = target;
      afSetEntryLba(&moved, spt);
      std::memcpy(fresh + PT_OFFSET_ENTRIES, moved.Raw, 16);
      int oldLinkSlot = -1;
      for (int s = 0; s < 4; ++s) {
        const u8* raw = first + PT_OFFSET_ENTRIES + 16 * s;
        if (IsExtended(raw[4])) {
          if (oldLinkSlot >= 0) return ZK_BAD_TABLE;  // two links: not a chain
          oldLinkSlot = s;
          // The link is copied unchanged: link addresses count from the start of the extended
          // partition, not from the EPBR that holds them.
          std::memcpy(fresh + PT_OFFSET_ENTRIES + 16, raw, 16);
        }
      }
      // The new link in the first EPBR.
      AUTOFIX_ENTRY* link = new (std::nothrow) AUTOFIX_ENTRY;
      if (!link) return ZK_NO_MEMORY;
      std::memset(link, 0, sizeof *link);
      link->Kind = AF_KIND_LINK;
      link->Slot = 1;
      link->TableSect = oldTable;
      // In this branch oldTable is also the start of the extended partition, the base from which
      // links count.
      link->Base = oldTable;
      afSetEntryType(link, 0x05);
      afSetEntryStart(di, link, target);
      // The link covers one track plus the logical: target 16065, 63 sectors per track and a
      // length of 1000 give the end 17128.
      afSetEntryEnd(di, link, static_cast<u32>(static_cast<u64>(target) + spt + afEntryLength(e)));
      u8 newFirst[SECTOR_SIZE];
      std::memcpy(newFirst, first, sizeof newFirst);
      // The logical and the old link may sit in any slot, slot 1 included, so both are cleared
      // before the new link is put there.
      std::memset(newFirst + PT_OFFSET_ENTRIES + 16 * e->Slot, 0, 16);
      if (oldLinkSlot >= 0) std::memset(newFirst + PT_OFFSET_ENTRIES + 16 * oldLinkSlot, 0, 16);
      std::memcpy(newFirst + PT_OFFSET_ENTRIES + 16, link->Raw, 16);
      // Inserting comes before the writes, so a list that refuses the link leaves the disk
      // untouched. Once inserted, the link belongs to the list and is not deleted here.
      if (!afInsertEntry(list, link)) {
        delete link;
        return ZK_BAD_TABLE;
      }
      g_afTableWritten = 1;
      // The new EPBR is written before the first one points to it, so the chain never leads to a
      // sector without a table.
      rc = phyWrite(di, target, fresh, 1);
      if (rc == ZK_OK) rc = phyWrite(di, oldTable, newFirst, 1);
      if (rc != ZK_OK) return rc;
      e->TableSect = target;
      e->Base = target;
      e->Slot = 0;
      afSetEntryLba(e, spt);
      afConfirm();
      return ZK_OK;
    }
  }
  return ZK_OK;
}

// ---- RelinkEpbrChain ---------------------------------------------------------

ZKSTATUS AutoFix::RelinkEpbrChain(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  bool backwards = false;
  // A link is backwards when it leads to a sector lower than the table that holds it. If there is
  // none, the disk is not read at all.
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next)
    if (e->Kind == AF_KIND_LINK && e->Start < e->TableSect) backwards = true;
  if (!backwards) return ZK_OK;

  struct Holder {
    DISK_INFO* disk;
    PENDING_WRITE_QUEUE queue;
    explicit Holder(DISK_INFO* d) : disk(d), queue(d) {}
  };
  Holder* holder = new (std::nothrow) Holder(di);
  if (!holder) return ZK_NO_MEMORY;
  // From here on errors are kept in rc and leave the loop by break, so that holder is always
  // deleted at the end.
  ZKSTATUS rc = ZK_OK;
  AUTOFIX_ENTRY* extended = nullptr;
  for (AUTOFIX_ENTRY* e = *list; e && rc == ZK_OK; e = e->Next) {
    if (e->Kind == AF_KIND_EXTENDED) {
      extended = e;
    } else if (e->Kind == AF_KIND_LINK && !extended) {
      DbgLog(4, "Invalid partition list.  EPBR found before extended.\n");
      rc = ZK_BAD_PARAMETER;
      break;
    }
    if (e->Kind != AF_KIND_EXTENDED && e->Kind != AF_KIND_LINK) continue;
    AUTOFIX_ENTRY* logical = e->Next && e->Next->Kind == AF_KIND_LOGICAL ? e->Next : nullptr;
    AUTOFIX_ENTRY* nextLink = nullptr;
    // The successor comes from the list and not from the link on disk, so the new chain follows
    // the list order.
    for (AUTOFIX_ENTRY* n = e->Next; n; n = n->Next)
      if (n->Kind == AF_KIND_LINK) {
        nextLink = n;
        break;
      }
    const u32 epbr = e->Start;
    u8 b[SECTOR_SIZE];
    // Reading through the queue also shows changes to this sector that are queued but not yet
    // written.
    rc = holder->queue.ReadThrough(epbr, b, 1);
    if (rc != ZK_OK) break;
    u8* slot0 = b + PT_OFFSET_ENTRIES;
    u8* slot1 = b + PT_OFFSET_ENTRIES + 16;
    // Checks that list and disk agree before relinking: for an EPBR at 16065 and a logical at
    // 16128, slot 0 must say 63. A mismatch stops the repair while everything is still only
    // queued.
    if (slot0[4] != 0 && logical && Le32(slot0 + 8) != logical->Start - epbr) {
      rc = ZK_CHAIN;
      break;
    }
    bool changed = false;
    if (nextLink) {
      // Links count from the extended partition: with its start at 1000 and the next EPBR at 5000,
      // slot 1 must say 4000.
      if (IsExtended(slot1[4]) && Le32(slot1 + 8) == nextLink->Start - extended->Start) {
        // already right
      } else if (slot1[4] != 0 && !IsExtended(slot1[4])) {
        // a partition in slot 1: not ours to move
      } else {
        std::memcpy(slot1, nextLink->Raw, 16);
        changed = true;
      }
    } else if (IsExtended(slot1[4])) {
      // This is the last EPBR in the list, so a leftover link would carry the chain on past its
      // end.
      std::memset(slot1, 0, 16);
      changed = true;
    }
    if (changed) rc = holder->queue.Add(epbr, b, 1, nullptr);
  }
  if (rc == ZK_OK && holder->queue.Count() > 0) {
    DbgLog(4, "AutoFix::RelinkEpbrChain - Disk %lu, relinking the EPBR chain in %lu sectors\n",
           di->DiskNumber, holder->queue.Count());
    // One question covers all queued sectors; after a refusal none of them is written.
    if (!afAsk(di, ZK_CHAIN, extended ? extended->Start : 0, Msg(8, AppName()).c_str())) {
      rc = ZK_CANCELED;
    } else {
      rc = holder->queue.Flush();
      // A relinked chain reads back differently: look at it once more.
      g_afTableWritten = 1;
      if (rc == ZK_OK) afConfirm();
    }
  }
  // After a refusal or an error, nodes may still be queued, and they are dropped unwritten.
  holder->queue.Discard();
  delete holder;
  return rc;
}
