// Partition records and partition-table reading.
#include "engine/disk/PI.h"

#include <cstring>
#include <vector>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/LeBytes.h"
#include "engine/core/Options.h"
#include "engine/disk/Disk.h"
#include "engine/disk/ExtMoveMark.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PartKind.h"
#include "engine/disk/PtCheck.h"
#include "engine/disk/PtEdit.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/ZkLib.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/OsGates.h"
#include "fs/fat/FatRecover.h"

namespace {

// Highest sector number a u32 can hold. Sums of a start and an offset are formed in u64 and
// compared with it before they are narrowed for a disk call, because a wrapped sum would address a
// sector near the front of the disk.
constexpr u64 kMaxSector = 0xFFFFFFFFull;

u32 SectorsPerCylinder(const DISK_INFO* di) {
  return static_cast<u32>(di->Heads) * di->SectorsPerTrack;
}

// Saturates instead of wrapping: 0xFFFFFFF0 + 0x20 is 0x100000010, which a plain cast would turn
// into sector 0x10 but here becomes 0xFFFFFFFF.
u32 ClampSectors(u64 value) { return value > kMaxSector ? 0xFFFFFFFFu : static_cast<u32>(value); }

// Cylinders x heads x sectors per track, the size the geometry describes.
u32 GeometrySectors(const DISK_INFO* di) {
  return ClampSectors(static_cast<u64>(di->Cylinders) * di->Heads * di->SectorsPerTrack);
}

// The NetWare data goes first, while the record that leads to it still exists. The pointer is
// passed by value, so only the local copy is nulled; callers must drop their own pointer and any
// link to the record.
void FreeRecord(PART_INFO* pi) {
  FreeNetWareVolumeInfo(pi);
  (void)zkFreeMemory(&pi);  // a free: nothing to report
}

}  // namespace

u32 IsExtendedType(u8 type) { return type == 0x05 || type == 0x0F || type == 0x85; }

u32 IsFat32Type(u8 type) { return type == 0x0B || type == 0x0C || type == 0x1B || type == 0x1C; }

// Each of these is a visible type with bit 0x10 added, such as 0x16 for 0x06 and 0x1C for 0x0C.
bool IsHiddenType(u8 type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E:
      return true;
    default:
      return false;
  }
}

// Builds a zeroed record, fills it from the table entry, then lets the partition's own sectors
// refine it. With insert set the disk's list owns the result; otherwise it is a private copy the
// caller must free. Type 0 skips kind detection and the ratings. On failure no record survives and
// *out stays null.
ZKSTATUS NewPi(DISK_INFO* di, u8 bootMgrValue, const char* bootMgrName, u8 bootFlag, u32 start,
               u32 length, u8 type, u32 tableSect, u8 slot, u32 insert, PART_INFO** out) {
  if (out) *out = nullptr;
  if (!di) return ZK_NO_BOOT_DISK;
  PART_INFO* pi = nullptr;
  ZKSTATUS rc = zkGetMemory(sizeof(PART_INFO), &pi);
  if (rc != ZK_OK) return rc;
  std::memset(pi, 0, sizeof(PART_INFO));

  pi->Disk = di;
  if (bootFlag) pi->Flags |= PI_ACTIVE;
  if (tableSect) pi->Flags |= PI_LOGICAL;
  // End is exclusive and 64-bit, so start + length cannot wrap. A partition that ends exactly at
  // Sects1024 is not marked as beyond it.
  const u64 end = static_cast<u64>(start) + length;
  if (end > di->Sects1024) pi->Flags |= PI_BEYOND_1024;

  pi->StartSect = start;
  pi->NumSects = length;
  pi->VolumeSects = length;
  pi->UsedSects = length;
  pi->MaxSize = length;
  pi->FileCount = 1;
  const u32 spc = SectorsPerCylinder(di);
  pi->SectsPerCyl = spc;
  // Distance to the next cylinder boundary: with 16065 sectors per cylinder, start 63 gives 16002.
  // A start on a boundary gives a full 16065, not 0. Empty geometry gives 0 and avoids the
  // division.
  pi->ToNextCyl = spc ? spc - start % spc : 0;
  pi->TableSect = tableSect;
  pi->Slot = slot;
  pi->Type = type;
  pi->Kind = PK_OTHER;
  pi->DriveLetter = PI_NO_LETTER;
  // The name need not be terminated within its 8 bytes, so the copy stops at 8 or at a NUL.
  // Trailing blanks are then cut, so "DOS" padded with five spaces is kept as "DOS".
  if (bootMgrName) {
    u32 n = 0;
    while (n < 8 && bootMgrName[n]) {
      pi->BootMgrName[n] = bootMgrName[n];
      ++n;
    }
    while (n > 0 && pi->BootMgrName[n - 1] == ' ') pi->BootMgrName[--n] = '\0';
  }
  pi->BootMgrValue = bootMgrValue;
  pi->BytesPerSect = 512;
  pi->SectUnits = 1;
  pi->Flags |= PI_VALID;
  // A private copy must never become the disk's primary extended partition.
  if (!insert) pi->Flags |= PI_PRIVATE;

  if (type != 0) {
    // The last sector, not the exclusive end, picks the cylinder: with 16065 sectors per cylinder
    // an end of 16450560 belongs to cylinder 1023, while dividing the end itself would give 1024.
    if (end > di->EndOfArea && spc) {
      const u64 last = length ? end - 1 : end;
      (void)CheckDiskEndCylinder(di, ClampSectors(last / spc));  // a warning line only
    }
    // Detection may already have made this record the disk's primary extended partition, before it
    // is in the list. On failure that pointer has to be cleared before the record is freed, or it
    // would dangle.
    rc = DetectPartitionKind(pi);
    if (rc != ZK_OK) {
      if (di->PrimaryExtended == pi) di->PrimaryExtended = nullptr;
      FreeRecord(pi);
      return rc;
    }
    (void)ComputeLegalOps(pi);  // the ratings are in the record's flags
  }

  if (insert) (void)InsertPartInfo(di, pi);  // both are given: always ZK_OK
  if (out) *out = pi;
  return ZK_OK;
}

namespace {

// A guard type 0x3C left on a primary entry that heads a whole chain of partition
// records (a cut while the extended partition's start moved, before or after its
// links were rewritten): the entry gets its extended type back. Every record of
// the chain must be signed, carry no boot jump (a FAT volume's boot sector is left
// to the FAT recovery), keep its logical inside the range and link forward inside
// it; a chain half rewritten stays as it is.
bool WholeChainAt(DISK_INFO* di, u32 start, u64 end) {
  u32 sector = start;
  // Links must strictly rise, so a chain cannot loop; the count bounds the number of reads. A
  // chain that has not ended after 128 records counts as not whole.
  for (u32 n = 0; n < 128; ++n) {
    u8 r[512];
    if (phyRead(di, sector, r, 1) != ZK_OK) return false;
    if (r[510] != 0x55 || r[511] != 0xAA || r[0] == 0xEB || r[0] == 0xE9) return false;
    const u8* own = r + PT_OFFSET_ENTRIES;
    const u8* link = own + 16;
    if (own[4] != 0) {
      // A logical counts from its own record, a link from the head of the chain. With the head at
      // 63 and a record at 20063, a logical offset of 63 means sector 20126, while a link value of
      // 40000 means sector 40063.
      const u64 first = static_cast<u64>(sector) + Le32(own + 8);
      if (IsExtendedType(own[4]) || Le32(own + 8) == 0 || Le32(own + 12) == 0 || first + Le32(own + 12) > end)
        return false;
    }
    // An empty second entry ends the chain, and only here is it accepted. The first entry may be
    // empty in any record, since an extended partition can hold a record without a logical.
    if (link[4] == 0) return true;
    const u64 next = static_cast<u64>(start) + Le32(link + 8);
    if (!IsExtendedType(link[4]) || next <= sector || next >= end) return false;
    sector = static_cast<u32>(next);
  }
  return false;
}

// A partition record of the chain: signed, no boot jump, its logical inside the range.
bool ChainRecord(DISK_INFO* di, u32 sector, u64 end, u8* r) {
  // The sector stays in r on success, so the caller can take the link from it without another
  // read.
  if (phyRead(di, sector, r, 1) != ZK_OK) return false;
  if (r[510] != 0x55 || r[511] != 0xAA || r[0] == 0xEB || r[0] == 0xE9) return false;
  const u8* own = r + PT_OFFSET_ENTRIES;
  if (own[4] == 0) return true;
  const u64 first = static_cast<u64>(sector) + Le32(own + 8);
  return !IsExtendedType(own[4]) && Le32(own + 8) != 0 && Le32(own + 12) != 0 && first + Le32(own + 12) <= end;
}

// A chain cut while its start moved: the head carries the old start, the links
// from the head on count from the new start up to one record and from the old
// start after it (they are rewritten in chain order). The links still counting
// from the old start are rewritten; false (nothing written) unless the chain
// so read is whole.
bool FinishMovedChain(DISK_INFO* di, u32 start, u64 end) {
  u8 r[512];
  // The mark must name the sector it lies in. A head copied elsewhere with its mark therefore does
  // not pass for the head of this chain. These are the three words MarkMovedExtendedHead writes.
  if (!ChainRecord(di, start, end, r) || Le32(r) != PT_EXT_MOVE_MARK || Le32(r + 8) != start) return false;
  const u32 old = Le32(r + 4);
  if (old == start || old == 0) return false;
  struct Link {
    u32 sector, next;
  };
  // Links to rewrite are only collected during the walk. Writing waits until the end of the chain
  // is reached, so a chain that fails halfway leaves the disk as it was.
  std::vector<Link> stale;
  // Set at the first link that counts from the old start and never reset: links are rewritten in
  // chain order, so none after it can count from the new one. Without this a later stale link
  // could match a wrong record by chance.
  bool fromOld = false;
  u32 sector = start;
  for (u32 n = 0; n < 128; ++n) {
    if (n > 0 && !ChainRecord(di, sector, end, r)) return false;
    const u8* link = r + PT_OFFSET_ENTRIES + 16;
    if (link[4] == 0) {
      // Each sector is read afresh and only its link changes, so the head keeps its mark. The
      // writes follow chain order: a cut between two of them leaves new links in front and old
      // ones behind, the form this function can read again.
      for (const Link& l : stale) {
        u8 t[512];
        if (phyRead(di, l.sector, t, 1) != ZK_OK) return false;
        Put32(t + PT_OFFSET_ENTRIES + 16 + 8, l.next - start);
        if (phyWrite(di, l.sector, t, 1) != ZK_OK) return false;
      }
      DbgPrintf("\nInitPi: chain at %lu finished moving from %lu (%lu links)", start, old,
                static_cast<u32>(stale.size()));
      return true;
    }
    if (!IsExtendedType(link[4])) return false;
    u8 peek[512];
    // A candidate must lie forward, inside the range, and itself be a sound record. It is read
    // into peek so that r, which link points into, stays intact.
    auto fits = [&](u64 next) {
      return next > sector && next < end && ChainRecord(di, static_cast<u32>(next), end, peek);
    };
    // With the new start 63, the old one 2063 and a link value of 5000, the candidates are 5063
    // and 7063. If only 7063 holds a record, the link is stale and is later rewritten as 7063 - 63
    // = 7000.
    const u64 byNew = static_cast<u64>(start) + Le32(link + 8);
    const u64 byOld = static_cast<u64>(old) + Le32(link + 8);
    u64 next = 0;
    if (!fromOld && fits(byNew)) {
      next = byNew;
    } else if (fits(byOld)) {
      next = byOld;
      fromOld = true;
      stale.push_back({sector, static_cast<u32>(next)});
    } else {
      return false;
    }
    sector = static_cast<u32>(next);
  }
  return false;
}

void RestoreExtendedGuard(PT_ENTRY* entry, DISK_INFO* di, u32 tableSect, u8 slot) {
  const u64 end = static_cast<u64>(entry->StartLba) + entry->NumSects;
  // Only entries of the MBR qualify, and the range must be non-empty and end on the disk. A
  // DiskSects of 0 means the size is unknown, and the end is then not checked.
  if (tableSect != 0 || entry->StartLba == 0 || entry->NumSects == 0 || (di->DiskSects && end > di->DiskSects))
    return;
  // The chain is first tried as it stands, which writes nothing. The repair runs only when that
  // fails.
  if (!WholeChainAt(di, entry->StartLba, end) && !FinishMovedChain(di, entry->StartLba, end)) return;
  u8 t[512];
  // The type byte is set in a fresh read of sector 0 and the caller's entry changes only after the
  // write succeeds. On any failure the entry is still 0x3C and InitPi goes on to the FAT recovery.
  if (phyRead(di, 0, t, 1) != ZK_OK) return;
  const u8 type = end > di->Sects1024 ? 0x0F : 0x05;
  t[PT_OFFSET_ENTRIES + 16 * slot + 4] = type;
  if (phyWrite(di, 0, t, 1) != ZK_OK) return;
  DbgPrintf("\nInitPi: slot %u of type 0x3C heads partition records; typed 0x%02X again", static_cast<unsigned>(slot),
            static_cast<unsigned>(type));
  entry->Type = type;
}

}  // namespace

// Turns one table entry into a record in the disk's list, after finishing any interrupted
// operation it shows. The entry in copy is changed: for tableSect other than 0 its start becomes
// absolute, so a second call on the same copy would add the base twice. A bad table can return
// ZK_OK through BadMbr; callers tell it by DI_BAD_PT.
ZKSTATUS InitPi(TABLE_SECTOR* copy, DISK_INFO* di, u32 tableSect, u8 slot, u32 ignore) {
  if (!di) {
    DbgPrintf("\nInitPi: NULL di ptr");
    return ZK_NO_BOOT_DISK;
  }
  if (!copy || slot > 3) return ZK_BAD_PARAMETER;
  PT_ENTRY* entry = &copy->Entries[slot];

  if (entry->Type == 0x3C) RestoreExtendedGuard(entry, di, tableSect, slot);
  // Tested again because the restore above may have given the entry its extended type, and the FAT
  // recovery must then not touch it.
  if (entry->Type == 0x3C) {
    ZKSTATUS rc = ResumeInterruptedFatOperation(copy, di, tableSect, slot);
    if (rc != ZK_OK) {
      rc = BadMbr(di, rc, ignore);
      // The disk now holds its bad-table record only; no record joins it.
      if (rc != ZK_OK || (di->Flags & DI_BAD_PT)) return rc;
    }
  } else if (KindFromType(entry->Type) == PK_FAT || KindFromType(entry->Type) == PK_FAT32) {
    // A cut between the marks and the 0x3C byte leaves a visible type; the table
    // itself is sound, so a failure here is only logged.
    ZKSTATUS rc = ResumeInterruptedFatOperation(copy, di, tableSect, slot);
    if (rc != ZK_OK) DbgPrintf("\nInitPi: recovery of slot %u failed (%lu)", static_cast<unsigned>(slot), static_cast<unsigned long>(rc));
  }

  u8 bootMgrValue = 0;
  char bootMgrName[9] = {};
  const char* name = nullptr;
  // Start values outside the MBR are relative. A link counts from the primary extended partition,
  // which must therefore be on record before any link is read; a logical counts from the table
  // sector that holds it, whose boot manager fields also belong to it.
  if (tableSect != 0) {
    u32 base;
    if (IsExtendedType(entry->Type)) {
      if (!di->PrimaryExtended) return ZK_NO_EXTENDED;
      base = di->PrimaryExtended->StartSect;
    } else {
      base = tableSect;
      bootMgrValue = copy->BootMgrFlag;
      std::memcpy(bootMgrName, copy->BootMgrName, 8);
      name = bootMgrName;
    }
    // A start past 2^32 stays past the end of every disk rather than wrapping.
    entry->StartLba = ClampSectors(static_cast<u64>(entry->StartLba) + base);
  }

  PART_INFO* pi = nullptr;
  ZKSTATUS rc = NewPi(di, bootMgrValue, name, entry->BootFlag, entry->StartLba, entry->NumSects,
                      entry->Type, tableSect, slot, 1, &pi);
  // BadMbr frees every record of the disk, so pi must not be used after it on this path or the one
  // below, unless ignore is set.
  if (rc != ZK_OK) return BadMbr(di, rc, ignore);
  CheckTableEntry(di, entry, pi);
  rc = ReadNetWareVolumeInfo(pi);
  if (rc != ZK_OK) return BadMbr(di, rc, ignore);
  return ZK_OK;
}

// The type byte gives a first kind, then the matching reader looks at the partition's own sectors.
// Free-space records are left alone. Except for memory failure, an unreadable sector is not an
// error in these readers.
ZKSTATUS DetectPartitionKind(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (pi->Kind == PK_FREE) return ZK_OK;
  DISK_INFO* di = pi->Disk;
  pi->Kind = KindFromType(pi->Type);
  if (IsExtendedType(pi->Type)) {
    if (pi->TableSect != 0) {
      pi->Kind = PK_EPBR;
    } else {
      pi->Kind = PK_EXTENDED;
      // Only the first extended entry of the MBR is the base of the EPBR links.
      if (di && !(pi->Flags & PI_PRIVATE) && !di->PrimaryExtended) di->PrimaryExtended = pi;
    }
  }
  // One such entry marks the whole disk. CompleteDnPi later replaces all its records with a single
  // one through HandleLDM.
  if (pi->Type == 0x42 && di) di->Flags |= DI_DYNAMIC;

  switch (pi->Kind) {
    case PK_FAT:
    case PK_HPFS:
    case PK_FAT32:
      return ReadBootSectorInfo(pi);
    case PK_LINUX:
      return CheckSuperBlock(pi);
    default:
      break;
  }
  if (pi->Type == 0x82) return CheckSwapSignature(pi);
  return ZK_OK;
}

// A failed read only sets PI_NO_USAGE and returns ZK_OK, since a failure here would make InitPi
// condemn the whole table for one bad sector. FAT32 gets a second try at its backup boot sector, 6
// sectors on.
ZKSTATUS ReadBootSectorInfo(PART_INFO* pi) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  u8* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  ZKSTATUS rc = phyRead(pi->Disk, pi->StartSect, buffer, 1);
  if (rc != ZK_OK && IsFat32Type(pi->Type) && static_cast<u64>(pi->StartSect) + 6 <= kMaxSector)
    rc = phyRead(pi->Disk, pi->StartSect + 6, buffer, 1);
  if (rc != ZK_OK) {
    pi->Flags |= PI_NO_USAGE;
    (void)zkFreeMemory(&buffer);  // a free: nothing to report
    return ZK_OK;
  }
  rc = ApplyBootSector(pi, buffer);
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return rc;
}

// An ext superblock begins 1024 bytes into the volume, so sectors 2 and 3 are read. As with boot
// sectors, a failed read marks the record and does not fail the table.
ZKSTATUS CheckSuperBlock(PART_INFO* pi) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  u8* buffer = nullptr;
  if (zkGetMemory(2 * SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_MEMORY;
  ZKSTATUS rc = ZK_SECTOR_NOT_FOUND;   // "Sector not found": the superblock lies past 2^32
  if (static_cast<u64>(pi->StartSect) + 3 <= kMaxSector + 1)
    rc = phyRead(pi->Disk, pi->StartSect + 2, buffer, 2);
  if (rc != ZK_OK)
    pi->Flags |= PI_NO_USAGE;
  else
    ApplySuperBlock(pi, buffer);
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return ZK_OK;
}

ZKSTATUS CheckSwapSignature(PART_INFO* pi) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  u8* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) return ZK_NO_BUFFER;
  // Preset so that an unreadable signature leaves a plain record. The signature ends the first
  // 4096-byte page of a swap area, which puts it in sector 7.
  pi->Kind = PK_OTHER;
  if (static_cast<u64>(pi->StartSect) + 7 <= kMaxSector &&
      phyRead(pi->Disk, pi->StartSect + 7, buffer, 1) == ZK_OK)
    ApplySwapSignature(pi, buffer);
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return ZK_OK;
}

// Keeps the list sorted by start sector and takes ownership of the record. Inserting a record
// twice is harmless and returns ZK_OK.
ZKSTATUS InsertPartInfo(DISK_INFO* di, PART_INFO* pi) {
  if (!di || !pi) return ZK_BAD_PARAMETER;
  // A record already in the list would make it circular.
  for (PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (r == pi) return ZK_OK;

  const u32 start = pi->StartSect;
  const bool extendedType = IsExtendedType(pi->Type);
  const bool primaryExtended = extendedType && !(pi->Flags & PI_LOGICAL);
  const bool epbrLink = extendedType && (pi->Flags & PI_LOGICAL);
  PART_INFO** link = &di->FirstPi;
  while (*link) {
    const PART_INFO* r = *link;
    if (r->StartSect > start) break;
    // Order among equal starts: the primary extended partition goes first, a link record directly
    // after it, and anything else behind those already there. An extended partition at 63 whose
    // first link record also starts at 63 is thus listed as container, then link.
    if (r->StartSect == start) {
      if (primaryExtended) break;
      if (epbrLink && !(IsExtendedType(r->Type) && !(r->Flags & PI_LOGICAL))) break;
    }
    link = &(*link)->Next;
  }
  pi->Next = *link;
  *link = pi;
  // Once listed, the record may serve as the disk's primary extended partition. An existing one is
  // kept.
  pi->Flags &= ~PI_PRIVATE;
  if (primaryExtended && !di->PrimaryExtended) di->PrimaryExtended = pi;
  return ZK_OK;
}

// Next is read before its record is freed. PrimaryExtended points into the list, so it has to be
// cleared along with it.
void FreeDiskPartInfos(DISK_INFO* di) {
  if (!di) return;
  PART_INFO* pi = di->FirstPi;
  while (pi) {
    PART_INFO* next = pi->Next;
    FreeRecord(pi);
    pi = next;
  }
  di->FirstPi = nullptr;
  di->PrimaryExtended = nullptr;
}

// Replaces all records of the disk with one that stands for the bad table, and then reports ZK_OK
// so that other disks can still be read. With ignore set nothing changes. If the replacement
// cannot be allocated the list stays empty and the error is returned. Earlier pointers to the
// disk's records are invalid afterwards.
ZKSTATUS BadMbr(DISK_INFO* di, u32 error, u32 ignore) {
  if (error == 0 || ignore) return ZK_OK;
  if (!di) return error;
  DbgPrintf("BadMbr: Drive %d, Partition table error #%lu.\n", static_cast<int>(di->DiskNumber),
            error);
  FreeDiskPartInfos(di);
  PART_INFO* pi = nullptr;
  if (zkGetMemory(sizeof(PART_INFO), &pi) != ZK_OK) return error;
  std::memset(pi, 0, sizeof(PART_INFO));
  pi->Kind = PK_BAD_TABLE;
  // In a bad-table record this field carries the error number, not a sector.
  pi->TableSect = error;
  pi->Disk = di;
  pi->DriveLetter = PI_NO_LETTER;
  pi->NumSects = GeometrySectors(di);
  pi->VolumeSects = 0;
  di->FirstPi = pi;
  di->Flags |= DI_BAD_PT;
  return ZK_OK;
}

// Runs after the MBR entries are recorded. A dynamic disk is reduced first, which also clears
// PrimaryExtended and so skips the chain; otherwise the chain is expanded before the check, which
// needs the logicals in the list.
ZKSTATUS CompleteDnPi(DISK_INFO* di, u32 ignore) {
  DbgTraceEnter("CompleteDnPi", 68, __FILE__, __LINE__, 0);
  if (!di) {
    DbgLog(4, "di = NULL\n");
    DbgTraceExit("CompleteDnPi", ZK_NO_BOOT_DISK);
    return ZK_NO_BOOT_DISK;
  }
  ZKSTATUS rc = ZK_OK;
  if (di->Flags & DI_DYNAMIC) rc = HandleLDM(di);
  if (rc == ZK_OK && di->PrimaryExtended) rc = MakeExtendedPartInfo(di->PrimaryExtended, 1);
  if (rc == ZK_OK) {
    const ZKSTATUS found = CheckPartitionList(di, ignore);
    if (found != ZK_OK) rc = BadMbr(di, found, ignore);
  }
  DbgTraceExit("CompleteDnPi", rc);
  return rc;
}

// Leaves a single record that covers the disk's geometry from sector 0. When its allocation fails
// the list is already empty.
ZKSTATUS HandleLDM(DISK_INFO* di) {
  if (!di) return ZK_NO_BOOT_DISK;
  DbgPrintf("HandleLDM: Drive %d, unsupported partition type, make whole drive unaccessable.\n",
            static_cast<int>(di->DiskNumber));
  FreeDiskPartInfos(di);
  PART_INFO* pi = nullptr;
  if (zkGetMemory(sizeof(PART_INFO), &pi) != ZK_OK) {
    DbgPrintf("HandleLDM: Unable to allocate memory for partition info.\n");
    return ZK_NO_MEMORY;
  }
  std::memset(pi, 0, sizeof(PART_INFO));
  const u32 sectors = GeometrySectors(di);
  const u32 spc = SectorsPerCylinder(di);
  pi->Kind = PK_DYNAMIC;
  pi->Type = 0x42;
  pi->Disk = di;
  pi->DriveLetter = PI_NO_LETTER;
  pi->NumSects = sectors;
  pi->UsedSects = sectors;
  pi->VolumeSects = sectors;
  pi->FileCount = 1;
  pi->SectsPerCyl = spc;
  pi->ToNextCyl = spc;
  pi->BytesPerSect = 512;
  pi->SectUnits = 1;
  pi->OccupiedSects = sectors;
  pi->SectsPerUnit = 1;
  di->Flags |= DI_DYNAMIC;
  di->FirstPi = pi;
  return ZK_OK;
}

ZKSTATUS GetDriveAndSector(char letter, u32* diskNumber, u32* startSect) {
  if (!diskNumber || !startSect) return ZK_BAD_PARAMETER;
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return ZK_BAD_PARAMETER;
  // Letters are passed on as numbers from 1, so 'c' is folded to 'C' and becomes 3.
  return ntGetDriveAndSector(static_cast<u32>(letter - 'A' + 1), diskNumber, startSect);
}

DISK_INFO* FindDiskInfo(u32 diskNumber) {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    if (di->DiskNumber == diskNumber) return di;
  return nullptr;
}

// Asks for each letter's disk and start sector and matches them to the records, which must be
// complete by now. Letters on unlisted disks are passed over; those on dynamic disks only count as
// seen.
ZKSTATUS DriveLetters() {
  DbgTraceEnter("DriveLetters", 67, __FILE__, __LINE__, 0);
  DbgLog(5, "Query Windows for Drive Letters\n");
  u32 given = 0;
  u32 dynamicSeen = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    u32 diskNumber = 0;
    u32 start = 0;
    if (GetDriveAndSector(letter, &diskNumber, &start) != ZK_OK) continue;
    DISK_INFO* di = FindDiskInfo(diskNumber);
    if (!di) continue;
    if (di->Flags & DI_DYNAMIC) {
      dynamicSeen = 1;
      continue;
    }
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (pi->StartSect != start) continue;
      // Letters are tried in rising order, so a partition with several keeps the lowest, and a
      // letter it already had is not replaced.
      if (pi->DriveLetter == PI_NO_LETTER) {
        pi->DriveLetter = letter;
        pi->Flags |= PI_WINDOWS_LETTER;
        ++given;
      }
      break;
    }
  }
  if (given == 0 && dynamicSeen == 0) {
    DbgLog(4, "We're running under Windows but no drive letters exist\n");
    DbgTraceExit("DriveLetters", ZK_PARTITION_LETTER_UNKNOWN);
    // Windows PE and Windows on a remote drive may have no letters on these disks, so finding none
    // is not a failure there.
    if (zkIsWindowsPe() || zkIsWindowsOnRemoteDrive()) return ZK_OK;
    return ZK_PARTITION_LETTER_UNKNOWN;
  }
  DbgTraceExit("DriveLetters", ZK_OK);
  return ZK_OK;
}

// Reads one sector into buffer. A null pi stands for the active partition of the BIOS boot disk.
// Kinds outside the switch below, such as extended or bad-table records, are refused before any
// disk access.
ZKSTATUS ReadBootSect(PART_INFO* pi, void* buffer) {
  if (!buffer) return ZK_BAD_PARAMETER;
  if (!pi) {
    DISK_INFO* di = g_DiskList;
    while (di && !(di->Flags & DI_BIOS_BOOT)) di = di->Next;
    if (!di) {
      DbgPrintf("\nReadBootSect error locating Drive 80h.");
      return ZK_UNKNOWN_FS;
    }
    pi = di->FirstPi;
    while (pi && !(pi->Flags & PI_ACTIVE)) pi = pi->Next;
    if (!pi) {
      DbgPrintf("\nReadBootSect error locating the active partition.");
      return ZK_UNKNOWN_FS;
    }
  }
  switch (pi->Kind) {
    case PK_FAT:
    case PK_NTFS:
    case PK_HPFS:
    case PK_EXT2:
    case PK_FAT32:
    case PK_EXT3:
      break;
    default:
      return ZK_UNKNOWN_FS;
  }
  if (!pi->Disk) return ZK_NO_BOOT_DISK;
  ZKSTATUS rc = phyRead(pi->Disk, pi->StartSect, buffer, 1);
  if (rc != ZK_OK) {
    DbgPrintf("\nError %lu reading the boot record", static_cast<u32>(rc));
    if (pi->Kind == PK_FAT32) {
      DbgPrintf("\nReading the backup boot record (sector 6) of FAT32 volume.");
      rc = ZK_SECTOR_NOT_FOUND;   // "Sector not found": the backup lies past 2^32
      if (static_cast<u64>(pi->StartSect) + 6 <= kMaxSector)
        rc = phyRead(pi->Disk, pi->StartSect + 6, buffer, 1);
      if (rc != ZK_OK) DbgPrintf("\nError %lu reading the backup boot record", static_cast<u32>(rc));
    }
  }
  return rc;
}

// Reads the last sector of the cylinder to learn whether the disk really reaches that far.
// Cylinder 1023 with 16065 sectors per cylinder ends at 16450560, so sector 16450559 is read.
ZKSTATUS CheckDiskEndCylinder(DISK_INFO* di, u32 cylinder) {
  if (!di) return ZK_NO_BOOT_DISK;
  if (cylinder >= 1024 && !(di->Flags & DI_LARGE_ACCESS)) return ZK_CYLINDER_TOO_LARGE;
  const u64 last = (static_cast<u64>(cylinder) + 1) * SectorsPerCylinder(di);
  // Zero means the geometry is empty; without this test last - 1 would wrap.
  if (last == 0 || last - 1 > kMaxSector) return ZK_SECTOR_NOT_FOUND;
  const ZKSTATUS rc = TestReadSector(di, static_cast<u32>(last - 1));
  if (rc == ZK_OK)
    DbgLog(2, "Warning: The OS reported too few cylinders.  %lu cylinders are present.\r\n",
           di->Cylinders);
  return rc;
}

// Records in the head's first 12 bytes that its chain is moving, for FinishMovedChain to pick up
// after a cut. An oldStart of 0 clears all three words. The table and signature in the rest of the
// sector are written back unchanged.
ZKSTATUS MarkMovedExtendedHead(DISK_INFO* di, u32 head, u32 oldStart) {
  u8 r[SECTOR_SIZE];
  ZKSTATUS rc = phyReadNoOverride(di, head, r, 1);
  if (rc != ZK_OK) return rc;
  Put32(r, oldStart ? PT_EXT_MOVE_MARK : 0);
  Put32(r + 4, oldStart);
  Put32(r + 8, oldStart ? head : 0);
  return phyWrite(di, head, r, 1);
}
