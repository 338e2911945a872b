// Partition-table editing. Every change is written to disk first and the records
// are updated only after the write succeeded. Sums of sector numbers and counts are
// formed in 64 bits; a result past 2^32 is refused rather than wrapped.
#include "engine/disk/PtEdit.h"

#include <cstring>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServicesPartChange.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"
#include "fs/netware/NetWareServices.h"

namespace {

constexpr u64 kMaxSector = 0xFFFFFFFFull;

u32 ClampSectors(u64 value) { return value > kMaxSector ? 0xFFFFFFFFu : static_cast<u32>(value); }
u64 EndOf(const PART_INFO* pi) { return static_cast<u64>(pi->StartSect) + pi->NumSects; }
u32 Spc(const DISK_INFO* di) { return static_cast<u32>(di->Heads) * di->SectorsPerTrack; }

void PutU32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// One sector buffer from the engine's memory.
class SectorBuffer {
 public:
  SectorBuffer() { (void)zkGetMemory(SECTOR_SIZE, &data_); }  // null on failure: users test it
  ~SectorBuffer() { (void)zkFreeMemory(&data_); }
  SectorBuffer(const SectorBuffer&) = delete;
  SectorBuffer& operator=(const SectorBuffer&) = delete;
  u8* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  u8* data_ = nullptr;
};

// The CHS bytes of a sector; past cylinder 1023 the cylinder is capped and, for an
// end, head and sector become the last of the cylinder.
void EncodeChs(const DISK_INFO* di, u32 sector, u32 capCylinder, bool isEnd, u8* out3) {
  CHS_ADDRESS a{};
  (void)LbaToChs(sector, di, &a);  // always ZK_OK
  if (a.Cylinder > 1023) {
    a.Cylinder = capCylinder;
    if (isEnd) {
      a.Head = di->XlatHeads ? di->XlatHeads - 1u : 0u;
      a.Sector = di->XlatSectorsPerTrack;
    }
  }
  out3[0] = static_cast<u8>(a.Head);
  // Cylinder 1023 with sector 63 packs to 63 | 0xC0 = 0xFF here and to 0xFF in the low byte; with
  // head 254 the three bytes are FE FF FF.
  out3[1] = static_cast<u8>((a.Sector & 0x3F) | ((a.Cylinder >> 2) & 0xC0));
  out3[2] = static_cast<u8>(a.Cylinder);
}

// Fills one 16-byte entry for [first, last] with the LBA given.
void EncodeEntry(const DISK_INFO* di, u8* e, u32 first, u32 last, u8 bootFlag, u8 type, u32 lba,
                 u32 capCylinder) {
  std::memset(e, 0, 16);
  if (type == 0) return;
  e[0] = bootFlag;
  EncodeChs(di, first, capCylinder, false, e + 1);
  e[4] = type;
  EncodeChs(di, last, capCylinder, true, e + 5);
  PutU32(e + 8, lba);
  // Both ends are inclusive: 63 to 16064 gives 16002 sectors. Callers must see to it that last is
  // not below first.
  PutU32(e + 12, last - first + 1);
}

void Sign(u8* sector) {
  sector[PT_OFFSET_SIGNATURE] = 0x55;
  sector[PT_OFFSET_SIGNATURE + 1] = 0xAA;
}

// The LBA an entry in tableSect stores for a partition starting at first.
ZKSTATUS RelativeLba(const DISK_INFO* di, u32 tableSect, u8 type, u32 first, u32* lba) {
  if (tableSect == 0) {
    *lba = first;
    return ZK_OK;
  }
  // A link counts from the start of the primary extended partition, not from the EPBR that holds
  // it. With the extended partition at 2048 and the next EPBR at 206848 the link stores 204800; a
  // logical partition at 208896 in that EPBR stores 2048. A target before its base is refused,
  // since the subtraction would wrap.
  if (IsExtendedType(type)) {
    if (!di->PrimaryExtended) return ZK_NO_EXTENDED;
    if (first < di->PrimaryExtended->StartSect) return ZK_BAD_PARAMETER;
    *lba = first - di->PrimaryExtended->StartSect;
    return ZK_OK;
  }
  // A logical entry counts from its own EPBR sector, wherever that lies.
  if (first <= tableSect) return ZK_BAD_PARAMETER;
  *lba = first - tableSect;
  return ZK_OK;
}

void UpdateRecordExtent(PART_INFO* pi, u32 start, u32 length) {
  pi->StartSect = start;
  pi->NumSects = length;
  if (!(pi->MemberFlags & PIM_SET_MEMBER)) pi->VolumeSects = length;
  // Sectors up to the next cylinder: with 16065 per cylinder a start of 63 gives 16002, and a
  // start on a boundary gives the full 16065, not 0.
  if (pi->SectsPerCyl) pi->ToNextCyl = pi->SectsPerCyl - start % pi->SectsPerCyl;
  const DISK_INFO* di = pi->Disk;
  if (di) {
    if (EndOf(pi) > di->Sects1024)
      pi->Flags |= PI_BEYOND_1024;
    else
      pi->Flags &= ~PI_BEYOND_1024;
  }
}

bool IsLogicalPartitionRecord(const PART_INFO* pi) {
  return pi && (pi->Flags & PI_LOGICAL) && pi->Kind != PK_FREE && pi->Kind != PK_EPBR &&
         pi->Kind != PK_EXTENDED;
}

// The EPBR record that holds a logical partition: the record just before it.
PART_INFO* OwnEpbr(PART_INFO* pi) {
  // Position alone is not enough: the EPBR must also be the sector whose table names this
  // partition. Callers take null for a broken chain and refuse the work.
  PART_INFO* before = LastPartInfoBefore(pi, 1);
  if (before && before->Kind == PK_EPBR && before->StartSect == pi->TableSect) return before;
  return nullptr;
}

// The EPBR record that lies at a sector.
PART_INFO* EpbrAt(DISK_INFO* di, u32 sector) {
  for (PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r->Kind == PK_EPBR && r->StartSect == sector) return r;
  return nullptr;
}

// An area to keep out of the free space, set by RebuildFreeSpaceAroundArea and applied by
// AddFreeSpaceEntry. It stays in force for later rebuilds until it is set again; length 0 switches
// it off.
u32 g_reservedStart = 0;
u32 g_reservedLength = 0;

// Saved sectors, newest first. RestoreAll depends on that order.
SECTOR_BACKUP_NODE* g_backupHead = nullptr;
bool g_backupActive = false;

void FreeNodes() {
  while (g_backupHead) {
    SECTOR_BACKUP_NODE* n = g_backupHead;
    g_backupHead = n->Next;
    (void)zkFreeMemory(&n);  // a free: nothing to report
  }
}

}  // namespace

// ---- records that come from no entry ----

ZKSTATUS MakeExtendedPartInfo(PART_INFO* extended, u32 insert) {
  // The first EPBR lies at the extended start and no table entry points to it, so its record is
  // made here and carries neither table sector nor slot. Its length is one track, or reaches to
  // the end of the partition it describes: with the extended partition at 2048 and that partition
  // ending at 104096 it is 102048.
  if (!extended || !extended->Disk) return ZK_BAD_PARAMETER;
  DISK_INFO* di = extended->Disk;
  const u32 start = extended->StartSect;
  u64 length = di->SectorsPerTrack;
  // The logical partition of the first EPBR, which lies at the extended start.
  for (PART_INFO* r = extended->Next; r; r = r->Next) {
    if (r->StartSect < start) continue;
    if (!(r->Flags & PI_LOGICAL)) break;
    if (r->Kind == PK_FREE || r->Kind == PK_EPBR) continue;
    if (r->TableSect == start) length = EndOf(r) - start;
    break;
  }
  PART_INFO* epbr = nullptr;
  return NewPi(di, 0, nullptr, 0, start, ClampSectors(length), 0x05, PI_NO_TABLE_SECTOR,
               PI_NO_SLOT, insert, &epbr);
}

ZKSTATUS AddFreeSpaceEntry(u32 start, u32 length, DISK_INFO* di, u32 logical) {
  if (!di) return ZK_BAD_PARAMETER;
  if (length == 0) return ZK_OK;
  if (g_reservedLength) {
    u64 reservedEnd = static_cast<u64>(g_reservedStart) + g_reservedLength;
    const u32 t = di->SectorsPerTrack;
    // The end of the reserved area is rounded up to a track: 16065 plus 100 sectors with 63 per
    // track reserves up to 16191. A free area is shortened only when the reservation covers its
    // front.
    if (t) reservedEnd = (reservedEnd + t - 1) / t * t;
    const u64 end = static_cast<u64>(start) + length;
    if (reservedEnd > start && reservedEnd < end && g_reservedStart <= start) {
      length = static_cast<u32>(end - reservedEnd);
      start = static_cast<u32>(reservedEnd);
    }
  }
  PART_INFO* pi = nullptr;
  ZKSTATUS rc = NewPi(di, 0, nullptr, 0, start, length, 0, 0, PI_NO_SLOT, 0, &pi);
  if (rc != ZK_OK) return rc;
  // The record joins the list below, so it must not count as private; FreePartInfo would otherwise
  // release it without taking it out of the list.
  pi->Flags &= ~(PI_PRIVATE | PI_LOGICAL);
  if (logical) pi->Flags |= PI_LOGICAL;
  pi->TableSect = PI_NO_TABLE_SECTOR;
  pi->Kind = PK_FREE;
  pi->UsedSects = 0;
  pi->FreeSects = length;
  (void)InsertPartInfo(di, pi);  // both are given: always ZK_OK
  di->Flags |= DI_FREE_SPACE;
  return ComputeLegalOps(pi);
}

// Walks by the link that points to each record, so the first record needs no special case.
// Pointers to free-area records are dead afterwards, and callers read DI_FREE_SPACE beforehand
// because it is cleared here.
ZKSTATUS RemoveFreeSpaceEntries(DISK_INFO* di) {
  if (!di) return ZK_BAD_PARAMETER;
  PART_INFO** link = &di->FirstPi;
  while (*link) {
    PART_INFO* pi = *link;
    if (pi->Kind == PK_FREE) {
      *link = pi->Next;
      (void)zkFreeMemory(&pi);  // a free: nothing to report
    } else {
      link = &pi->Next;
    }
  }
  di->Flags &= ~DI_FREE_SPACE;
  return ZK_OK;
}

namespace {

// Adds [start, end) split at the disk's last sector.
ZKSTATUS AddArea(DISK_INFO* di, u64 start, u64 end, u32 logical, u64* sum) {
  if (end <= start || start > kMaxSector) return ZK_OK;
  if (end > kMaxSector + 1) end = kMaxSector + 1;
  ZKSTATUS rc = ZK_OK;
  // The geometry's end and DiskSects can differ. An area that crosses DiskSects becomes two
  // records, so that none mixes sectors below that limit with sectors beyond it.
  if (start < di->DiskSects && end > di->DiskSects) {
    rc = AddFreeSpaceEntry(static_cast<u32>(start), static_cast<u32>(di->DiskSects - start), di, logical);
    if (rc != ZK_OK) return rc;
    if (sum) *sum += di->DiskSects - start;
    start = di->DiskSects;
  }
  if (sum) *sum += end - start;
  return AddFreeSpaceEntry(static_cast<u32>(start), static_cast<u32>(end - start), di, logical);
}

u64 RoundUpU64(u64 v, u64 unit) { return unit ? (v + unit - 1) / unit * unit : v; }
u64 RoundDownU64(u64 v, u64 unit) { return unit ? v / unit * unit : v; }

}  // namespace

// Throws away the old free areas and derives new ones from the gaps: before the first record,
// between primary-level records, then inside the extended partition. Edits call it last, when the
// records have their new extents. On a disk with partitions it also refreshes MaxSize, which
// CheckPartitionEntryResize relies on.
ZKSTATUS RebuildFreeSpaceEntries(DISK_INFO* di) {
  if (!di) return ZK_BAD_PARAMETER;
  if (di->Flags & DI_BAD_PT) return ZK_OK;
  // Free areas are recomputed around the partitions. A list of free areas alone (the
  // whole-disk area of a disk without a table) stays as it stands.
  bool partitions = false;
  for (const PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r->Kind != PK_FREE) partitions = true;
  if (!partitions && di->FirstPi) {
    di->Flags |= DI_FREE_SPACE;
    return ZK_OK;
  }
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  const u64 t = di->SectorsPerTrack;
  const u64 c = Spc(di);
  const u64 g = static_cast<u64>(di->Cylinders) * di->Heads * di->SectorsPerTrack;
  ZKSTATUS rc = ZK_OK;

  if (!di->FirstPi) {
    // The first track stays out of the free space, since sector 0 holds the partition table.
    rc = AddArea(di, t, g, 0, nullptr);
    if (rc == ZK_OK) di->Flags |= DI_FREE_SPACE;
    return rc;
  }

  // Maximum sizes. Records are snapshotted first: free areas join the list below.
  PART_INFO* extended = nullptr;
  for (PART_INFO* r = di->FirstPi; r; r = r->Next) {
    if (r->Kind == PK_EXTENDED && !(r->Flags & PI_LOGICAL) && !extended) extended = r;
    u64 next = g;
    // What follows an extended partition in the list can be its own contents, so its room is
    // measured to the next primary-level record. The last record is measured to the end of the
    // geometry.
    const PART_INFO* n = (r->Kind == PK_EXTENDED) ? NextPrimaryLevelRecord(r) : r->Next;
    if (n) next = n->StartSect;
    r->MaxSize = next > r->StartSect ? ClampSectors(next - r->StartSect) : 0;
  }

  // Before the first record.
  const PART_INFO* first = di->FirstPi;
  if (first->StartSect >= c) rc = AddArea(di, t, first->StartSect, 0, nullptr);

  // Between primary-level records.
  const PART_INFO* previousPrimary = nullptr;
  for (PART_INFO* r = di->FirstPi; r && rc == ZK_OK; r = NextPrimaryLevelRecord(r)) {
    if (r->Flags & PI_LOGICAL) continue;
    if (r->Kind == PK_FREE) continue;
    u64 end = EndOf(r);
    // When the disk begins with type 0xDE, a 0xDF partition may end inside the one before it. The
    // gap is then measured from the further end, or the rest of the earlier partition would show
    // as free.
    if (r->Type == 0xDF && di->FirstPi->Type == 0xDE && previousPrimary && EndOf(previousPrimary) > end)
      end = EndOf(previousPrimary);
    previousPrimary = r;
    // Free areas added by this loop are already in the list, so the search for the next neighbour
    // passes over them.
    const PART_INFO* n = NextPrimaryLevelRecord(r);
    while (n && n->Kind == PK_FREE) n = NextPrimaryLevelRecord(const_cast<PART_INFO*>(n));
    const u64 next = n ? n->StartSect : g;
    // Free areas between primaries consist of whole cylinders. With 16065 sectors per cylinder, a
    // gap from 20000 to 50000 becomes 32130 to 48195, one cylinder.
    const u64 from = RoundUpU64(end, c);
    if (next >= from + c || (next > from && next - end >= c)) {
      const u64 to = RoundDownU64(next, c);
      if (to > from) rc = AddArea(di, from, to, 0, nullptr);
    }
  }

  // Inside the extended partition.
  if (extended && rc == ZK_OK) {
    const u64 extEnd = EndOf(extended);
    u64 sum = 0;
    for (PART_INFO* r = extended; r && rc == ZK_OK;) {
      PART_INFO* n = r->Next;
      while (n && n->Kind == PK_FREE) n = n->Next;
      if (r != extended && !(r->Flags & PI_LOGICAL)) break;
      // The first EPBR is the head of the chain and cannot go away, so its track stays taken even
      // when it is empty. An empty later EPBR gives up its own sectors to the free area.
      const bool firstEpbr = r->Kind == PK_EPBR && r->StartSect == extended->StartSect;
      u64 end;
      const bool nothingAfter = !n || !(n->Flags & PI_LOGICAL);
      if ((r->Kind == PK_EPBR && IsEmptyEpbr(r)) || (r->Kind == PK_EXTENDED && nothingAfter)) {
        end = static_cast<u64>(r->StartSect) + (firstEpbr ? t : 0);
      } else if (r->Kind == PK_EXTENDED) {
        end = r->StartSect;   // its contents follow
      } else {
        end = EndOf(r);
        if (!(r->Kind != PK_EPBR && r->Type == 0x05)) end = RoundUpU64(end, c);
      }
      u64 limit = extEnd;
      if (n && (n->Flags & PI_LOGICAL) && n->StartSect < limit) limit = n->StartSect;
      // Adding one track lets a gap count that is a cylinder less the EPBR's track. If the used
      // part ends at most a track past a cylinder boundary, the area starts one track after that
      // boundary: an end of 16065 gives 16128. Otherwise it starts at the next cylinder.
      if (limit > end && limit - end + t >= c) {
        const u64 down = RoundDownU64(end, c);
        const u64 from = (end - down <= t) ? down + t : RoundUpU64(end, c);
        const u64 to = RoundDownU64(limit, c);
        if (to > from) rc = AddArea(di, from, to, 1, &sum);
      }
      if (!n || !(n->Flags & PI_LOGICAL)) break;
      r = n;
    }
    extended->FreeSects = ClampSectors(sum);
    extended->UsedSects = extended->NumSects > sum ? static_cast<u32>(extended->NumSects - sum) : 0;
  }
  di->Flags |= DI_FREE_SPACE;
  return rc;
}

ZKSTATUS RebuildFreeSpaceAroundArea(u32 start, u32 length) {
  g_reservedStart = start;
  g_reservedLength = length;
  return g_DiskList ? RebuildFreeSpaceEntries(g_DiskList) : ZK_OK;
}

// Pass a variable of your own, not a record's Next field: it is set to null first, and a cleared
// link would cut the list. A listed record is unlinked before it is released; one that is not
// found answers ZK_BAD_POINTER but is released all the same.
ZKSTATUS FreePartInfo(PART_INFO** record) {
  if (!record || !*record) return ZK_BAD_PARAMETER;
  PART_INFO* pi = *record;
  *record = nullptr;
  ZKSTATUS rc = ZK_OK;
  if (!(pi->Flags & PI_PRIVATE)) {
    rc = ZK_BAD_POINTER;
    DISK_INFO* di = pi->Disk;
    if (di) {
      for (PART_INFO** link = &di->FirstPi; *link; link = &(*link)->Next) {
        if (*link == pi) {
          *link = pi->Next;
          rc = ZK_OK;
          break;
        }
      }
      if (di->PrimaryExtended == pi) di->PrimaryExtended = nullptr;
    }
  }
  FreeNetWareVolumeInfo(pi);
  (void)zkFreeMemory(&pi);  // a free: nothing to report
  return rc;
}

// ---- writing entries ----

ZKSTATUS zkUpdatePt(PART_INFO* pi, u32 newStart, u32 newEnd) {
  // newEnd is exclusive: 63 and 16065 describe 16002 sectors. The entry is changed in place in the
  // sector that holds it; a record without a slot, such as the first EPBR, has no entry and gets
  // only its new extent.
  if (!pi || !pi->Disk || newEnd < newStart) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  const u32 length = newEnd - newStart;
  DbgPrintf("\nzkUpdatePt: New start: %lu. Length: %lu\n", newStart, length);
  if (pi->Slot != PI_NO_SLOT) {
    if (pi->Slot > 3 || length == 0) return ZK_BAD_PARAMETER;
    SectorBuffer buffer;
    if (!buffer) return ZK_NO_BUFFER;
    u8* s = buffer.get();
    ZKSTATUS rc = phyRead(di, pi->TableSect, s, 1);
    if (rc != ZK_OK) return rc;
    u8* e = s + PT_OFFSET_ENTRIES + 16u * pi->Slot;
    // Boot flag and type come from the disk, not from the record. During a move the disk holds
    // 0x3C while the record keeps the real type, and this call must not end that state.
    const u8 bootFlag = e[0];
    const u8 type = e[4];
    u32 lba = 0;
    rc = RelativeLba(di, pi->TableSect, IsExtendedType(type) ? type : pi->Type, newStart, &lba);
    if (rc != ZK_OK) return rc;
    EncodeEntry(di, e, newStart, newEnd - 1, bootFlag, type ? type : pi->Type, lba,
                pi->Kind == PK_NETWARE ? 1022 : 1023);
    Sign(s);
    rc = phyWrite(di, pi->TableSect, s, 1);
    if (rc != ZK_OK) return rc;
  }
  UpdateRecordExtent(pi, newStart, length);
  return ZK_OK;
}

// Changes one slot and writes the other three back as they were read. Type 0 clears the slot, so
// first and last may both be 0 then. No record is touched; that is left to the caller.
ZKSTATUS WritePartitionTableEntry(DISK_INFO* di, u32 tableSect, u8 slot, u32 first, u32 last,
                                  u8 bootFlag, u8 type) {
  if (slot == PI_NO_SLOT) return ZK_OK;
  if (!di || slot > 3 || (type != 0 && last < first)) return ZK_BAD_PARAMETER;
  u32 lba = 0;
  if (type != 0) {
    ZKSTATUS rc = RelativeLba(di, tableSect, type, first, &lba);
    if (rc != ZK_OK) return rc;
  }
  SectorBuffer buffer;
  if (!buffer) return ZK_NO_BUFFER;
  u8* s = buffer.get();
  ZKSTATUS rc = phyRead(di, tableSect, s, 1);
  if (rc != ZK_OK) return rc;
  EncodeEntry(di, s + PT_OFFSET_ENTRIES + 16u * slot, first, last, bootFlag, type, lba,
              type == 0x65 ? 1022 : 1023);
  Sign(s);
  return phyWrite(di, tableSect, s, 1);
}

// Builds the sector from zeros rather than from what is on disk, so a logical partition, link or
// boot manager name that is not passed in is lost. first 0 means no logical partition, and
// nextFirst 0 ends the chain. All positions are absolute; the two different bases are subtracted
// here.
ZKSTATUS WriteEpbrEntries(DISK_INFO* di, u32 extendedStart, u32 epbrSect, u32 first, u32 last,
                          u8 bootFlag, u8 type, u32 nextFirst, u32 nextLast, u8 bootMgrValue,
                          const char* bootMgrName) {
  if (!di) return ZK_BAD_PARAMETER;
  // The partition must lie behind its EPBR because its LBA is stored as the distance from it; a
  // start at or before it would give 0 or wrap.
  if (first && (first <= epbrSect || last < first)) return ZK_BAD_PARAMETER;
  if (nextFirst && (nextFirst < extendedStart || nextLast < nextFirst)) return ZK_BAD_PARAMETER;
  SectorBuffer buffer;
  if (!buffer) return ZK_NO_BUFFER;
  u8* s = buffer.get();
  std::memset(s, 0, SECTOR_SIZE);
  // The logical always takes slot 0 and the link slot 1, as the records expect.
  if (first && type)
    EncodeEntry(di, s + PT_OFFSET_ENTRIES, first, last, bootFlag, type, first - epbrSect, 1023);
  if (nextFirst)
    EncodeEntry(di, s + PT_OFFSET_ENTRIES + 16, nextFirst, nextLast, 0, 0x05,
                nextFirst - extendedStart, 1023);
  if (bootMgrName && bootMgrName[0]) {
    s[PT_OFFSET_BOOTMGR_FLAG] = bootMgrValue;
    char name[16] = {};
    if (!(GetCodePageInfo(CP_KIND_BIOS) && CpHasKind(g_CallerStringKind) &&
          CpConvertString(CP_KIND_BIOS, name, g_CallerStringKind, bootMgrName, sizeof name)))
      std::strncpy(name, bootMgrName, 8);
    // Padded with blanks to 8 bytes.
    u32 n = 0;
    while (n < 8 && name[n]) ++n;
    for (u32 i = 0; i < 8; ++i) s[PT_OFFSET_BOOTMGR_NAME + i] = i < n ? static_cast<u8>(name[i]) : ' ';
  }
  Sign(s);
  return phyWrite(di, epbrSect, s, 1);
}

// Since WriteEpbrEntries starts from zeros, the partition this EPBR describes is written again
// from its record together with the new link. nextFirst 0 makes this EPBR the last one.
ZKSTATUS WriteEpbrLink(PART_INFO* epbr, u32 nextFirst, u32 nextLast) {
  if (!epbr || !epbr->Disk || epbr->Kind != PK_EPBR) return ZK_BAD_PARAMETER;
  DISK_INFO* di = epbr->Disk;
  if (!di->PrimaryExtended) return ZK_NO_EXTENDED;
  PART_INFO* logical = NextLogicalPartition(epbr);
  if (logical && logical->TableSect != epbr->StartSect) logical = nullptr;
  ZKSTATUS rc;
  if (logical) {
    // A partition being moved keeps 0x3C on disk until SetPartitionType gives it its type back.
    const u8 type = (logical->Flags & PI_MOVING) ? 0x3C : logical->Type;
    rc = WriteEpbrEntries(di, di->PrimaryExtended->StartSect, epbr->StartSect, logical->StartSect,
                          ClampSectors(EndOf(logical) - 1), (logical->Flags & PI_ACTIVE) ? 0x80 : 0,
                          type, nextFirst, nextLast, logical->BootMgrValue, logical->BootMgrName);
    if (rc == ZK_OK) logical->Slot = 0;
  } else {
    rc = WriteEpbrEntries(di, di->PrimaryExtended->StartSect, epbr->StartSect, 0, 0, 0, 0,
                          nextFirst, nextLast, 0, nullptr);
  }
  return rc;
}

// Writes an EPBR without a partition at newSect that links to the EPBR after the given one, and
// points that one's record at its new table. The given record itself is unchanged. A next EPBR at
// or before newSect would make the chain run backwards and is refused.
ZKSTATUS WriteEpbrSector(PART_INFO* epbr, u32 newSect) {
  if (!epbr || !epbr->Disk) return ZK_BAD_PARAMETER;
  DISK_INFO* di = epbr->Disk;
  if (!di->PrimaryExtended) return ZK_NO_EXTENDED;
  PART_INFO* next = FindNextEpbr(epbr);
  if (next && newSect >= next->StartSect) return ZK_EPBR_ORDER;
  ZKSTATUS rc = WriteEpbrEntries(di, di->PrimaryExtended->StartSect, newSect, 0, 0, 0, 0,
                                 next ? next->StartSect : 0,
                                 next ? ClampSectors(EndOf(next) - 1) : 0, 0, nullptr);
  if (rc == ZK_OK && next) {
    next->TableSect = newSect;
    next->Slot = 1;
  }
  return rc;
}

ZKSTATUS FillSectorWithF6(DISK_INFO* di, u32 sector) {
  if (!di) return ZK_BAD_PARAMETER;
  SectorBuffer buffer;
  if (!buffer) return ZK_NO_BUFFER;
  std::memset(buffer.get(), 0xF6, SECTOR_SIZE);
  return phyWrite(di, sector, buffer.get(), 1);
}

// ---- list helpers ----

s32 PartInfoClass(const PART_INFO* pi) {
  // Gives a record one class bit for the masks of FindPartInfoInRange and Meets. The kind is asked
  // before PI_LOGICAL because EPBRs and free areas inside the extended partition carry that flag
  // too. Null gives 0, which no mask matches.
  if (!pi) return 0;
  if (pi->Kind == PK_FREE) return PIC_FREE;
  if (pi->Kind == PK_EPBR) return PIC_EPBR;
  if (pi->Kind == PK_EXTENDED) return PIC_EXTENDED;
  if (pi->Flags & PI_LOGICAL) return PIC_LOGICAL;
  return PIC_PRIMARY;
}

PART_INFO* FindPartInfoInRange(PART_INFO* first, u32 firstSect, u32 lastSect, s32 classMask) {
  if (lastSect < firstSect) return nullptr;
  for (PART_INFO* r = first; r; r = r->Next) {
    if (classMask >= 0 && !(classMask & PartInfoClass(r))) continue;
    if (r->NumSects == 0) continue;
    if (r->StartSect <= lastSect && EndOf(r) - 1 >= firstSect) return r;
  }
  return nullptr;
}

PART_INFO* FindPartInfoByLetter(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* r = di->FirstPi; r; r = r->Next)
      if (r->DriveLetter == letter) return r;
  return nullptr;
}

PART_INFO* FindPrecedingEpbr(PART_INFO* pi) {
  if (!pi || !pi->Disk) return nullptr;
  DISK_INFO* di = pi->Disk;
  PART_INFO* r = di->PrimaryExtended ? di->PrimaryExtended : di->FirstPi;
  PART_INFO* found = nullptr;
  for (; r && r != pi; r = r->Next)
    if (r->Kind == PK_EPBR) found = r;
  // Reaching pi proves that it lies behind the starting record. For a record ahead of the extended
  // partition the walk runs off the end, and the EPBRs passed on the way mean nothing.
  return r == pi ? found : nullptr;
}

PART_INFO* FindNextEpbr(PART_INFO* pi) {
  if (!pi) return nullptr;
  for (PART_INFO* r = pi->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
    if (r->Kind == PK_EPBR) return r;
  return nullptr;
}

PART_INFO* NextPrimaryLevelRecord(PART_INFO* pi) {
  if (!pi) return nullptr;
  for (PART_INFO* r = pi->Next; r; r = r->Next)
    if (!(r->Flags & PI_LOGICAL)) return r;
  return nullptr;
}

PART_INFO* NextLogicalPartition(PART_INFO* pi) {
  if (!pi) return nullptr;
  PART_INFO* r = pi->Next;
  return IsLogicalPartitionRecord(r) ? r : nullptr;
}

PART_INFO* LastPartInfoBefore(PART_INFO* pi, u32 skipFree) {
  if (!pi || !pi->Disk) return nullptr;
  PART_INFO* last = nullptr;
  for (PART_INFO* r = pi->Disk->FirstPi; r && r != pi; r = r->Next)
    if (!(skipFree && r->Kind == PK_FREE)) last = r;
  return last;
}

ZKSTATUS InsertPartInfoWrap(DISK_INFO* di, PART_INFO* pi) {
  (void)InsertPartInfo(di, pi);  // its 4 for a null argument is no answer of this wrapper
  return ZK_OK;
}

u32 IsEmptyEpbr(const PART_INFO* pi) {
  if (!pi || pi->Kind != PK_EPBR) return 0;
  const PART_INFO* n = pi->Next;
  return (!n || n->Kind == PK_FREE || n->Kind == PK_EPBR || !(n->Flags & PI_LOGICAL)) ? 1 : 0;
}

// Makes a copy outside the list. PI_PRIVATE marks it: FreePartInfo then does not search the list
// for it, and FreePartInfoClone accepts nothing else.
PART_INFO* ClonePartInfo(const PART_INFO* pi) {
  if (!pi) return nullptr;
  PART_INFO* copy = nullptr;
  if (zkGetMemory(sizeof(PART_INFO), &copy) != ZK_OK) return nullptr;
  std::memcpy(copy, pi, sizeof(PART_INFO));
  copy->Flags |= PI_PRIVATE;
  copy->Next = nullptr;
  // The volume list stays with the original; a copy never frees it.
  copy->NetWareVolumes = nullptr;
  if (pi->FirstMember == pi) copy->FirstMember = copy;
  return copy;
}

ZKSTATUS FreePartInfoClone(PART_INFO** copy) {
  if (!copy || !*copy) return ZK_BAD_PARAMETER;
  if (!((*copy)->Flags & PI_PRIVATE)) return ZK_NOT_A_COPY;
  (void)zkFreeMemory(copy);  // a free: nothing to report
  return ZK_OK;
}

u32 RoundUpToMultiple(u32 value, u32 unit) {
  if (!unit) return value;
  return ClampSectors((static_cast<u64>(value) + unit - 1) / unit * unit);
}

u32 GetLogicalChainSpan(const PART_INFO* extended) {
  if (!extended) return 0;
  u64 furthest = extended->StartSect;
  for (const PART_INFO* r = extended->Next; r && (r->Flags & PI_LOGICAL); r = r->Next) {
    // A free area counts only by its start, so trailing free space does not lengthen the span. An
    // extended partition at 2048 whose last partition ends at 104096 gives 102048, with or without
    // free space behind it.
    const u64 end = r->Kind == PK_FREE ? r->StartSect : EndOf(r);
    if (end > furthest) furthest = end;
  }
  return ClampSectors(furthest - extended->StartSect);
}

// Rounds relative to base, not to sector 0. For base 63, unit 16065 and sector 20000 the offset
// 19937 is 3872 past a boundary, so down gives 16128 and up 32193; nearest takes 16128, as 2 x
// 3872 is below the unit. An exact half goes up, and a sector before base yields base.
u32 RoundToCylinder(u32 base, u32 unit, u32 sector, u32 mode) {
  if (sector < base || unit == 0) return sector < base ? base : sector;
  const u64 offset = sector - base;
  const u64 rem = offset % unit;
  const u64 down = static_cast<u64>(sector) - rem;
  const u64 up = rem ? down + unit : down;
  if (mode == ROUND_DOWN) return ClampSectors(down);
  if (mode == ROUND_NEAREST) return ClampSectors(rem * 2 >= unit ? up : down);
  return ClampSectors(up);
}

// Here sector is a length, rounded so that offset plus result falls on a boundary. For offset 63,
// unit 16065 and length 20000, 20063 is 3998 past a boundary, so down gives 16002 and up 32067.
// The smallest answer is the distance to the first boundary, so rounding down does not yield 0.
u32 RoundEndToCylinder(u32 offset, u32 unit, u32 sector, u32 mode) {
  if (unit == 0) return sector;
  const u64 o = offset % unit;
  const u64 floor = unit - o;
  if (sector < floor) return static_cast<u32>(floor);
  const u64 rem = (static_cast<u64>(sector) + o) % unit;
  const u64 down = static_cast<u64>(sector) - rem;
  const u64 up = rem ? down + unit : down;
  if (mode == ROUND_DOWN) return ClampSectors(down);
  if (mode == ROUND_NEAREST) return ClampSectors(rem * 2 >= unit ? up : down);
  return ClampSectors(up);
}

u8 ChooseFreeSlot(DISK_INFO* di, u8 wantedSlot) {
  if (!di) return PI_NO_SLOT;
  bool used[4] = {};
  bool any = false;
  for (const PART_INFO* r = di->FirstPi; r; r = r->Next) {
    if (r->Kind == PK_FREE) continue;
    any = true;
    // Only MBR entries occupy a primary slot; EPBR links have slots too, but in other table
    // sectors.
    if (!(r->Flags & PI_LOGICAL) && r->TableSect == 0 && r->Slot < 4) used[r->Slot] = true;
  }
  if (!any) return wantedSlot <= 3 ? wantedSlot : 0;
  if (wantedSlot <= 3 && !used[wantedSlot]) return wantedSlot;
  for (u8 i = 0; i < 4; ++i)
    if (!used[i]) return i;
  return PI_NO_SLOT;
}

namespace {

// Puts a record whose start changed back in its place in the sorted list.
void Reposition(PART_INFO* pi) {
  // Needed whenever StartSect changes, because neighbours, gaps and the chain are all read from
  // the order of the list.
  DISK_INFO* di = pi->Disk;
  for (PART_INFO** link = &di->FirstPi; *link; link = &(*link)->Next) {
    if (*link == pi) {
      *link = pi->Next;
      break;
    }
  }
  pi->Next = nullptr;
  const bool primaryExtended = di->PrimaryExtended == pi;
  (void)InsertPartInfo(di, pi);  // both are given: always ZK_OK
  if (primaryExtended) di->PrimaryExtended = pi;
}

// A record (other than those skipped) of the classes in mask that meets [first, end).
PART_INFO* Meets(DISK_INFO* di, u64 first, u64 end, s32 mask, const PART_INFO* skip1,
                 const PART_INFO* skip2 = nullptr, const PART_INFO* skip3 = nullptr) {
  // The range excludes end, unlike that of FindPartInfoInRange. An empty or backward range meets
  // nothing, which lets a shrinking extended partition pass when only the added range is tested.
  if (end <= first) return nullptr;
  for (PART_INFO* r = di->FirstPi; r; r = r->Next) {
    if (r == skip1 || r == skip2 || r == skip3 || r->NumSects == 0) continue;
    if (!(mask & PartInfoClass(r))) continue;
    if (r->StartSect < end && EndOf(r) > first) return r;
  }
  return nullptr;
}

constexpr s32 kTaken = PIC_PRIMARY | PIC_EXTENDED | PIC_EPBR | PIC_LOGICAL;

ZKSTATUS RebuildIf(DISK_INFO* di, bool hadFree) {
  return hadFree ? RebuildFreeSpaceEntries(di) : ZK_OK;
}

}  // namespace

// ---- resize, move, retype ----

ZKSTATUS CheckPartitionEntryResize(PART_INFO* pi, u32 newLength) {
  // Tests only and writes nothing. MaxSize comes from the last free-space rebuild and must be
  // current, or the limit is that of an older layout.
  if (!pi || !pi->Disk || pi->Kind == PK_EPBR || newLength == 0) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  if (newLength > pi->MaxSize) return ZK_TOO_LARGE;
  const u64 start = pi->StartSect;
  const u64 newEnd = start + newLength;
  if (newEnd > kMaxSector + 1 || newEnd > di->DiskSects) return ZK_BAD_PARAMETER;
  const u32 spc = Spc(di);
  // A DOS-type entry ends on a cylinder, or on a MiB as every current tool aligns.
  if ((pi->Flags & PI_DOS_TYPE) && spc && newEnd % spc != 0 && newEnd % 2048 != 0)
    return ZK_NOT_CYLINDER;
  const bool logical = IsLogicalPartitionRecord(pi);
  PART_INFO* epbr = nullptr;
  if (pi->Kind == PK_EXTENDED) {
    for (const PART_INFO* r = pi->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
      if (r->Kind != PK_FREE && r->Kind != PK_EPBR && EndOf(r) > newEnd) return ZK_BAD_PARAMETER;
    if (Meets(di, EndOf(pi), newEnd, PIC_PRIMARY | PIC_EXTENDED, pi)) return ZK_BAD_PARAMETER;
  } else if (logical) {
    epbr = OwnEpbr(pi);
    const bool growing = newEnd > EndOf(pi);
    if (!epbr) return growing ? ZK_EPBR_NOT_BEFORE : ZK_EPBR_NOT_BEFORE_2;
    if (Meets(di, start, newEnd, kTaken & ~PIC_EXTENDED, pi, epbr)) return ZK_BAD_PARAMETER;
    // Growing past the extended partition is allowed if no primary lies there, because
    // ResizePartitionEntry then enlarges the extended partition first.
    if (di->PrimaryExtended && newEnd > EndOf(di->PrimaryExtended) &&
        Meets(di, EndOf(di->PrimaryExtended), newEnd, PIC_PRIMARY | PIC_EXTENDED, di->PrimaryExtended))
      return ZK_BAD_PARAMETER;
  } else {
    if (Meets(di, start, newEnd, kTaken, pi)) return ZK_BAD_PARAMETER;
  }
  return ZK_OK;
}

ZKSTATUS ResizePartitionEntry(PART_INFO* pi, u32 newLength) {
  ZKSTATUS rc = CheckPartitionEntryResize(pi, newLength);
  if (rc != ZK_OK) return rc;
  DISK_INFO* di = pi->Disk;
  const u64 newEnd = static_cast<u64>(pi->StartSect) + newLength;
  const bool logical = IsLogicalPartitionRecord(pi);
  PART_INFO* epbr = logical && pi->Kind != PK_EXTENDED ? OwnEpbr(pi) : nullptr;
  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  const u32 end32 = static_cast<u32>(newEnd);
  if (!logical) {
    rc = zkUpdatePt(pi, pi->StartSect, end32);
  } else if (newEnd <= EndOf(pi)) {
    // Shrinking goes from the inside out: the partition first, then the range of its EPBR. If the
    // second write fails, the container is too large rather than too small.
    rc = zkUpdatePt(pi, pi->StartSect, end32);
    if (rc == ZK_OK) rc = zkUpdatePt(epbr, epbr->StartSect, end32);
    // An empty EPBR after the new end moves back to it, keeping its end; its sector
    // goes with it so that the chain stays whole.
    PART_INFO* following = pi->Next;
    while (following && following->Kind == PK_FREE) following = following->Next;
    if (rc == ZK_OK && following && following->Kind == PK_EPBR && IsEmptyEpbr(following) &&
        following->StartSect > end32 && following->Slot != PI_NO_SLOT) {
      SectorBuffer buffer;
      // The sector's copy is written at the new place before the link is turned to it, so the link
      // does not lead to a sector without an EPBR. A failed copy is not an error: the empty EPBR
      // then stays where it is.
      if (buffer && phyRead(di, following->StartSect, buffer.get(), 1) == ZK_OK) {
        // Its link (if any) counts from the extended start and stays valid.
        if (phyWrite(di, end32, buffer.get(), 1) == ZK_OK) {
          const u64 followingEnd = EndOf(following);
          rc = zkUpdatePt(following, end32, static_cast<u32>(followingEnd));
          if (rc == ZK_OK) Reposition(following);
        }
      }
    }
  } else {
    // Growing goes from the outside in, for the same reason: extended partition, EPBR, partition.
    // A failure stops the steps after it.
    PART_INFO* ext = di->PrimaryExtended;
    if (ext && EndOf(ext) < newEnd) rc = zkUpdatePt(ext, ext->StartSect, end32);
    if (rc == ZK_OK) rc = zkUpdatePt(epbr, epbr->StartSect, end32);
    if (rc == ZK_OK) rc = zkUpdatePt(pi, pi->StartSect, end32);
  }
  const ZKSTATUS rebuilt = RebuildIf(di, hadFree);
  return rc != ZK_OK ? rc : rebuilt;
}

// Moves the table data only, not the partition's contents. The EPBR travels with the partition and
// sits one track ahead of newStart. After the checks the new EPBR is written, then the link to it,
// and the moved records are updated only when all of these writes succeeded.
ZKSTATUS MoveLogicalPartitionEntry(PART_INFO* pi, u32 newStart, u32 newLength) {
  if (!pi || !pi->Disk || pi->Kind == PK_EPBR || newLength == 0) return ZK_BAD_PARAMETER;
  if (!IsLogicalPartitionRecord(pi)) return ZK_NOT_SUPPORTED;
  DISK_INFO* di = pi->Disk;
  PART_INFO* ext = di->PrimaryExtended;
  if (!ext) return ZK_NO_EXTENDED;
  PART_INFO* own = OwnEpbr(pi);
  if (!own) return ZK_EPBR_NOT_BEFORE_2;
  const u32 t = di->SectorsPerTrack;
  if (newStart <= t) return ZK_BAD_PARAMETER;
  const u32 e = newStart - t;
  const u64 end = static_cast<u64>(newStart) + newLength;
  if (e < ext->StartSect || end > EndOf(ext)) return ZK_BAD_PARAMETER;
  if (Meets(di, e, end, kTaken & ~PIC_EXTENDED, pi, own)) return ZK_BAD_PARAMETER;
  // The new EPBR must stay behind the sector that links to it, so that the chain runs upward.
  if (own->Slot != PI_NO_SLOT && e <= own->TableSect) return ZK_BAD_PARAMETER;
  // The first EPBR has no link that could be turned, since the chain is entered at the extended
  // start. If its partition moves away, an EPBR with only a link must take over that sector.
  const bool headMoves = own->Slot == PI_NO_SLOT && own->StartSect == ext->StartSect && e != ext->StartSect;

  PART_INFO* next = FindNextEpbr(pi);
  const u8 type = (pi->Flags & PI_MOVING) ? 0x3C : pi->Type;
  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  // When the EPBR goes to a new sector, no link leads there yet, so a failure here leaves the old
  // chain as it was.
  ZKSTATUS rc = WriteEpbrEntries(di, ext->StartSect, e, newStart, static_cast<u32>(end - 1),
                                 (pi->Flags & PI_ACTIVE) ? 0x80 : 0, type,
                                 next ? next->StartSect : 0, next ? ClampSectors(EndOf(next) - 1) : 0,
                                 pi->BootMgrValue, pi->BootMgrName);
  PART_INFO* head = nullptr;
  if (rc == ZK_OK && headMoves) {
    // The chain keeps its head at the extended start: an EPBR there now only links.
    rc = WriteEpbrEntries(di, ext->StartSect, ext->StartSect, 0, 0, 0, 0, e,
                          static_cast<u32>(end - 1), 0, nullptr);
    if (rc == ZK_OK)
      rc = NewPi(di, 0, nullptr, 0, ext->StartSect, t, 0x05, PI_NO_TABLE_SECTOR, PI_NO_SLOT, 0, &head);
  }
  if (rc == ZK_OK && !headMoves && own->Slot != PI_NO_SLOT)
    rc = zkUpdatePt(own, e, static_cast<u32>(end));
  if (rc != ZK_OK) {
    (void)RebuildIf(di, hadFree);  // already failing: the first status stands
    return rc;
  }
  UpdateRecordExtent(pi, newStart, newLength);
  pi->Slot = 0;
  pi->TableSect = e;
  if (next) {
    next->TableSect = e;
    next->Slot = 1;
  }
  UpdateRecordExtent(own, e, static_cast<u32>(end - e));
  if (headMoves) {
    own->TableSect = ext->StartSect;
    own->Slot = 1;
    (void)InsertPartInfo(di, head);  // made above: always ZK_OK
  } else if (own->Slot == PI_NO_SLOT) {
    own->TableSect = PI_NO_TABLE_SECTOR;
  }
  Reposition(own);
  Reposition(pi);
  return RebuildIf(di, hadFree);
}

ZKSTATUS SetPartitionType(PART_INFO* pi, u8 type, u8 kind) {
  if (!pi || !pi->Disk || pi->Slot > 3) return ZK_BAD_PARAMETER;
  DISK_INFO* di = pi->Disk;
  SectorBuffer buffer;
  if (!buffer) return ZK_NO_BUFFER;
  u8* s = buffer.get();
  ZKSTATUS rc = phyRead(di, pi->TableSect, s, 1);
  if (rc != ZK_OK) return rc;
  u8* e = s + PT_OFFSET_ENTRIES + 16u * pi->Slot;
  if (e[4] != type) {
    e[4] = type;
    rc = phyWrite(di, pi->TableSect, s, 1);
    if (rc != ZK_OK) return rc;
  }
  // 0x3C marks a move in progress. The record keeps its real Type and Kind, so they are still
  // known while the disk shows the mark.
  if (type == 0x3C) {
    pi->Flags |= PI_MOVING;
    return ZK_OK;
  }
  pi->Flags &= ~PI_MOVING;
  pi->Kind = kind;
  if (pi->Type != type) {
    pi->Type = type;
    zkRecordPartitionChange(100, pi, 0);
  }
  return ComputeLegalOps(pi);
}

// ---- delete and create ----

ZKSTATUS DropFollowingFreeEntries(PART_INFO* pi) {
  // Removes from the list what follows pi and holds no partition: a free area, or an empty EPBR
  // together with the free area behind it. An EPBR followed by its partition stays. The disk is
  // not written.
  if (!pi) return ZK_BAD_PARAMETER;
  PART_INFO* n = pi->Next;
  if (!n || !(n->Flags & PI_LOGICAL)) return ZK_OK;
  if (n->Kind == PK_FREE) return FreePartInfo(&n);
  if (n->Kind == PK_EPBR) {
    PART_INFO* after = n->Next;
    if (IsLogicalPartitionRecord(after)) return ZK_OK;
    // Both are records of the disk's list: the free answers ZK_OK.
    (void)FreePartInfo(&n);
    if (after && after->Kind == PK_FREE && (after->Flags & PI_LOGICAL)) (void)FreePartInfo(&after);
    return ZK_OK;
  }
  return ZK_UNEXPECTED_RECORD;
}

// Clears the entry on disk, then brings the list into line. Given an EPBR, it deletes the
// partition that EPBR describes. With free 0 the partition's record stays allocated and listed;
// with free set it is released and the caller's pointer becomes null.
ZKSTATUS DeletePartitionEntry(PART_INFO** record, u32 free) {
  if (!record || !*record || !(*record)->Disk) return ZK_BAD_PARAMETER;
  PART_INFO* pi = *record;
  DISK_INFO* di = pi->Disk;
  if (pi->Kind == PK_EPBR) {
    pi = NextLogicalPartition(pi);
    if (!pi) return ZK_BAD_PARAMETER;
  }
  if (pi->Kind == PK_FREE || pi->Kind == PK_BAD_TABLE) return ZK_BAD_PARAMETER;
  // Undo copies, taken only while a backup list is active (nothing in the program
  // starts one): a failed save leaves the undo short, and the delete goes on.
  if (pi->Slot != PI_NO_SLOT) (void)SECTOR_BACKUP_LIST::Save(di, pi->TableSect);
  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  ZKSTATUS rc = ZK_OK;

  if (IsLogicalPartitionRecord(pi)) {
    PART_INFO* own = OwnEpbr(pi);
    PART_INFO* ext = di->PrimaryExtended;
    if (!own || !ext) return ZK_EPBR_NOT_BEFORE_2;
    (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
    // An EPBR with a slot can be taken out of the chain: the one before it is linked to the one
    // after it, or loses its link if none follows. The first EPBR has no slot and must stay, so
    // only its partition entry is cleared.
    if (own->Slot != PI_NO_SLOT) {
      PART_INFO* previous = EpbrAt(di, own->TableSect);
      if (!previous) {
        (void)RebuildIf(di, hadFree);  // already failing: the first status stands
        return ZK_EPBR_NOT_BEFORE_2;
      }
      PART_INFO* next = FindNextEpbr(pi);
      if (next) {
        (void)SECTOR_BACKUP_LIST::Save(di, own->StartSect);
        (void)SECTOR_BACKUP_LIST::Save(di, previous->StartSect);
        rc = WriteEpbrLink(previous, next->StartSect, ClampSectors(EndOf(next) - 1));
        if (rc == ZK_OK) {
          next->TableSect = previous->StartSect;
          next->Slot = 1;
        }
      } else {
        (void)SECTOR_BACKUP_LIST::Save(di, previous->StartSect);
        rc = WritePartitionTableEntry(di, previous->StartSect, own->Slot, 0, 0, 0, 0);
      }
      if (rc == ZK_OK && free) (void)FreePartInfo(&own);  // a record of the list: ZK_OK
    } else {
      rc = WritePartitionTableEntry(di, pi->TableSect, pi->Slot, 0, 0, 0, 0);
      // Now empty, it covers just its own track, so the rest shows up as free in the rebuild.
      if (rc == ZK_OK) own->NumSects = di->SectorsPerTrack;
    }
  } else {
    (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
    if (pi->Kind == PK_NETWARE) {
      // Its volumes or its mirror group, then its areas: the first failure keeps the
      // entry, so no partition is reported gone while its partners or areas name it.
      if (pi->MemberFlags & (PIM_NW_MIRROR_1 | PIM_NW_MIRROR_2))
        rc = BreakNetWareMirror(pi);
      else if (pi->NetWareVolumes)
        rc = NetWareDeleteVolumesOf(pi);
      if (rc == ZK_OK) rc = NetWareClearAreaSectors(pi);
      if (rc != ZK_OK) {
        (void)RebuildIf(di, hadFree);  // already failing: the first status stands
        return rc;
      }
    }
    rc = WritePartitionTableEntry(di, pi->TableSect, pi->Slot, 0, 0, 0, 0);
    if (rc == ZK_OK && free && pi->Kind == PK_EXTENDED) {
      // FreePartInfo unlinks each record, so the next one to go is again pi->Next.
      while (pi->Next && (pi->Next->Flags & PI_LOGICAL)) {
        PART_INFO* r = pi->Next;
        (void)FreePartInfo(&r);  // a record of the list: ZK_OK
      }
    }
  }
  if (rc == ZK_OK) {
    // Recorded while the record still exists; the next step may release it.
    zkRecordPartitionChange(5, pi, 0);
    if (free) {
      (void)FreePartInfo(&pi);  // a record of the list: ZK_OK
      *record = nullptr;
    }
  }
  const ZKSTATUS rebuilt = RebuildIf(di, hadFree);
  return rc != ZK_OK ? rc : rebuilt;
}

namespace {

// Writes the boot program of the message resource as sector 0 when the disk has no
// signed MBR.
ZKSTATUS WriteMbrWhenMissing(DISK_INFO* di) {
  SectorBuffer buffer;
  if (!buffer) return ZK_NO_BUFFER;
  u8* s = buffer.get();
  ZKSTATUS rc = phyRead(di, 0, s, 1);
  if (rc != ZK_OK) return rc;
  if (s[510] == 0x55 && s[511] == 0xAA) return ZK_OK;
  std::memset(s, 0, SECTOR_SIZE);
  // A resource of another length counts as a failure, and the buffer is cleared again because part
  // of it may have been filled.
  if (GetResourceSection("LANGSPECIFIC", "MBR", s, SECTOR_SIZE) != static_cast<s32>(SECTOR_SIZE))
    std::memset(s, 0, SECTOR_SIZE);   // no boot program at hand: an empty table
  Sign(s);
  return phyWrite(di, 0, s, 1);
}

}  // namespace

// Whether the partition becomes logical depends on where start lies, not on a parameter. Refusals
// by position, slot or type come first. Then the sectors are written so that an EPBR is complete
// before an entry or link leads to it, and the records are made after those writes.
ZKSTATUS CreatePartition(DISK_INFO* di, u8 type, u32 start, u32 length, u8 wantedSlot, u32 fill,
                         PART_INFO** created) {
  if (created) *created = nullptr;
  if (!di) return ZK_BAD_PARAMETER;
  if (length == 0) return ZK_NO_SECTORS;
  if (di->Flags & (DI_BAD_PT | DI_DYNAMIC)) return ZK_BAD_PARAMETER;
  const u64 end = static_cast<u64>(start) + length;
  if (start == 0 || end > di->DiskSects || end > kMaxSector + 1) return ZK_BAD_PARAMETER;
  // Sectors saved before this point are dropped: putting them back later would overwrite the new
  // table.
  SECTOR_BACKUP_LIST::DropDisk(di);

  PART_INFO* ext = di->PrimaryExtended;
  const bool logical = ext && start >= ext->StartSect && start < EndOf(ext);
  const u32 t = di->SectorsPerTrack;

  // Everything that can refuse is decided before the first write.
  u8 slot = PI_NO_SLOT;
  PART_INFO* previous = nullptr;
  u32 epbrSect = 0, partStart = start, partLength = length;
  bool reuse = false;
  if (!logical) {
    if (IsExtendedType(type) && ext) return ZK_BAD_PARAMETER;   // one extended partition per disk
    slot = ChooseFreeSlot(di, wantedSlot);
    if (slot == PI_NO_SLOT) return ZK_NO_PRIMARY_SLOT;
    if (Meets(di, start, end, kTaken, nullptr)) {
      DbgPrintf("pi.886\n");
      return ZK_PARTITIONS_OVERLAP;   // "Partitions overlap"
    }
  } else {
    if (end > EndOf(ext)) {
      DbgPrintf("pi.900\n");
      return ZK_BAD_PARAMETER;
    }
    if (IsExtendedType(type)) return ZK_BAD_PARAMETER;
    for (PART_INFO* r = ext->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
      if (r->Kind == PK_EPBR && r->StartSect <= start) previous = r;
    // An empty EPBR at most one track ahead of start is used again instead of adding another. If
    // start is the EPBR's own sector, the partition moves one track on: start 2048, length 100000
    // and 63 per track give 2111 and 99937.
    if (previous && IsEmptyEpbr(previous) && start >= previous->StartSect &&
        static_cast<u64>(start) <= static_cast<u64>(previous->StartSect) + t) {
      reuse = true;
      epbrSect = previous->StartSect;
      if (start == epbrSect) {
        partStart = start + t;
        if (length <= t) {
          DbgPrintf("pi.944\n");
          return ZK_PARTITIONS_OVERLAP;
        }
        partLength = length - t;
      }
    } else {
      epbrSect = start;
      // The EPBR takes the first track of the area, so an area of one track or less leaves no
      // sector for the partition.
      if (length <= t) {
        DbgPrintf("pi.944\n");
        return ZK_PARTITIONS_OVERLAP;
      }
      partStart = start + t;
      partLength = length - t;
    }
    if (Meets(di, epbrSect, end, kTaken & ~PIC_EXTENDED, reuse ? previous : nullptr)) {
      DbgPrintf("pi.886\n");
      return ZK_PARTITIONS_OVERLAP;
    }
    if (!previous) return ZK_BAD_PARAMETER;
  }

  bool primaryOrExtended = false;
  for (const PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r->Kind != PK_FREE && !(r->Flags & PI_LOGICAL)) primaryOrExtended = true;
  ZKSTATUS rc = ZK_OK;
  if (!primaryOrExtended) {
    rc = WriteMbrWhenMissing(di);
    if (rc != ZK_OK) return rc;
  }

  const bool hadFree = (di->Flags & DI_FREE_SPACE) != 0;
  (void)RemoveFreeSpaceEntries(di);  // ZK_OK for a disk
  PART_INFO* pi = nullptr;
  if (!logical) {
    if (type == 0x05 || type == 0x0F) {
      if (SwIsSet(SW_FEX))
        type = 0x05;
      else
        type = end > di->Sects1024 ? 0x0F : 0x05;
    }
    if (fill && !IsExtendedType(type)) rc = FillSectorWithF6(di, start);
    // A new extended partition starts with an empty chain.
    if (rc == ZK_OK && IsExtendedType(type))
      rc = WriteEpbrEntries(di, start, start, 0, 0, 0, 0, 0, 0, 0, nullptr);
    // Written after the filler and the empty EPBR, so that an extended entry does not lead to old
    // sector contents.
    if (rc == ZK_OK) rc = WritePartitionTableEntry(di, 0, slot, start, static_cast<u32>(end - 1), 0, type);
    if (rc == ZK_OK) rc = NewPi(di, 0, nullptr, 0, start, length, type, 0, slot, 1, &pi);
    if (rc == ZK_OK && IsExtendedType(type) && di->PrimaryExtended == pi) rc = MakeExtendedPartInfo(pi, 1);
  } else {
    const u32 last = static_cast<u32>(end - 1);
    PART_INFO* next = nullptr;
    for (PART_INFO* r = previous->Next; r && (r->Flags & PI_LOGICAL); r = r->Next)
      if (r->Kind == PK_EPBR && r->StartSect > epbrSect) {
        next = r;
        break;
      }
    if (fill) rc = FillSectorWithF6(di, partStart);
    if (rc == ZK_OK)
      rc = WriteEpbrEntries(di, ext->StartSect, epbrSect, partStart, last, 0, type,
                            next ? next->StartSect : 0, next ? ClampSectors(EndOf(next) - 1) : 0, 0,
                            nullptr);
    PART_INFO* epbr = nullptr;
    u32 epbrTable = PI_NO_TABLE_SECTOR;
    u8 epbrSlot = PI_NO_SLOT;
    if (rc == ZK_OK && !reuse) {
      // The new EPBR already links to the next one, so turning the previous link now inserts it
      // without a moment in which the chain is broken.
      rc = WriteEpbrLink(previous, epbrSect, last);
      epbrTable = previous->StartSect;
      epbrSlot = 1;
    } else if (reuse) {
      // The place in the chain is taken over here, before the old record is released below.
      epbrTable = previous->Slot == PI_NO_SLOT ? PI_NO_TABLE_SECTOR : previous->TableSect;
      epbrSlot = previous->Slot;
    }
    if (rc == ZK_OK) {
      if (reuse) (void)FreePartInfo(&previous);  // a record of the list: ZK_OK
      rc = NewPi(di, 0, nullptr, 0, epbrSect, static_cast<u32>(end - epbrSect), 0x05, epbrTable,
                 epbrSlot, 1, &epbr);
    }
    if (rc == ZK_OK && epbr && epbrSlot != PI_NO_SLOT && reuse) {
      // The link to a reused EPBR now spans the new logical partition too.
      rc = zkUpdatePt(epbr, epbrSect, static_cast<u32>(end));
    }
    if (rc == ZK_OK && next) {
      next->TableSect = epbrSect;
      next->Slot = 1;
    }
    if (rc == ZK_OK) rc = NewPi(di, 0, nullptr, 0, partStart, partLength, type, epbrSect, 0, 1, &pi);
  }
  const ZKSTATUS rebuilt = RebuildIf(di, hadFree);
  if (rc != ZK_OK) return rc;
  if (created) *created = pi;
  return rebuilt;
}

// ---- saved sectors ----

ZKSTATUS SECTOR_BACKUP_LIST::Begin() {
  FreeNodes();
  g_backupActive = true;
  return ZK_OK;
}

// Without Begin this does nothing and reports success, so edits can call it unconditionally.
// Saving a sector twice keeps both states.
ZKSTATUS SECTOR_BACKUP_LIST::Save(DISK_INFO* di, u32 sector) {
  if (!g_backupActive) return ZK_OK;
  if (!di) return ZK_BAD_PARAMETER;
  SECTOR_BACKUP_NODE* node = nullptr;
  if (zkGetMemory(sizeof(SECTOR_BACKUP_NODE), &node) != ZK_OK) return ZK_NO_MEMORY;
  const ZKSTATUS rc = phyRead(di, sector, node->Data, 1);
  if (rc != ZK_OK) {
    (void)zkFreeMemory(&node);  // a free: nothing to report
    return rc;
  }
  node->Disk = di;
  node->Sector = sector;
  node->Next = g_backupHead;
  g_backupHead = node;
  return ZK_OK;
}

// If a sector was saved as A and later as B, B is written and then A, so the oldest state remains.
// It stops at the first failure and keeps the list either way.
ZKSTATUS SECTOR_BACKUP_LIST::RestoreAll() {
  for (SECTOR_BACKUP_NODE* n = g_backupHead; n; n = n->Next) {
    const ZKSTATUS rc = phyWrite(n->Disk, n->Sector, n->Data, 1);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Unlike RestoreAll it goes on after a failed write, reports the first failure and drops this
// disk's saved sectors, even those that could not be written.
ZKSTATUS SECTOR_BACKUP_LIST::RestoreDisk(DISK_INFO* di) {
  ZKSTATUS first = ZK_OK;
  SECTOR_BACKUP_NODE** link = &g_backupHead;
  while (*link) {
    SECTOR_BACKUP_NODE* n = *link;
    if (n->Disk == di) {
      const ZKSTATUS rc = phyWrite(n->Disk, n->Sector, n->Data, 1);
      if (rc != ZK_OK && first == ZK_OK) first = rc;
      *link = n->Next;
      (void)zkFreeMemory(&n);  // a free: nothing to report
    } else {
      link = &n->Next;
    }
  }
  return first;
}

void SECTOR_BACKUP_LIST::DropDisk(DISK_INFO* di) {
  SECTOR_BACKUP_NODE** link = &g_backupHead;
  while (*link) {
    SECTOR_BACKUP_NODE* n = *link;
    if (n->Disk == di) {
      *link = n->Next;
      (void)zkFreeMemory(&n);  // a free: nothing to report
    } else {
      link = &n->Next;
    }
  }
}

void SECTOR_BACKUP_LIST::Clear() { FreeNodes(); }

// Writes back everything still saved, so changes that are to stay need Clear before End. The list
// is emptied even when a write failed.
ZKSTATUS SECTOR_BACKUP_LIST::End() {
  ZKSTATUS rc = ZK_OK;
  if (g_backupHead) rc = RestoreAll();
  FreeNodes();
  g_backupActive = false;
  return rc;
}

u32 SECTOR_BACKUP_LIST::IsActive() { return g_backupActive ? 1 : 0; }

u32 SECTOR_BACKUP_LIST::Count() {
  u32 n = 0;
  for (const SECTOR_BACKUP_NODE* p = g_backupHead; p; p = p->Next) ++n;
  return n;
}
