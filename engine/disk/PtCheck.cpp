// Partition-table checks and the partition report. The entry checks compare each
// entry's CHS and LBA values with the disk's geometry; the list checks look for
// overlaps, EPBR placement and order. Findings are debug-log lines only; the list
// checks alone can fail a disk.
#include "engine/disk/PtCheck.h"

#include <cstdio>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/PI.h"
#include "engine/disk/ZkLib.h"

namespace {

constexpr u32 kLevel = 2;

struct Chs {
  u32 c;
  u32 h;
  u32 s;
};

// The top two bits of the sector byte are bits 8 and 9 of the cylinder. A sector byte of FF with a
// cylinder byte of FE gives 0xFE | 0x300 = 1022 and sector 63.
Chs DecodeChs(u8 head, u8 sectorByte, u8 cylinderLow) {
  return {static_cast<u32>(cylinderLow) | (static_cast<u32>(sectorByte & 0xC0) << 2), head,
          static_cast<u32>(sectorByte & 0x3F)};
}

// Works out where a sector lies by the disk's geometry. A last sector formed in 64 bits can pass
// the 32-bit range, so it is cut to 0xFFFFFFFF here instead of wrapping to a low sector.
Chs ActualChs(const DISK_INFO* di, u64 sector) {
  CHS_ADDRESS a{};
  // Always ZK_OK.
  (void)LbaToChs(sector > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(sector), di, &a);
  return {a.Cylinder, a.Head, a.Sector};
}

// (cylinder x heads + head) x sectors per track + sector - 1, in 64 bits.
s64 ChsToSector(const DISK_INFO* di, const Chs& chs) {
  // With 255 heads and 63 sectors per track, 1/0/1 gives (255 + 0) x 63 + 1 - 1 = 16065. The
  // result is signed because an all-zero CHS gives -1, which then differs from any real sector.
  return (static_cast<s64>(chs.c) * di->XlatHeads + chs.h) * di->XlatSectorsPerTrack +
         static_cast<s64>(chs.s) - 1;
}

u32 IsDosType(u8 type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E: case 0x11: case 0x14: case 0x16:
    case 0x1E: case 0x0B: case 0x0C: case 0x1B: case 0x1C: case 0x07: case 0x17:
      return 1;
    default:
      return 0;
  }
}

// 512-byte sectors give 2048 and 4096-byte sectors give 256. An unknown size of 0 counts as 512,
// and a result of 0 becomes 1, because the callers use the value as a divisor.
u32 SectorsPerMib(const PART_INFO* pi) {
  const u32 bps = pi->BytesPerSect ? pi->BytesPerSect : 512;
  const u32 n = 1048576u / bps;
  return n ? n : 1;
}

u64 EndOf(const PART_INFO* pi) { return static_cast<u64>(pi->StartSect) + pi->NumSects; }

}  // namespace

// The tests run from those that need only the CHS and the type to those that need the geometry, so
// a null disk still gets an answer from the first ones. CheckTableEntry asks once for the begin
// and once for the end, and checks computed values in place of a placeholder.
u32 IsChsPlaceholder(u32 c, u32 h, u32 s, const DISK_INFO* di, u8 type, u32 sector) {
  if (c == 1023) return 1;
  // The entry writer in PtEdit.cpp caps type 0x65 at cylinder 1022 instead of 1023, so 1022 can be
  // a cap as well.
  if (c == 1022 && (type == 0x65 || type == 0x3D || type == 0x69)) return 1;
  switch (type) {
    case 0x0E: case 0x1E: case 0x0C: case 0x1C: case 0x0F: case 0x85:
      return 1;
    default:
      break;
  }
  if (!di) return 0;
  const Chs actual = ActualChs(di, sector);
  // Catches a cylinder stored without its upper bits: real cylinder 1500 is kept as 1500 & 0x3FF =
  // 476. Head and sector must match too, or an ordinary wrong CHS would pass as a placeholder.
  if (actual.c > 1023 && (actual.c & 0x3FF) == c && actual.h == h && actual.s == s) return 1;
  const PART_INFO* ext = di->PrimaryExtended;
  if (ext && sector > ext->StartSect && static_cast<u64>(sector) < EndOf(ext)) {
    if (sector < di->Sects1024) return 0;
    if (c == 1022) return 1;
  }
  return sector > di->Sects1024 ? 1 : 0;
}

// Prints one row, then checks it. Both CHS values are decoded and also computed from the LBA
// values; the row shows the stored ones, and the checks use the computed ones wherever a
// placeholder was stored. The lasting effect on the record is PI_DOS_TYPE, which
// CheckPartitionList and CheckPartitionEntryResize read later.
void CheckTableEntry(DISK_INFO* di, PT_ENTRY* entry, PART_INFO* pi) {
  if (!di || !entry || !pi) return;
  if (IsDosType(entry->Type) && pi->Kind != PK_NTFS) pi->Flags |= PI_DOS_TYPE;
  const bool dos = (pi->Flags & PI_DOS_TYPE) != 0;
  // An extended type inside the chain is a link to a further EPBR. Its end and length findings are
  // worded as warnings, not errors.
  const bool link = IsExtendedType(pi->Type) && (pi->Flags & PI_LOGICAL);
  const u32 start = entry->StartLba;
  const u32 length = entry->NumSects;
  const u64 end = static_cast<u64>(start) + length;
  // The last sector is inclusive. An entry without sectors has none, so its start is used; end - 1
  // would name the sector before the partition.
  const u64 last = length ? end - 1 : start;

  Chs begin = DecodeChs(entry->StartHead, entry->StartSector, entry->StartCylinder);
  Chs finish = DecodeChs(entry->EndHead, entry->EndSector, entry->EndCylinder);
  const Chs actualBegin = ActualChs(di, start);
  const Chs actualEnd = ActualChs(di, last);
  const u32 lastSect = last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(last);

  if (pi->Slot == PI_NO_SLOT)
    DbgLog(kLevel, "      None -");
  else
    DbgLog(kLevel, "%10lu %d", pi->TableSect, static_cast<int>(pi->Slot));

  const bool beginPlaceholder = IsChsPlaceholder(begin.c, begin.h, begin.s, di, entry->Type, start);
  if (beginPlaceholder)
    DbgLog(kLevel, " %02X   [%4lu %4u %4u] %02X", static_cast<u32>(entry->BootFlag), begin.c, begin.h,
           begin.s, static_cast<u32>(entry->Type));
  else
    DbgLog(kLevel, " %02X    %4lu %4u %4u  %02X", static_cast<u32>(entry->BootFlag), begin.c, begin.h,
           begin.s, static_cast<u32>(entry->Type));

  const bool endPlaceholder =
      IsChsPlaceholder(finish.c, finish.h, finish.s, di, entry->Type, lastSect);
  if (endPlaceholder) {
    DbgLog(kLevel, " [%4lu %4u %4u] %10lu %10lu", finish.c, finish.h, finish.s, start, length);
    DbgLog(kLevel, " [Large Drive Placeholders]\r\n");
    DbgLog(kLevel, "                %7lu %4u %4u", actualBegin.c, actualBegin.h, actualBegin.s);
    DbgLog(kLevel, "   %7lu %4u %4u                         Actual Values", actualEnd.c,
           actualEnd.h, actualEnd.s);
  } else {
    DbgLog(kLevel, "  %4lu %4u %4u  %10lu %10lu", finish.c, finish.h, finish.s, start, length);
  }
  if (entry->BootFlag & 0x7F)
    DbgLog(kLevel,
           "Warning: Partition boot flag expected to be 0x00 or 0x80,\r\n  not 0x%02X. This "
           "should not be a problem.\n",
           static_cast<u32>(entry->BootFlag));
  DbgLog(kLevel, "\r\n");

  // From here on placeholders give way to computed values. Otherwise a capped cylinder such as
  // 1023 would be compared with the LBA start and length, and partitions far into a large disk
  // would be reported as inconsistent.
  if (beginPlaceholder) begin = actualBegin;
  if (endPlaceholder) finish = actualEnd;

  if (begin.c >= di->Cylinders)
    DbgLog(kLevel,
           "Error #%u: Partition begins after end of disk.\r\n  ucBeginCylinder (%lu) must be "
           "less than %lu.\r\n",
           static_cast<u32>(ZK_BEGINS_AFTER_END), begin.c, di->Cylinders);

  const u32 mib = SectorsPerMib(pi);
  // A start on a MiB boundary is accepted whatever its CHS. With 255 heads and 63 sectors per
  // track, sector 2048 lies at 0/32/33, which the head and sector tests below would both report.
  if (start % mib != 0) {
    // Head 1 is allowed because the first partition traditionally starts one track in: sector 63
    // is 0/1/1 with 63 sectors per track.
    if (begin.h > 1) {
      if (dos)
        DbgLog(kLevel, "Error #%u", static_cast<u32>(ZK_WRONG_BOUNDARY));
      else
        DbgLog(kLevel, "Info");
      DbgLog(kLevel,
             ": Partition didn't begin on head boundary.\r\nucBeginHead expected to be 0 or 1, "
             "not %u.\r\n",
             begin.h);
    }
    if (begin.s != 1) {
      if (dos)
        DbgLog(kLevel, "Error #%u", static_cast<u32>(ZK_NOT_SECTOR_ONE));
      else
        DbgLog(kLevel, "Info");
      DbgLog(kLevel,
             ": Partition didn't begin on head boundary.\r\n  ucBeginSector expected to be 1, "
             "not %u.\r\n",
             begin.s);
    }
  }

  if (end % mib != 0) {
    if (finish.c >= di->Cylinders) {
      DbgLog(kLevel, link ? "Warning" : "Error");
      DbgLog(kLevel,
             " #%u: Partition ends after end of disk.\r\n  ucEndCylinder (%lu) must be less "
             "than %lu.\r\n",
             static_cast<u32>(ZK_ENDS_AFTER_END), finish.c, di->Cylinders);
    }
    // Heads count from 0, so 255 heads end with head 254. A head count of 0 must not wrap to
    // 4294967295.
    const u32 lastHead = di->XlatHeads ? di->XlatHeads - 1u : 0u;
    if (finish.h != lastHead) {
      if (dos)
        DbgLog(kLevel, "Error #%u", static_cast<u32>(ZK_NOT_CYLINDER_END));
      else
        DbgLog(kLevel, "Info");
      DbgLog(kLevel,
             ": Partition didn't end on cylinder boundary.\r\n  ucEndHead expected to be %u, not "
             "%u.\r\n",
             lastHead, finish.h);
    }
    if (finish.s != di->XlatSectorsPerTrack) {
      if (dos)
        DbgLog(kLevel, "Error #%u", static_cast<u32>(ZK_NOT_CYLINDER_END));
      else
        DbgLog(kLevel, "Info");
      DbgLog(kLevel,
             ": Partition didn't end on cylinder boundary.\r\n  ucEndSector expected to be %u, "
             "not %u.\r\n",
             static_cast<u32>(di->XlatSectorsPerTrack), finish.s);
    }
  }

  const s64 beginSector = ChsToSector(di, begin);
  if (beginSector != static_cast<s64>(start))
    DbgLog(kLevel,
           "Error #%u: Starting sector of partition is inconsistent.\r\n  ulStartSect = %lu\r\n  "
           "Begin C,H,S = %lu\r\n",
           static_cast<u32>(ZK_PROBLEM_BEGIN_START), start, static_cast<u32>(beginSector));

  // This speaks for chain entries whose target lies at or before the sector that names it. The
  // MBR's table sector is 0, so there only a start of 0 meets it.
  if (pi->TableSect >= start)
    DbgLog(kLevel,
           "Error #%u: Logical Drive chain extends toward start of drive.\r\n  This is "
           "incompatible with DOS FDISK.\r\n  Linux fdisk is one source of this problem.\r\n",
           static_cast<u32>(ZK_CHAIN));

  if (length == 0) {
    if (dos)
      DbgLog(kLevel, "Error #%u: This partition unexpectedly contains no sectors.\r\n", static_cast<u32>(ZK_NO_SECTORS));
    else
      DbgLog(kLevel, "Info: This partition unexpectedly contains no sectors.\r\n");
  }

  // The end CHS is inclusive, hence the + 1. With 255 heads and 63 sectors, 0/1/1 to 0/254/63 is
  // 16064 + 1 - 63 = 16002 sectors.
  const s64 chsLength = ChsToSector(di, finish) + 1 - beginSector;
  if (chsLength != static_cast<s64>(length)) {
    DbgLog(kLevel, link ? "Warning" : "Error");
    DbgLog(kLevel,
           " #%u: Number of sectors in partition is inconsistent.\r\n  ucSectors   = %lu\n  end "
           "- begin = %lu\n",
           static_cast<u32>(ZK_PROBLEM_LENGTH), length, static_cast<u32>(chsLength));
  }
}

// One pass over the list, which must be sorted by start, with the extended partition ahead of its
// EPBRs and each EPBR ahead of its logical partition. Carried from record to record are the end of
// the previous primary-level record, the range of the extended partition and the range of the
// latest EPBR. Findings passed to found can fail the disk; the others are only logged.
ZKSTATUS CheckPartitionList(DISK_INFO* di, u32 ignore) {
  if (!di) return ZK_OK;
  ZKSTATUS first = ZK_OK;
  auto found = [&first](ZKSTATUS code) {
    if (first == ZK_OK) first = code;
  };
  char prefix[64];
  auto makePrefix = [&](const PART_INFO* pi) {
    std::snprintf(prefix, sizeof prefix, "\nDisk[%u], Part[%u]:", static_cast<unsigned>(di->DiskNumber),
                  static_cast<unsigned>(pi->StartSect));
    return prefix;
  };

  const u32 spt = di->SectorsPerTrack;
  const PART_INFO* outOfOrder = nullptr;
  int previousSlot = -1;
  bool havePrimary = false;
  u64 primaryEnd = 0;
  bool haveExtended = false;
  u64 extStart = 0, extEnd = 0;
  bool haveEpbr = false;
  u64 epbrStart = 0, epbrEnd = 0;
  u32 actives = 0;

  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    const u64 start = pi->StartSect;
    const u64 end = EndOf(pi);
    if (!(pi->Flags & PI_LOGICAL)) {
      if (pi->Kind != PK_FREE && pi->Slot != PI_NO_SLOT) {
        // Records come in disk order, so a slot lower than the previous one shows a table out of
        // sequence: slots 0, 2, 1 mark the third record. A later hit replaces an earlier one, and
        // the message is logged once after the loop.
        if (previousSlot >= 0 && pi->Slot < previousSlot) outOfOrder = pi;
        previousSlot = pi->Slot;
      }
      // The comparison is with the primary-level record just before; touching is allowed, since
      // the end is exclusive. Free areas are not skipped here and take part as well.
      if (havePrimary && start < primaryEnd) {
        DbgLog(kLevel, "%s Error #%u: Primary partition starting at %lu overlaps previous partition.\r\n",
               makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
        found(ZK_PARTITIONS_OVERLAP);
      }
      havePrimary = true;
      primaryEnd = end;
      if (pi->Kind == PK_EXTENDED) {
        haveExtended = true;
        extStart = start;
        extEnd = end;
        haveEpbr = false;
      }
      if ((di->Flags & DI_BIOS_BOOT) && (pi->Flags & PI_ACTIVE)) {
        if (pi->Kind == PK_EXTENDED)
          DbgLog(kLevel, "%s Error: Extended partition is marked active, which is illegal.\r\n",
                 makePrefix(pi));
        // Testing for exactly 2 logs the warning once, even with three or four active partitions.
        if (++actives == 2)
          DbgLog(kLevel, "%s Warning: More than one partition is marked active.\r\n", makePrefix(pi));
      }
      continue;
    }
    if (pi->Kind == PK_EPBR) {
      const u64 floor = haveEpbr ? epbrEnd : extStart;
      if (start < floor)
        DbgLog(kLevel, "%s Warning #%u: EPBR partition starting at %lu overlaps previous EPBR partition.\r\n",
               makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
      // Starting ahead of the extended partition, or without one, fails the disk; reaching past
      // its end, tested next, only warns.
      if (start < extStart || !haveExtended) {
        DbgLog(kLevel, "%s Error #%u: EPBR partition starting at %lu overlaps extended partition.\r\n",
               makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
        found(ZK_PARTITIONS_OVERLAP);
      }
      if (end > extEnd)
        DbgLog(kLevel, "%s Warning #%u: EPBR partition starting at %lu overlaps extended partition.\r\n",
               makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
      const PART_INFO* next = pi->Next;
      // The logical partition must come directly after its EPBR. The EPBR at the extended start is
      // exempt, because it stays as head of the chain even when its partition is gone.
      const bool followed = next && next->Kind != PK_FREE && next->Kind != PK_EPBR &&
                            (next->Flags & PI_LOGICAL);
      if (!followed && start != extStart)
        DbgLog(kLevel, "%s Warning: EPBR partition starting at %lu is without logical partition.\r\n",
               makePrefix(pi), pi->StartSect);
      haveEpbr = true;
      epbrStart = start;
      epbrEnd = end;
      continue;
    }
    if (pi->Kind == PK_FREE) continue;
    // Two levels: leaving the extended partition is an error that fails the disk, while a
    // partition inside it that sticks out of its own EPBR's range only warns.
    if (!haveExtended || start < extStart || end > extEnd) {
      DbgLog(kLevel, "%s Error #%u: Logic starting at %lu overlaps extended partition.\r\n",
             makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
      found(ZK_PARTITIONS_OVERLAP);
    } else if (!haveEpbr || start < epbrStart || end > epbrEnd) {
      DbgLog(kLevel, "%s Warning #%u: Logical starting at %lu overlaps enclosing extended volume.\r\n",
             makePrefix(pi), static_cast<u32>(ZK_PARTITIONS_OVERLAP), pi->StartSect);
    }
    const u32 mib = SectorsPerMib(pi);
    // Two placements pass: one track behind the EPBR, as in 16065 + 63 = 16128, or any MiB
    // boundary.
    if (!(haveEpbr && start == epbrStart + spt) && start % mib != 0) {
      if (pi->Flags & PI_DOS_TYPE) {
        DbgLog(kLevel, "%s Error #%u", makePrefix(pi), static_cast<u32>(ZK_PROBLEM_EPBR_PLACE));
        found(ZK_PROBLEM_EPBR_PLACE);
      } else {
        DbgLog(kLevel, "%s Info", makePrefix(pi));
      }
      DbgLog(kLevel, ": Logical starting at %lu is not one head away from EPBR.\r\n", pi->StartSect);
    }
  }
  if (outOfOrder)
    DbgLog(kLevel, "%s Info: MBR Partition Table not in sequential order.\r\n", makePrefix(outOfOrder));

  (void)UpdateLegalOps(di);  // always ZK_OK
  return ignore ? ZK_OK : first;
}

// Sectors are taken as 512 bytes, 2048 to the megabyte. Each call overwrites the last text, so one
// log call can show only one size.
const char* FormatMegabytes(u32 sectors) {
  static char text[32];
  u32 whole = sectors / 2048;
  const u32 hundredths = (sectors % 2048) * 100 / 2048;
  // Rounds on the truncated hundredths: 4000 sectors are 1 whole and 1952 over, 95 hundredths,
  // which gives 9 + 1 = 10 tenths. The carry below turns that into 2.0 instead of printing 1.10.
  int tenths = static_cast<int>(hundredths / 10) + (hundredths % 10 > 4 ? 1 : 0);
  if (tenths == 10) {
    ++whole;
    tenths = 0;
  }
  std::snprintf(text, sizeof text, "%u.%d", static_cast<unsigned>(whole), tenths);
  return text;
}

const char* GetPartitionTypeName(const PART_INFO* pi, u32 withNumber) {
  static char text[32];
  text[0] = '\0';
  if (!pi) return text;
  auto put = [](const char* s) {
    std::snprintf(text, sizeof text, "%s", s);
    return text;
  };
  // The recognised content goes before the type byte, because one byte can serve several file
  // systems: an Ext3 partition of type 0x83 is named here, while the table below would call it
  // Ext2.
  switch (pi->Kind) {
    case PK_FREE: return put("Unallocated");
    case PK_EPBR: return put("EPBR");
    case PK_EXT2: return put("Linux Ext2");
    case PK_LINUX_SWAP: return put("Linux Swap");
    case PK_EXT3: return put("Linux Ext3");
    case PK_NTFS:
      if (pi->Type == 0x14 || pi->Type == 0x16 || pi->Type == 0x17) return put("Hidden NTFS");
      if (pi->Type == 0x86 || pi->Type == 0x87 || pi->Type == 0xC6 || pi->Type == 0xC7)
        return put("NT Stripe/Vol Set");
      return put("NTFS");
    case PK_FAT:
      if (pi->Type == 0x12 && (pi->MemberFlags & PIM_COMPAQ_UTILITY)) return put("Compaq");
      if (pi->Type == 0x12 && (pi->MemberFlags & PIM_HP_UTILITY)) return put("HP");
      if (pi->Type == 0xDE) return put("Dell");
      break;
    default:
      break;
  }
  const char* name = nullptr;
  switch (pi->Type) {
    case 0x01: name = "FAT12"; break;
    case 0x02: name = "XENIX"; break;
    case 0x03: name = "XENIX2"; break;
    case 0x04: name = "FAT16"; break;
    case 0x05: name = "Extended"; break;
    case 0x06: name = "FAT16B"; break;
    case 0x07: name = "QNX, UN*X"; break;
    case 0x08: name = "AIX, SplitDrive"; break;
    case 0x09: name = "AIX or Coherent"; break;
    case 0x0A: name = "Boot Manager"; break;
    case 0x0B: name = "FAT32"; break;
    case 0x0C: name = "FAT32X"; break;
    case 0x0E: name = "FAT16X"; break;
    case 0x0F: name = "ExtendedX"; break;
    case 0x10: name = "OPUS"; break;
    case 0x11: name = "Hidden FAT12"; break;
    case 0x12:
      name = (pi->MemberFlags & PIM_COMPAQ_UTILITY) ? "Compaq"
             : (pi->MemberFlags & PIM_HP_UTILITY)   ? "HP"
                                                     : "Utility";
      break;
    case 0x14: name = "Hidden FAT16"; break;
    case 0x16: name = "Hid.FAT16B"; break;
    case 0x17: name = "Hidden IFS"; break;
    case 0x18: name = "AST Swap"; break;
    case 0x1B: name = "Hidden FAT32"; break;
    case 0x1C: name = "Hid.FAT32X"; break;
    case 0x1E: name = "Hid.FAT16X"; break;
    case 0x24: name = "NEC DOS"; break;
    case 0x3C: name = "ZkRP"; break;
    case 0x3D: name = "Hid.NetWare"; break;
    case 0x40: name = "VENIX 80286"; break;
    case 0x44: name = "Hollin"; break;
    case 0x50: case 0x51: case 0x54: name = "Disk Manager"; break;
    case 0x52: name = "CP/M, Sys V"; break;
    case 0x55: name = "EZ-Drive"; break;
    case 0x56: name = "VFeature"; break;
    case 0x5C: name = "Priam EDISK"; break;
    case 0x61: name = "SpeedStor"; break;
    case 0x63: name = "Hurd or UN*X"; break;
    case 0x64: name = "NetWare 286"; break;
    case 0x65: name = "NetWare"; break;
    case 0x69: name = "NetWare NSS"; break;
    case 0x70: name = "DiskSecure"; break;
    case 0x75: name = "PC/IX"; break;
    case 0x80: name = "Old MINIX"; break;
    case 0x81: name = "MINIX/Linux"; break;
    case 0x82: name = "Linux Swap"; break;
    case 0x83: name = "Linux Ext2"; break;
    case 0x85: name = "Linux Extended"; break;
    case 0x86: case 0x87: case 0xC6: case 0xC7: name = "NT FT Set"; break;
    case 0x93: name = "Amoeba"; break;
    case 0x94: name = "Amoeba BBT"; break;
    case 0xA0: name = "SaveToDisk"; break;
    case 0xA5: name = "FreeBSD/386"; break;
    case 0xA7: name = "NextStep"; break;
    case 0xB7: name = "BSDI Swap2"; break;
    case 0xB8: name = "BSDI Swap"; break;
    case 0xC0: name = "CTOS"; break;
    case 0xC1: name = "DR-DOS FAT12"; break;
    case 0xC4: name = "DR-DOS FAT16"; break;
    case 0xDB: name = "CP/M, Concurrent DOS, CTOS"; break;
    case 0xDE: name = "Dell"; break;
    case 0xE1: name = "SpeedStor FAT12"; break;
    case 0xE3: case 0xF1: case 0xF4: name = "SpeedStor"; break;
    case 0xE4: name = "SpeedStor FAT16"; break;
    case 0xF2: name = "DOS 3.3+"; break;
    case 0xFE: name = "LANstep"; break;
    case 0xFF: name = "Xenix BBT"; break;
    default: break;
  }
  if (name) return put(name);
  if (withNumber) std::snprintf(text, sizeof text, "Type %02X", static_cast<unsigned>(pi->Type));
  return text;
}

// Each row is put together from several log calls. Type name and size come from static buffers, so
// each is logged before the next call overwrites it. The disk size comes from the geometry, not
// from the partitions.
void ReportDiskPartitions(DISK_INFO* di) {
  if (!di) return;
  const u64 geometry = static_cast<u64>(di->Cylinders) * di->Heads * di->SectorsPerTrack;
  DbgLog(kLevel, "\r\n");
  DbgLog(kLevel, "==================================================================================\r\n");
  DbgLog(kLevel, "Disk %d:  %s Megabytes\r\n", static_cast<int>(di->DiskNumber),
         FormatMegabytes(geometry > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(geometry)));
  DbgLog(kLevel, "============================= Partition Information ==============================\r\n");
  DbgLog(kLevel, "Volume        Partition                         Partition        Start     Total\r\n");
  DbgLog(kLevel, "Letter:Label  Type            Status   Size MB  Sector     #     Sector    Sectors\r\n");
  DbgLog(kLevel, "------------- --------------- -------- -------- ---------- - ---------- ----------\r\n");
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
    // A letter is followed by a colon when PI_WINDOWS_LETTER is set and by a question mark
    // otherwise; two blanks keep the columns in line when there is no letter.
    if (pi->DriveLetter == PI_NO_LETTER || pi->DriveLetter == '\0')
      DbgLog(kLevel, "  ");
    else if (pi->Flags & PI_WINDOWS_LETTER)
      DbgLog(kLevel, "%c:", pi->DriveLetter);
    else
      DbgLog(kLevel, "%c?", pi->DriveLetter);
    if (pi->Label[0])
      DbgLog(kLevel, "%-11.11s", pi->Label);
    else
      DbgLog(kLevel, "           ");
    char status[16];
    std::snprintf(status, sizeof status, "%s%s", (pi->Flags & PI_LOGICAL) ? "Log" : "Pri",
                  (pi->Flags & PI_ACTIVE) ? ",Boot" : "");
    DbgLog(kLevel, " %-15s %-8s", GetPartitionTypeName(pi, 1), status);
    DbgLog(kLevel, " %8s", FormatMegabytes(pi->NumSects));
    if (pi->Slot == PI_NO_SLOT)
      DbgLog(kLevel, "       None -");
    else
      DbgLog(kLevel, " %10lu %d", pi->TableSect, static_cast<int>(pi->Slot));
    DbgLog(kLevel, " %10lu %10lu\r\n", pi->StartSect, pi->NumSects);
  }
  DbgLog(kLevel, "\r\n");
}
