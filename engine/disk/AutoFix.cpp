// Automatic partition-table repair: the entry list, the pass loop, the question
// protocol and the checks of starts, lengths and overlaps. The EPBR-chain steps
// live in EpbrRepair.cpp.
#include "engine/disk/AutoFix.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "fs/fat/FatGeometry.h"

// Checks the partition tables of one disk and, after a yes from the user, repairs entries whose
// CHS fields, LBA fields, file system or neighbours contradict each other. AutoFix reads the
// tables into a list sorted by start sector and hands that list to a fixed sequence of steps. The
// repairing checks here change an entry in memory, ask through afAsk and save through afWriteEntry
// or TruncateFileSystem. Those two set g_afTableWritten, which ends the pass, because the
// remaining steps would otherwise work on a list that no longer matches the disk. AutoFix clears
// the flag before each pass and stops after a pass that leaves it 0.
u32 g_afTableWritten = 0;

namespace {

// A zero geometry field counts as 1 here and in Spt, so the divisions and remainders by
// SectsPerCyl cannot divide by zero.
u32 Heads(const DISK_INFO* di) { return di->XlatHeads ? di->XlatHeads : 1; }
u32 Spt(const DISK_INFO* di) { return di->XlatSectorsPerTrack ? di->XlatSectorsPerTrack : 1; }
u32 SectsPerCyl(const DISK_INFO* di) { return Heads(di) * Spt(di); }

// Saturates instead of wrapping: a sum past 32 bits must not come back as a small sector number
// that looks plausible.
u32 Cap32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }

bool IsExtended(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

// Packs CHS into the three bytes of a table entry: head, then sector in bits 0-5 with cylinder
// bits 8-9 in bits 6-7, then the low cylinder byte. Cylinder 300 (0x12C) with sector 1 gives 0x41
// and 0x2C, which afCylinderFromChs turns back into 0x100 + 0x2C = 300. Cylinders above 1023 do
// not fit in ten bits and are stored as 1023.
void EncodeChs(u8* p, u32 cylinder, u32 head, u32 sector) {
  if (cylinder > 1023) cylinder = 1023;
  p[0] = static_cast<u8>(head);
  p[1] = static_cast<u8>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<u8>(cylinder);
}

// Raw is the 16-byte entry as it stands on disk: start CHS in bytes 1-3, type in 4, end CHS in
// 5-7, relative start in 8-11 and length in 12-15, both little-endian.
u32 StartCyl(const AUTOFIX_ENTRY* e) { return afCylinderFromChs(e->Raw[2], e->Raw[3]); }
u32 StartHead(const AUTOFIX_ENTRY* e) { return e->Raw[1]; }
u32 StartSec(const AUTOFIX_ENTRY* e) { return e->Raw[2] & 0x3F; }
u32 EndCyl(const AUTOFIX_ENTRY* e) { return afCylinderFromChs(e->Raw[6], e->Raw[7]); }
u32 EndHead(const AUTOFIX_ENTRY* e) { return e->Raw[5]; }
u32 EndSec(const AUTOFIX_ENTRY* e) { return e->Raw[6] & 0x3F; }

std::string Num(u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "%u", v);
  return b;
}

// A missing text becomes an empty string, so callers can join the pieces without testing for null.
std::string Msg(u32 id, const std::string& a = {}, const std::string& b = {},
                const std::string& c = {}, const std::string& d = {}) {
  const char* t = FormatMessageById(nullptr, id, a.c_str(), b.c_str(), c.c_str(), d.c_str());
  return t ? t : "";
}

const char* AppName() {
  const char* n = GetAppCallbacks()->GetAppName();
  return n ? n : "";
}

// Rounds up to a cylinder boundary and leaves an exact boundary alone. With 255 heads and 63
// sectors (unit 16065), 16066 becomes 32130 and 16065 stays 16065.
u32 RoundUpCyl(const DISK_INFO* di, u64 sector) {
  u64 unit = SectsPerCyl(di);
  return Cap32((sector + unit - 1) / unit * unit);
}

// These are the same types that IsFat32TruncType and IsFatTruncType cover between them. A type
// added here but not there would have its length checked, yet TruncateFileSystem would leave it
// alone.
bool IsFatLengthType(u8 t) {
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0B: case 0x0C: case 0x0E: case 0x11: case 0x12:
    case 0x14: case 0x16: case 0x1B: case 0x1C: case 0x1E: case 0x84:
      return true;
    default:
      return false;
  }
}

bool IsFat32TruncType(u8 t) { return t == 0x0B || t == 0x0C || t == 0x1B || t == 0x1C; }
bool IsFatTruncType(u8 t) {
  switch (t) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x12: case 0x14: case 0x16:
    case 0x1E: case 0x84:
      return true;
    default:
      return false;
  }
}

// Total sectors of a FAT boot-parameter block: the u16 at 19, or the u32 at 32.
u32 FatTotal(const u8* b) {
  u16 t = Le16(b + 19);
  return t ? t : Le32(b + 32);
}

// Exactly one of the two fields carries the size and the other is zeroed, since FatTotal believes
// a nonzero 16-bit field first. On FAT12 or FAT16 a total of 65535 goes into the 16-bit field and
// 65536 into the 32-bit one.
void SetFatTotal(u8* b, u32 total, bool fat32) {
  if (total <= 0xFFFF && !fat32) {
    Put16(b + 19, static_cast<u16>(total));
    Put32(b + 32, 0);
  } else {
    // FAT32 keeps the 16-bit field at 0.
    Put16(b + 19, 0);
    Put32(b + 32, total);
  }
}

// Partition-relative sector reads for the FAT check, never with the IRE override.
class PhysFatIo : public FAT_SECTOR_IO {
 public:
  PhysFatIo(DISK_INFO* di, u32 start, u32 length) : di(di), start(start), length(length) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override {
    // The sum is taken in 64 bits, so a huge sector number cannot wrap around and pass the limit.
    if (static_cast<u64>(sector) + count > length) return ZK_OUT_OF_RANGE;
    return phyReadNoOverride(di, start + sector, buffer, count);
  }
  ZKSTATUS Write(u32, const void*, u32) override { return ZK_WRITE_FAULT; }  // never writes

 private:
  DISK_INFO* di;
  u32 start;
  u32 length;
};

// One table being walked: its sector, the base its links count from, and the next slot to look at.
// Slot 4 means the table is finished.
struct TableFrame {
  u32 table;
  u32 base;
  u32 slot;
  u8 sector[SECTOR_SIZE];
};

// Walks the MBR and the tables chained from it depth first and collects the nonempty slots in
// *list, sorted by start. On failure the partial list is freed and *list is null. A chain cut
// short at the table limit is still ZK_OK, so the caller has to look at *truncated.
ZKSTATUS BuildList(DISK_INFO* di, AUTOFIX_ENTRY** list, u32* truncated, bool noOverride) {
  if (truncated) *truncated = 0;
  if (!di || !list) return ZK_BAD_PARAMETER;
  *list = nullptr;
  // An explicit stack in place of recursion: a chain of any length costs heap,
  // never stack, and the number of tables read is bounded.
  std::vector<TableFrame*> stack;
  u32 tablesRead = 0;
  ZKSTATUS rc = ZK_OK;
  // Reads a table and puts its frame on the stack. A failed read frees the frame here, because it
  // has not reached the stack that the cleanup at the end goes through.
  auto push = [&](u32 table, u32 base) -> ZKSTATUS {
    TableFrame* f = new (std::nothrow) TableFrame;
    if (!f) return ZK_NO_MEMORY;
    f->table = table;
    f->base = base;
    f->slot = 0;
    ++tablesRead;
    ZKSTATUS r = noOverride ? phyReadNoOverride(di, table, f->sector, 1)
                            : phyRead(di, table, f->sector, 1);
    if (r != ZK_OK) {
      delete f;
      return r;
    }
    // An unsigned sector holds no table.
    if (Le16(f->sector + 510) != 0xAA55) f->slot = 4;
    stack.push_back(f);
    return ZK_OK;
  };
  rc = push(0, 0);
  while (rc == ZK_OK && !stack.empty()) {
    TableFrame* f = stack.back();
    if (f->slot >= 4) {
      stack.pop_back();
      delete f;
      continue;
    }
    // The slot advances before the entry is handled, so the frame resumes at the following slot
    // once a nested table has been finished.
    u32 slot = f->slot++;
    const u8* raw = f->sector + PT_OFFSET_ENTRIES + 16 * slot;
    u8 type = raw[4];
    if (type == 0) continue;
    bool ext = IsExtended(type);
    AUTOFIX_ENTRY* e = new (std::nothrow) AUTOFIX_ENTRY;
    if (!e) {
      rc = ZK_NO_MEMORY;
      break;
    }
    std::memset(e, 0, sizeof *e);
    std::memcpy(e->Raw, raw, 16);
    e->TableSect = f->table;
    e->Slot = static_cast<u16>(slot);
    if (f->table == 0) {
      e->Kind = ext ? AF_KIND_EXTENDED : AF_KIND_PRIMARY;
      e->Base = 0;
    } else {
      // Inside the chain, a logical partition counts from its own table and a link from the start
      // of the extended partition. With the extended partition at 1000, a logical with LBA 63
      // starts at 1063, a link with LBA 5000 leads to a table at 6000, and LBA 63 in that table
      // means 6063.
      e->Kind = ext ? AF_KIND_LINK : AF_KIND_LOGICAL;
      e->Base = ext ? f->base : f->table;
    }
    u64 start = static_cast<u64>(e->Base) + Le32(raw + 8);
    e->Start = Cap32(start);
    // An entry whose start is already in the list is dropped and not followed, which also stops a
    // chain that links back to a table it has already visited.
    if (!afInsertEntry(list, e)) {
      delete e;
      continue;
    }
    // A start that needed more than 32 bits was capped in e->Start, so following it would read
    // some other sector.
    if (!ext || start > 0xFFFFFFFFull) continue;
    // At the limit the entry stays in the list but its table is not read. The walk still goes
    // through the slots left on the stack.
    if (tablesRead >= AF_MAX_TABLE_SECTORS) {
      if (truncated && !*truncated)
        DbgLog(2, "AutoFix::BuildEntryList - Disk %lu, more than %lu partition tables, walk stopped\n",
               di->DiskNumber, AF_MAX_TABLE_SECTORS);
      if (truncated) *truncated = 1;
      continue;
    }
    // The extended entry in the MBR sets the base for the whole chain, and links pass it on
    // unchanged.
    u32 nextBase = e->Kind == AF_KIND_EXTENDED ? e->Start : f->base;
    rc = push(e->Start, nextBase);
  }
  // Frames are left here only when the loop stopped on an error.
  for (TableFrame* f : stack) delete f;
  if (rc != ZK_OK) {
    AutoFix::FreeEntryList(list);
    return rc;
  }
  AUTOFIX_ENTRY* prev = nullptr;
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    e->Prev = prev;
    prev = e;
  }
  return ZK_OK;
}

}  // namespace

// ---- entry fields ----------------------------------------------------------

u8 afEntryType(const AUTOFIX_ENTRY* e) { return e->Raw[4]; }
u32 afEntryLba(const AUTOFIX_ENTRY* e) { return Le32(e->Raw + 8); }
u32 afEntryLength(const AUTOFIX_ENTRY* e) { return Le32(e->Raw + 12); }
// The end is exclusive, the first sector after the entry, and is capped at 0xFFFFFFFF.
u32 afEntryEnd(const AUTOFIX_ENTRY* e) {
  return Cap32(static_cast<u64>(e->Start) + afEntryLength(e));
}
void afSetEntryLba(AUTOFIX_ENTRY* e, u32 lba) { Put32(e->Raw + 8, lba); }
void afSetEntryLength(AUTOFIX_ENTRY* e, u32 length) { Put32(e->Raw + 12, length); }
void afSetEntryType(AUTOFIX_ENTRY* e, u8 type) { e->Raw[4] = type; }
u32 afCylinderFromChs(u8 sectorByte, u8 cylinderByte) {
  return (static_cast<u32>(sectorByte & 0xC0) << 2) | cylinderByte;
}

bool afIsCylinderMultiple(const DISK_INFO* di, u32 sector) {
  return di && sector % SectsPerCyl(di) == 0;
}

// Sets the absolute start, the relative LBA and the start CHS together; sector must not lie below
// e->Base or the subtraction wraps. The length field stays, so the LBA end moves along, while the
// end CHS bytes keep their old value. The entry is not re-sorted, so its place in a list may need
// updating.
void afSetEntryStart(DISK_INFO* di, AUTOFIX_ENTRY* e, u32 sector) {
  if (!di || !e) return;
  e->Start = sector;
  afSetEntryLba(e, sector - e->Base);
  u32 c = 0;
  u16 h = 0, s = 0;
  (void)LbaToChs(sector, di, &c, &h, &s);  // always ZK_OK
  EncodeChs(e->Raw + 1, c, h, s);
}

// Takes an exclusive end, so the CHS bytes describe sector end - 1. An end at or before the start
// changes nothing, and nothing tells the caller so.
void afSetEntryEnd(DISK_INFO* di, AUTOFIX_ENTRY* e, u32 end) {
  if (!di || !e || end <= e->Start) return;
  afSetEntryLength(e, end - e->Start);
  u32 c = 0;
  u16 h = 0, s = 0;
  (void)LbaToChs(end - 1, di, &c, &h, &s);  // always ZK_OK
  EncodeChs(e->Raw + 5, c, h, s);
}

// Keeps the list sorted by Start with no two entries equal; the checks rely on this when they
// treat e->Next as the nearest thing an entry can run into. On false the entry is not in the list
// and still belongs to the caller.
bool afInsertEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* e) {
  if (!list || !e) return false;
  AUTOFIX_ENTRY** at = list;
  AUTOFIX_ENTRY* prev = nullptr;
  while (*at && (*at)->Start < e->Start) {
    prev = *at;
    at = &(*at)->Next;
  }
  if (*at && (*at)->Start == e->Start) return false;
  e->Next = *at;
  e->Prev = prev;
  if (*at) (*at)->Prev = e;
  *at = e;
  return true;
}

// With free false the entry is unlinked and can be inserted again, which is how
// ValidateStartSectors moves one. With free true it is deleted even if it was not found in this
// list.
void afRemoveEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* e, bool free) {
  if (!list || !e) return;
  for (AUTOFIX_ENTRY** at = list; *at; at = &(*at)->Next) {
    if (*at != e) continue;
    *at = e->Next;
    if (e->Next) e->Next->Prev = e->Prev;
    e->Next = e->Prev = nullptr;
    break;
  }
  if (free) delete e;
}

u32 afGetEntryKind(const PART_INFO* pi) {
  if (!pi) return 0;
  if (pi->Flags & PI_LOGICAL) return pi->Kind == PK_EPBR ? AF_KIND_EPBR : AF_KIND_LOGICAL;
  return pi->Kind == PK_EXTENDED ? AF_KIND_EXTENDED : AF_KIND_PRIMARY;
}

// Tells whether a sector looks like what an entry of this kind should point at. Tables need only
// the 0xAA55 signature, while a volume must also begin with a jump. A sector that cannot be read
// counts as not valid.
bool afIsValidBootSector(DISK_INFO* di, u32 sector, u32 kind) {
  if (!di) return false;
  u8 b[SECTOR_SIZE];
  if (phyReadNoOverride(di, sector, b, 1) != ZK_OK) return false;
  if (Le16(b + 510) != 0xAA55) return false;
  if (kind == AF_KIND_LINK || kind == AF_KIND_EXTENDED) return true;
  if (kind != AF_KIND_PRIMARY && kind != AF_KIND_LOGICAL) return false;
  // The jump has to clear the parameter block at the head of the boot sector: a short jump (EB) by
  // at least 0x3C bytes, or a near jump (E9) with a 16-bit distance of at least 0x3C. EB 3C passes
  // and EB 10 does not.
  if (b[0] == 0xEB && b[1] >= 0x3C) return true;
  if (b[0] == 0xE9 && Le16(b + 1) >= 0x3C) return true;
  DbgLog(4, "afIsValidBootSector: Invalid jump instruction (%02X%02X%02X)in boot sector on disk %d sector %lu.\n",
         b[0], b[1], b[2], di->DiskNumber, sector);
  return false;
}

// Rereads the sector and replaces 16 bytes of it, so the other three slots and any boot code
// survive.
ZKSTATUS afWriteEntry(DISK_INFO* di, AUTOFIX_ENTRY* e) {
  if (!di || !e) return ZK_BAD_PARAMETER;
  if (e->Slot > 3) return ZK_BAD_PARAMETER;
  u8 b[SECTOR_SIZE];
  // Never the IRE override: an unreadable table must not come back as zeros.
  ZKSTATUS rc = phyReadNoOverride(di, e->TableSect, b, 1);
  if (rc != ZK_OK) return rc;
  std::memcpy(b + PT_OFFSET_ENTRIES + 16 * e->Slot, e->Raw, 16);
  // Set before the write, so a write that fails also marks the table as touched.
  g_afTableWritten = 1;
  return phyWrite(di, e->TableSect, b, 1);
}

// Builds one question from the heading, the optional explanation and the closing text. The disk
// number is shown counting from 1. An answer other than AF_ANSWER_YES counts as no, which the
// callers here turn into ZK_CANCELED.
bool afAsk(DISK_INFO* di, ZKSTATUS problem, u32 sector, const char* explanation) {
  std::string text = Msg(10, AppName(), Num(problem), Num(sector), Num(di ? di->DiskNumber + 1u : 0u));
  if (explanation) text += explanation;
  text += Msg(11, AppName());
  u32 answer = GetAppCallbacks()->MessageBox(text.c_str(), AF_QUESTION_FLAGS, nullptr, 0);
  return answer == AF_ANSWER_YES;
}

void afConfirm() {
  std::string text = Msg(26);
  std::string title = Msg(27);
  GetAppCallbacks()->MessageBox(text.c_str(), AF_NOTICE_FLAGS, title.c_str(), 0);
}

// ---- the pass loop ---------------------------------------------------------

ZKSTATUS AutoFix(DISK_INFO* di) {
  if (!di) return ZK_BAD_PARAMETER;
  // Returns success without reading the disk when SW_NOAFX is set, or when SW_AFX is enabled but
  // not set.
  if ((SwIsEnabled(SW_AFX) && !SwIsSet(SW_AFX)) || SwIsSet(SW_NOAFX)) return ZK_OK;
  using Step = ZKSTATUS (*)(DISK_INFO*, AUTOFIX_ENTRY**);
  // CheckGeometry comes first because the later steps convert between CHS and LBA with the disk's
  // geometry; its error stops the pass before they can rewrite entries with a doubtful one.
  static const Step kSteps[] = {AutoFix::CheckGeometry,           AutoFix::ValidateStartSectors,
                                AutoFix::ValidatePartitionLength, AutoFix::CheckOverlap,
                                AutoFix::ValidateEPBR,            AutoFix::RelinkEpbrChain};
  ZKSTATUS rc = ZK_OK;
  u32 pass = 0;
  for (;;) {
    // Exactly AF_MAX_PASSES passes can run. The limit ends the case of two repairs that keep
    // undoing each other.
    if (++pass > AF_MAX_PASSES) {
      DbgLog(2, "AutoFix: Disk %lu still changing after %lu passes, giving up.\n", di->DiskNumber,
             AF_MAX_PASSES);
      rc = ZK_BAD_TABLE;
      break;
    }
    g_afTableWritten = 0;
    AUTOFIX_ENTRY* list = nullptr;
    rc = AutoFix::CheckMbrSignature(di, &list);
    u32 truncated = 0;
    if (rc == ZK_OK) rc = BuildList(di, &list, &truncated, true);
    if (rc == ZK_OK && truncated) rc = ZK_CHAIN;  // never repair a table not seen whole
    // One repair a pass: after a write the next pass starts from a freshly read
    // table instead of working on what the write made stale.
    for (u32 i = 0; rc == ZK_OK && !g_afTableWritten && i < sizeof kSteps / sizeof kSteps[0]; ++i)
      rc = kSteps[i](di, &list);
    // Runs on success and failure alike. Changes a step made in memory before the user said no are
    // discarded here with the list.
    AutoFix::FreeEntryList(&list);
    if (rc != ZK_OK || !g_afTableWritten) break;
  }
  if (rc == ZK_CANCELED) DbgLog(4, "AutoFix: User cancelled.\n");
  return rc;
}

// A failed read and a missing signature give the same ZK_MBR, so the caller cannot tell them apart
// by the status.
ZKSTATUS AutoFix::CheckMbrSignature(DISK_INFO* di, AUTOFIX_ENTRY**) {
  if (!di) return ZK_BAD_PARAMETER;
  u8 b[SECTOR_SIZE];
  if (phyReadNoOverride(di, 0, b, 1) != ZK_OK) return ZK_MBR;
  if (Le16(b + 510) != 0xAA55) {
    DbgLog(4, "AutoFix: MBR Signature not valid\n");
    return ZK_MBR;
  }
  return ZK_OK;
}

// Reads through phyRead, unlike the passes of AutoFix, which go through phyReadNoOverride and so
// cannot take substituted zeros for an empty table.
ZKSTATUS AutoFix::BuildEntryList(DISK_INFO* di, AUTOFIX_ENTRY** list, u32* truncated) {
  return BuildList(di, list, truncated, false);
}

void AutoFix::FreeEntryList(AUTOFIX_ENTRY** list) {
  while (list && *list) {
    AUTOFIX_ENTRY* next = (*list)->Next;
    delete *list;
    *list = next;
  }
}

// Looks for signs that the table was written under another geometry. An entry counts when its
// start CHS and end CHS both differ from what its LBA fields convert to and its end head is not
// the last head of the current geometry. Nothing is written: the user gets a notice and the caller
// ZK_BAD_TABLE.
ZKSTATUS AutoFix::CheckGeometry(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  u32 count = 0, heads = 0, spt = 0;
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    // A zero length is skipped because the entry would have no last sector to convert.
    if (StartHead(e) > 1 || afEntryLength(e) == 0) continue;
    u32 c = 0, ce = 0;
    u16 h = 0, s = 0, he = 0, se = 0;
    // LbaToChs always answers ZK_OK.
    (void)LbaToChs(e->Start, di, &c, &h, &s);
    (void)LbaToChs(afEntryEnd(e) - 1, di, &ce, &he, &se);
    bool startDiffers = StartCyl(e) != c || StartHead(e) != h || StartSec(e) != s;
    bool endHeadOff = EndHead(e) != Heads(di) - 1;
    bool endDiffers = EndCyl(e) != ce || EndHead(e) != he || EndSec(e) != se;
    if (!(startDiffers && endHeadOff && endDiffers)) continue;
    ++count;
    // Assumes the entry ends on the last head and sector of a cylinder, so end head 239 and end
    // sector 63 suggest 240 heads and 63 sectors. The values of the last counted entry are the
    // ones shown.
    heads = EndHead(e) + 1;
    spt = EndSec(e);
  }
  // One odd entry is not taken as evidence against the geometry; it is left to the later steps.
  if (count <= 1) return ZK_OK;
  std::string proposal = Msg(14, Num(heads), Num(spt));
  std::string disk = Msg(13, Num(di->EndOfArea / 2048), Num(di->XlatCylinders), Num(Heads(di)),
                         Num(Spt(di)));
  std::string text = Msg(12, Num(di->DiskNumber + 1u), disk, proposal);
  GetAppCallbacks()->MessageBox(text.c_str(), AF_NOTICE_FLAGS, nullptr, 0);
  DbgLog(4, "AutoFix: Disk Geometry error on disk %lu. %d partitions aligned to %lu heads, %lu sectors per track\n",
         di->DiskNumber, count, heads, spt);
  return ZK_BAD_TABLE;
}

// Compares the start CHS of each entry with its LBA start and, where they differ, reads both
// places to see which one holds a valid boot sector or table. If neither does, the entry is passed
// over.
ZKSTATUS AutoFix::ValidateStartSectors(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  const u32 heads = Heads(di), spt = Spt(di);
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    u32 sc = StartCyl(e), sh = StartHead(e), ss = StartSec(e);
    // The highest CHS value that fits marks a start CHS cannot express, so there is nothing to
    // compare.
    if (sc == 1023 && sh == heads - 1 && ss == spt) continue;
    u32 c = 0;
    u16 h = 0, s = 0;
    (void)LbaToChs(e->Start, di, &c, &h, &s);  // always ZK_OK
    // Above cylinder 1023 the stored cylinder cannot be right, so only head and sector must still
    // match. An entry whose CHS was rewritten with the cylinder clamped thus agrees on the next
    // pass.
    bool disagree = (c <= 1023 && sc != c) || sh != h || ss != s;
    // CHS sectors count from 1; sector 0 would make the subtraction below yield the wrong sector.
    if (!disagree || ss == 0) continue;
    // With 255 heads and 63 sectors, 0/1/1 gives (0 * 255 + 1) * 63 + 1 - 1 = 63.
    u64 chs64 = (static_cast<u64>(sc) * heads + sh) * spt + ss - 1;
    if (chs64 > 0xFFFFFFFFull) continue;
    u32 chs = static_cast<u32>(chs64);
    if (chs == e->Start) continue;
    bool lbaValid = afIsValidBootSector(di, e->Start, e->Kind);
    bool chsValid = afIsValidBootSector(di, chs, e->Kind);
    // Two plausible starts give no ground for choosing, so the repair stops with an error instead
    // of guessing.
    if (lbaValid && chsValid) {
      DbgLog(4, "AutoFix::ValidateStartSectors - Disk %lu CHS (%lu) and LBA (%lu) disagree but both point to valid boot sectors.\n",
             di->DiskNumber, chs, e->Start);
      return ZK_BAD_TABLE;
    }
    if (chsValid) {
      if (chs < e->Base) continue;  // no LBA can express it
      std::string why = Msg(24, Num(e->Start), Num(chs)) + Msg(23, AppName());
      DbgLog(4, "AutoFix::ValidateStartSectors - Disk %lu, fixing LBA value from %lu to %lu\n",
             di->DiskNumber, e->Start, chs);
      if (!afAsk(di, ZK_PROBLEM_BEGIN_START, chs, why.c_str())) return ZK_CANCELED;
      // Start is the sort key, so the entry leaves the list before it changes and is inserted
      // again afterwards.
      afRemoveEntry(list, e, false);
      e->Start = chs;
      // Only the LBA field needs changing, because the CHS bytes already name this sector.
      afSetEntryLba(e, chs - e->Base);
      // Another entry already starts there. This one is in no list now, so FreeEntryList would not
      // reach it and it must be deleted here.
      if (!afInsertEntry(list, e)) {
        delete e;
        return ZK_BAD_TABLE;
      }
      ZKSTATUS rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    }
    if (lbaValid) {
      EncodeChs(e->Raw + 1, c, h, s);
      std::string why = Msg(24, Num(e->Start), Num(chs)) + Msg(25, AppName());
      DbgLog(4, "AutoFix::ValidateStartSectors - Disk %lu, fixing CHS value from %lu to %lu\n",
             di->DiskNumber, chs, e->Start);
      if (!afAsk(di, ZK_PROBLEM_BEGIN_START, e->Start, why.c_str())) return ZK_CANCELED;
      ZKSTATUS rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    }
  }
  return ZK_OK;
}

namespace {

// The file-system length of an entry, 0 with *has false when there is none.
u32 FileSystemLength(DISK_INFO* di, const AUTOFIX_ENTRY* e, bool* has) {
  *has = false;
  // *has can end up true with a length of 0: the type and boot sector are acceptable but no usable
  // size was found. ValidatePartitionLength then refuses to repair a conflicting entry.
  u8 t = afEntryType(e);
  bool fat = IsFatLengthType(t);
  bool ntfsLike = t == 0x07 || t == 0x17;
  if (!fat && !ntfsLike) return 0;
  if (!afIsValidBootSector(di, e->Start, e->Kind)) return 0;
  u8 b[SECTOR_SIZE];
  if (phyReadNoOverride(di, e->Start, b, 1) != ZK_OK || Le16(b + 510) != 0xAA55) return 0;
  *has = true;
  if (fat) return FatTotal(b);
  // The NTFS sector count at offset 40 is 64 bits wide; its low half is taken, to match the 32-bit
  // length in the table.
  if (std::memcmp(b + 3, "NTFS", 4) == 0) return Le32(b + 40);
  if (std::memcmp(b + 54, "HPFS", 4) == 0) return FatTotal(b);
  return 0;
}

// Whether [start, end) collides with anything but the entry itself and the
// extended partition and links around it.
bool EndFits(const DISK_INFO* di, const AUTOFIX_ENTRY* e, u64 end) {
  // The list is sorted, so the next entry is the first thing the range can reach. Both limits may
  // be met exactly, because end is exclusive.
  if (end > di->EndOfArea) return false;
  return !(e->Next && end > e->Next->Start);
}

}  // namespace

// Weighs up to three lengths: the one from the end CHS, the LBA length field and the size the file
// system states. With a file system its size decides; without one, an extended partition or link
// is fitted to what it contains, and other kinds are refused when CHS and LBA disagree.
ZKSTATUS AutoFix::ValidatePartitionLength(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  const u32 heads = Heads(di), spt = Spt(di), cylUnit = heads * spt;
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    const u32 len = afEntryLength(e);
    if (len == 0) continue;
    const u64 end = static_cast<u64>(e->Start) + len;
    u32 c = 0;
    u16 h = 0, s = 0;
    (void)LbaToChs(Cap32(end - 1), di, &c, &h, &s);  // always ZK_OK
    const u32 E = EndCyl(e);
    bool disagree = false;
    u32 chsCyl = E;
    // Up to cylinder 1023 the stored end cylinder must match. Beyond that, a saturated 1022 or
    // 1023 or a wrapped value is accepted and the real cylinder is used instead: for cylinder 1500
    // that allows 1022, 1023 and 1500 - 1024 = 476.
    if (c <= 1023) {
      disagree = E != c;
    } else if (E >= 1022 || c % 1024 == E) {
      chsCyl = c;
    } else {
      disagree = true;
    }
    // This is an exclusive end without any adjustment, as sectors count from 1: 0/254/63 with 255
    // heads and 63 sectors gives 254 * 63 + 63 = 16065, the first sector of cylinder 1.
    u64 chsEnd = (static_cast<u64>(chsCyl) * heads + EndHead(e)) * spt + EndSec(e);
    // An end CHS at or before the start gives no usable length, so the LBA length stands in for
    // it.
    u64 chsLen = chsEnd > e->Start ? chsEnd - e->Start : len;
    bool hasFs = false;
    u32 L = FileSystemLength(di, e, &hasFs);
    if (hasFs) {
      if (L > len || L > chsLen) {
        u64 fsEnd = static_cast<u64>(e->Start) + L;
        bool pastSomething = fsEnd > di->EndOfArea || (e->Next && fsEnd > e->Next->Start);
        // The entry agrees with itself and ends on a cylinder boundary, while the file system
        // would run into the next entry or off the disk. The file system is then the part to
        // shorten; otherwise the entry is made to fit the file system.
        if (!disagree && pastSomething && h == heads - 1 && s == spt) {
          ZKSTATUS rc = TruncateFileSystem(di, e, L, Cap32(end));
          // ZK_OK with the flag still 0 means the file system was left alone, so the next entry is
          // examined.
          if (rc != ZK_OK || g_afTableWritten) return rc;
          continue;
        }
        disagree = true;
      }
      if (!disagree) continue;
      if (L == 0) {
        DbgLog(4, "AutoFix::ValidatePartitionLength - Partition length conflict with invalid boot sector length on disk %lu, startsect = %lu\n",
               di->DiskNumber, e->Start);
        return ZK_BAD_TABLE;
      }
      u64 fsEnd = static_cast<u64>(e->Start) + L;
      // The new end is the end of the cylinder holding the last file-system sector. At 16065
      // sectors per cylinder, a file system ending at 20000 gives 19999 / 16065 = 1 and an end of
      // 2 * 16065 = 32130; if that does not fit, 20000 is used.
      u32 lastCyl = Cap32((fsEnd - 1) / cylUnit);
      u64 newEnd = (static_cast<u64>(lastCyl) + 1) * cylUnit;
      // A cylinder end that would run into the next partition or past the disk
      // gives way to the file system's own end.
      if (!EndFits(di, e, newEnd)) newEnd = fsEnd;
      if (!EndFits(di, e, newEnd) || newEnd > 0xFFFFFFFFull) {
        DbgLog(4, "AutoFix::ValidatePartitionLength - Partition length conflict with no method to verify correct length on disk %lu, startsect = %lu\n",
               di->DiskNumber, e->Start);
        return ZK_BAD_TABLE;
      }
      u32 newLen = static_cast<u32>(newEnd - e->Start);
      std::string why = Msg(19) + Msg(20, Num(Cap32(chsLen)), Num(len), Num(L)) +
                        Msg(22, AppName(), Num(newLen));
      DbgLog(4, "AutoFix::ValidatePartitionLength - Changing partition length: Disk %lu, CHS was %lu, LBA was %lu, BootSector was: %lu, changing to: %lu\n",
             di->DiskNumber, Cap32(chsLen), len, L, newLen);
      afSetEntryEnd(di, e, static_cast<u32>(newEnd));
      if (!afAsk(di, ZK_PROBLEM_LENGTH, e->Start, why.c_str())) return ZK_CANCELED;
      ZKSTATUS rc = afWriteEntry(di, e);
      if (rc != ZK_OK) return rc;
      afConfirm();
      return ZK_OK;
    }
    if (!disagree) continue;
    u64 newEnd = 0;
    const char* line = nullptr;
    if (e->Kind == AF_KIND_EXTENDED) {
      u64 X = 0;
      // The contents of the extended partition follow it directly in the sorted list, so the scan
      // stops at the first entry of another kind. X is the end of the last one found and stays 0
      // when there is none.
      for (AUTOFIX_ENTRY* n = e->Next; n && (n->Kind == AF_KIND_LOGICAL || n->Kind == AF_KIND_LINK);
           n = n->Next)
        X = static_cast<u64>(n->Start) + afEntryLength(n);
      if (X) {
        // The LBA end is preferred when both ends cover the contents, or the end of the disk if
        // either runs past it. If one end covers them that one wins, and if neither does the
        // partition ends at X.
        bool underChs = X <= chsEnd, underLba = X <= end;
        if (underChs && underLba)
          newEnd = (chsEnd > di->EndOfArea || end > di->EndOfArea) ? di->EndOfArea : end;
        else if (underChs)
          newEnd = chsEnd;
        else if (underLba)
          newEnd = end;
        else
          newEnd = X;
      } else {
        // An empty extended partition takes the smaller of the two ends, rounded up to a cylinder.
        // An all-zero end CHS gives chsEnd 0 and is ignored.
        u64 m = chsEnd == 0 ? end : (chsEnd < end ? chsEnd : end);
        newEnd = RoundUpCyl(di, m);
      }
      line = "AutoFix::ValidatePartitionLength - Changing extended partition length: Disk %lu, CHS was %lu, LBA was %lu, changing to: %lu\n";
    } else if (e->Kind == AF_KIND_LINK) {
      // A link should span the logical partition that follows it. Without one, an end already on a
      // cylinder boundary is trusted, LBA before CHS.
      if (e->Next && e->Next->Kind == AF_KIND_LOGICAL)
        newEnd = static_cast<u64>(e->Next->Start) + afEntryLength(e->Next);
      else if (afIsCylinderMultiple(di, Cap32(end)))
        newEnd = end;
      else if (afIsCylinderMultiple(di, Cap32(chsEnd)))
        newEnd = chsEnd;
      else
        newEnd = RoundUpCyl(di, end);
      line = "AutoFix::ValidatePartitionLength - Changing epbr length: Disk %lu, CHS was %lu, LBA was %lu, changing to: %lu\n";
    } else {
      DbgLog(4, "AutoFix::ValidatePartitionLength - Partition length conflict with no method to verify correct length on disk %lu, startsect = %lu\n",
             di->DiskNumber, e->Start);
      return ZK_BAD_TABLE;
    }
    // afSetEntryEnd would ignore an end at or before the start, and the entry would then be
    // written back without a new length.
    if (newEnd <= e->Start || newEnd > 0xFFFFFFFFull) return ZK_BAD_TABLE;
    u32 newLen = static_cast<u32>(newEnd - e->Start);
    std::string why = Msg(19) + Msg(21, Num(Cap32(chsLen)), Num(len)) + Msg(22, AppName(), Num(newLen));
    // Both texts held by line take the same four numbers in the same order.
    DbgLog(4, line, di->DiskNumber, Cap32(chsLen), len, newLen);
    afSetEntryEnd(di, e, static_cast<u32>(newEnd));
    if (!afAsk(di, ZK_PROBLEM_LENGTH, e->Start, why.c_str())) return ZK_CANCELED;
    ZKSTATUS rc = afWriteEntry(di, e);
    if (rc != ZK_OK) return rc;
    afConfirm();
    return ZK_OK;
  }
  return ZK_OK;
}

// Looks for entries that reach into the next one, contents that stick out of their container, and
// entries past the end of the disk. Overlaps are cut with TruncateFileSystem, while containers are
// enlarged to hold their logical partitions.
ZKSTATUS AutoFix::CheckOverlap(DISK_INFO* di, AUTOFIX_ENTRY** list) {
  if (!di || !list) return ZK_BAD_PARAMETER;
  AUTOFIX_ENTRY* extended = nullptr;
  ZKSTATUS result = ZK_OK;
  for (AUTOFIX_ENTRY* e = *list; e; e = e->Next) {
    const u32 len = afEntryLength(e);
    u64 end = static_cast<u64>(e->Start) + len;
    if (e->Kind == AF_KIND_PRIMARY) {
      if (e->Next && e->Next->Start < end) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Overlaps next partition\n",
               di->DiskNumber, e->Start);
        ZKSTATUS rc = TruncateFileSystem(di, e, len, e->Next->Start);
        // When the cut is declined by TruncateFileSystem itself, ZK_OK comes back without a write
        // and the walk goes on, so an overlap can remain although the step succeeds.
        if (rc != ZK_OK || g_afTableWritten) return rc;
      }
      if (extended && e->Start < afEntryEnd(extended)) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Extended overlaps next primary.\n",
               di->DiskNumber, extended->Start);
        ZKSTATUS rc = TruncateFileSystem(di, extended, afEntryLength(extended), e->Start);
        if (rc != ZK_OK || g_afTableWritten) return rc;
      }
    } else if (e->Kind == AF_KIND_EXTENDED) {
      // Containers are not tested against the next entry, since what they contain normally starts
      // inside them. The extended entry is kept for comparison with the entries after it.
      extended = e;
    } else if (e->Kind == AF_KIND_LOGICAL) {
      if (e->Next && e->Next->Start < end) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Logical overlaps next partition\n",
               di->DiskNumber, e->Start);
        ZKSTATUS rc = TruncateFileSystem(di, e, len, e->Next->Start);
        if (rc != ZK_OK || g_afTableWritten) return rc;
      }
      if (extended && afEntryEnd(extended) < end) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Logical overlaps end of extended\n",
               di->DiskNumber, e->Start);
        afSetEntryEnd(di, extended, Cap32(end));
        if (!afAsk(di, ZK_PARTITIONS_OVERLAP, extended->Start, Msg(18).c_str())) return ZK_CANCELED;
        ZKSTATUS rc = afWriteEntry(di, extended);
        if (rc != ZK_OK) return rc;
        afConfirm();
        return ZK_OK;
      }
      // In sorted order the link to a table comes just before the logical partition described in
      // that table, so Prev is its container.
      AUTOFIX_ENTRY* link = e->Prev;
      if (link && link->Kind == AF_KIND_LINK && afEntryEnd(link) < end) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  EPBR size does not match logical.\n",
               di->DiskNumber, e->Start);
        afSetEntryEnd(di, link, Cap32(end));
        if (!afAsk(di, ZK_PARTITIONS_OVERLAP, link->Start, Msg(17).c_str())) return ZK_CANCELED;
        ZKSTATUS rc = afWriteEntry(di, link);
        if (rc != ZK_OK) return rc;
        afConfirm();
        return ZK_OK;
      }
    }
    end = static_cast<u64>(e->Start) + afEntryLength(e);
    // The recorded disk end may be too small, so the entry's last sector is read as a test. With
    // EndOfArea 1000000 and an entry from 900000 of 150000 sectors, sector 1049999 is tried: if it
    // can be read the recorded size grows, and a read fault means the entry must be cut.
    if (end > di->EndOfArea) {
      u8 b[SECTOR_SIZE];
      // A last sector beyond 32 bits cannot be addressed by the read, so it is treated as a read
      // fault without trying.
      ZKSTATUS rr = end - 1 > 0xFFFFFFFFull ? ZK_READ_FAULT : phyReadNoOverride(di, Cap32(end - 1), b, 1);
      if (rr == ZK_OK) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk is being extended from %lu to %lu.\n", di->EndOfArea,
               Cap32(end));
        // DiskSects follows only when it was the same as EndOfArea, so a deliberately different
        // value is kept.
        if (di->DiskSects == di->EndOfArea) di->DiskSects = Cap32(end);
        di->EndOfArea = Cap32(end);
        u32 unit = SectsPerCyl(di);
        u32 xunit = (di->XlatHeads ? di->XlatHeads : 1) * Spt(di);
        di->Cylinders = di->EndOfArea / (unit ? unit : 1);
        di->XlatCylinders = di->EndOfArea / (xunit ? xunit : 1);
      } else if (rr == ZK_READ_FAULT) {
        DbgLog(4, "AutoFix::CheckOverlap - Disk %lu Partition start = %lu.  Partition extends past end of disk.\n",
               di->DiskNumber, e->Start);
        // An entry starting at or after the disk end has nothing left to keep, so no cut is
        // attempted.
        if (di->EndOfArea > e->Start) {
          ZKSTATUS rc = TruncateFileSystem(di, e, afEntryLength(e), di->EndOfArea);
          if (rc != ZK_OK || g_afTableWritten) return rc;
        }
      } else {
        // Another error does not stop the walk. It is returned at the end if no later repair or
        // failure returns first.
        result = rr;
      }
    }
  }
  return result;
}

// Shortens an entry to newEnd together with the FAT volume inside it; an extended partition has
// just its entry changed. ZK_OK alone does not mean the cut was made: callers check
// g_afTableWritten to tell a cut from an entry left alone. currentLength limits which sectors and
// clusters are examined and appears in the question.
ZKSTATUS AutoFix::TruncateFileSystem(DISK_INFO* di, AUTOFIX_ENTRY* e, u32 currentLength,
                                     u32 newEnd) {
  if (!di || !e) return ZK_BAD_PARAMETER;
  if (newEnd <= e->Start) return ZK_OK;
  const u8 type = afEntryType(e);
  const u32 newLen = newEnd - e->Start;
  const bool fat32 = IsFat32TruncType(type);
  const bool fat = fat32 || IsFatTruncType(type);
  if (!fat && type != 0x05 && type != 0x0F) return ZK_OK;

  // Sectors of a FAT volume that change with its size, all read before anything
  // is written so that a failed read leaves the disk as it was.
  u8 boot[SECTOR_SIZE], backup[SECTOR_SIZE], info[SECTOR_SIZE], infoBackup[SECTOR_SIZE];
  u32 backupSect = 0, infoSect = 0, infoBackupSect = 0;
  bool hasBackup = false, hasInfo = false, hasInfoBackup = false;
  if (fat) {
    ZKSTATUS rc = phyReadNoOverride(di, e->Start, boot, 1);
    if (rc != ZK_OK) return rc;
    FAT_VOLUME_INFO vol;
    if (vol.ParseBootSector(boot) != ZK_OK) {
      DbgLog(4, "AutoFix::TruncateFileSystem - Disk %lu, start %lu: no FAT volume to verify, left alone\n",
             di->DiskNumber, e->Start);
      return ZK_OK;
    }
    // The reserved sectors, FATs and root directory must survive whole with some data area behind
    // them.
    if (newLen <= vol.FirstDataSect()) return ZK_OK;
    u8 probe[SECTOR_SIZE];
    std::memcpy(probe, boot, sizeof probe);
    // The cut is tried on a copy first, because the FAT type follows from the cluster count. A
    // FAT16 volume reduced below 4085 clusters, for example, would be read as FAT12.
    SetFatTotal(probe, newLen, vol.fatType == FAT_TYPE_32);
    FAT_VOLUME_INFO cut;
    if (cut.ParseBootSector(probe) != ZK_OK || cut.fatType != vol.fatType) {
      // Fewer clusters would make the volume read as another FAT type.
      DbgLog(4, "AutoFix::TruncateFileSystem - Disk %lu, start %lu: the cut would change the FAT type, left alone\n",
             di->DiskNumber, e->Start);
      return ZK_OK;
    }
    PhysFatIo io(di, e->Start, currentLength);
    // Without mirroring only the active FAT is current. With the first FAT at sector 32, 1000
    // sectors per FAT and FAT 1 active, reading starts at 1032.
    u32 fatStart = vol.firstFatSector + (vol.fatMirroring ? 0 : vol.activeFat * vol.sectorsPerFat);
    rc = vol.fat->ReadFat(&io, fatStart);
    if (rc != ZK_OK) return rc;
    u32 first = vol.SectorToCluster(newLen);
    u32 last = currentLength ? vol.SectorToCluster(currentLength - 1) : 0;
    if (last > vol.MaxCluster()) last = vol.MaxCluster();
    // Goes through the clusters from the one holding the first sector to be cut up to the last of
    // the volume. Numbering starts at 2. A single allocated cluster stops the cut; free and bad
    // ones hold no data to lose.
    for (u32 cl = first < 2 ? 2 : first; cl <= last && cl >= 2; ++cl) {
      u32 v = vol.GetNextCluster(cl);
      if (v != 0 && !FatIsBad(v)) return ZK_OK;  // data beyond the new end
    }
    SetFatTotal(boot, newLen, vol.fatType == FAT_TYPE_32);
    if (vol.fatType == FAT_TYPE_32) {
      u16 bk = Le16(boot + 50), fi = Le16(boot + 48);
      // 0 and 0xFFFF mean there is no such sector, and one beyond the new end will no longer
      // belong to the volume.
      if (bk != 0 && bk != 0xFFFF && bk < newLen) {
        backupSect = e->Start + bk;
        rc = phyReadNoOverride(di, backupSect, backup, 1);
        if (rc != ZK_OK) return rc;
        hasBackup = Le16(backup + 510) == 0xAA55;
        if (hasBackup) SetFatTotal(backup, newLen, true);
      }
      const u32 maxCluster = cut.MaxCluster();
      auto patchInfo = [&](u8* s) {
        // Without both signatures this is not a FAT32 information sector, and false keeps it from
        // being written.
        if (Le32(s) != 0x41615252 || Le32(s + 484) != 0x61417272) return false;
        Put32(s + 488, 0xFFFFFFFF);  // free count unknown
        // A next-free hint beyond the last remaining cluster would point outside the volume, so it
        // is reset to unknown.
        if (Le32(s + 492) != 0xFFFFFFFF && Le32(s + 492) > maxCluster) Put32(s + 492, 0xFFFFFFFF);
        return true;
      };
      if (fi != 0 && fi != 0xFFFF && fi < newLen) {
        infoSect = e->Start + fi;
        rc = phyReadNoOverride(di, infoSect, info, 1);
        if (rc != ZK_OK) return rc;
        hasInfo = patchInfo(info);
        // The second information sector lies as far behind the backup boot sector as the first
        // lies behind the main one: backup at 6 and information at 1 gives sector 7.
        if (hasBackup && static_cast<u64>(bk) + fi < newLen) {
          infoBackupSect = e->Start + bk + fi;
          rc = phyReadNoOverride(di, infoBackupSect, infoBackup, 1);
          if (rc != ZK_OK) return rc;
          hasInfoBackup = patchInfo(infoBackup);
        }
      }
    }
  }

  std::string why = Msg(28, AppName(), Num(currentLength), Num(newLen));
  // Up to here only the local buffers have changed, so a no leaves both the disk and the entry as
  // they were.
  if (!afAsk(di, ZK_PARTITIONS_OVERLAP, e->Start, why.c_str())) return ZK_CANCELED;
  if (fat) {
    g_afTableWritten = 1;
    // The volume shrinks before its table entry does. If a later write fails, the volume is
    // smaller than its partition, not reaching past its end.
    ZKSTATUS rc = phyWrite(di, e->Start, boot, 1);
    if (rc == ZK_OK && hasBackup) rc = phyWrite(di, backupSect, backup, 1);
    if (rc == ZK_OK && hasInfo) rc = phyWrite(di, infoSect, info, 1);
    if (rc == ZK_OK && hasInfoBackup) rc = phyWrite(di, infoBackupSect, infoBackup, 1);
    if (rc != ZK_OK) return rc;
  }
  afSetEntryEnd(di, e, newEnd);
  ZKSTATUS rc = afWriteEntry(di, e);
  if (rc != ZK_OK) return rc;
  afConfirm();
  return ZK_OK;
}
