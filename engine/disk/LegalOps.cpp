// Permitted operations of partition records. The mask lives in bits 16-31 of the
// record's flags word; the computation also keeps the cylinder-1024 mark, the
// copy-candidate marks, the FAT occupied-sector cache and two member-flag bits.
#include "engine/disk/LegalOps.h"

#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/core/Options.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOpsFat.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/ResizeLimits.h"
#include "engine/windows/OsVersion.h"
#include "fs/netware/NetWareServices.h"

namespace {

// The end is exclusive, the first sector after the record, and is summed in 64 bits so that a
// start and length near 2^32 cannot wrap.
u64 EndOf(const PART_INFO* pi) { return static_cast<u64>(pi->StartSect) + pi->NumSects; }

// The same eight types that ToHiddenPartitionType can translate; a type added to one switch needs
// adding to the other, or it is rated hideable without a hidden form.
u32 IsHideableType(u8 type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E: case 0x65:
      return 1;
    default:
      return 0;
  }
}

u32 IsDpcType(u8 type) {
  switch (type) {
    case 0x01: case 0x11: case 0x04: case 0x14: case 0x06: case 0x16: case 0x0E: case 0x1E:
    case 0x0B: case 0x1B: case 0x0C: case 0x1C: case 0x07: case 0x17:
      return 1;
    default:
      return 0;
  }
}

u32 NetWareOn() { return g_EngineOptions && g_EngineOptions->Test(ZK_OPTION_NETWARE); }

// No record of the classes in mask holds the sector.
bool SectorIsClear(const DISK_INFO* di, u64 sector, s32 mask) {
  // A sector number past 32 bits counts as clear, so callers that look behind a record's end must
  // compare with DiskSects themselves.
  if (sector > 0xFFFFFFFFull) return true;
  const u32 s = static_cast<u32>(sector);
  return FindPartInfoInRange(di->FirstPi, s, s, mask) == nullptr;
}

u32 PrimaryRecords(const DISK_INFO* di) {
  u32 n = 0;
  for (const PART_INFO* r = di->FirstPi; r; r = r->Next)
    if (!(r->Flags & PI_LOGICAL) && r->Kind != PK_FREE) ++n;
  return n;
}

// Step 8: the move bit stays only with room before or after the record.
void KeepMoveOnlyWithRoom(PART_INFO* pi) {
  const DISK_INFO* di = pi->Disk;
  const u64 t = di->SectorsPerTrack;
  const u64 c = static_cast<u64>(di->Heads) * di->SectorsPerTrack;
  const bool logical = (pi->Flags & PI_LOGICAL) != 0;
  // A logical record lies inside its extended record, so PIC_EXTENDED is left out for it;
  // otherwise the container would make every neighbouring sector look taken.
  const s32 mask = logical ? (PIC_PRIMARY | PIC_LOGICAL | PIC_EPBR)
                           : (PIC_PRIMARY | PIC_EXTENDED | PIC_EPBR | PIC_LOGICAL);
  const u64 s = pi->StartSect;
  bool room = false;
  // The probe lands one sector more than a track ahead of the start: with 63 sectors per track and
  // a start of 16128 it tests 16064. The first comparison keeps the unsigned subtraction from
  // wrapping.
  if (s > t && SectorIsClear(di, s - t - 1, mask)) {
    if (pi->Kind == PK_EXTENDED)
      room = s > c;
    else if (logical)
      room = s > c + t;
    else
      room = true;
  }
  if (!room) {
    if (pi->Kind == PK_EXTENDED) {
      // An extended record can also move its start forward into itself. That needs the sector one
      // track in to be free of partitions and more than one cylinder of length.
      room = SectorIsClear(di, s + t, PIC_PRIMARY | PIC_LOGICAL | PIC_EPBR) && pi->NumSects > c;
    } else {
      const u64 e = EndOf(pi);
      room = SectorIsClear(di, e, mask) && e < di->DiskSects;
    }
  }
  if (!room) pi->Flags &= ~LOP_MOVE;
}

// Step 9: the resize bit stays only when the size can change by a cylinder.
// Answers false when the computation ends here.
bool KeepResizeOnlyWithRoom(PART_INFO* pi) {
  DISK_INFO* di = pi->Disk;
  const u64 c = static_cast<u64>(di->Heads) * di->SectorsPerTrack;
  if (pi->Kind == PK_FAT || pi->Kind == PK_FAT32) {
    // Zero stands for not yet measured. Any other value is reused without opening the file system,
    // so it has to be zeroed when a fresh measurement is wanted.
    if (pi->OccupiedSects == 0) {
      u32 occupied = 0, total = 0;
      if (LegalOpsFatOccupied(pi, &occupied, &total) != ZK_OK) return false;
      pi->OccupiedSects = occupied;
      pi->UsedSects = occupied;
      pi->FreeSects = total > occupied ? total - occupied : 0;
    }
    // The first test keeps the subtraction from going below zero. With a maximum of 100000, 90000
    // occupied and 16065-sector cylinders, the 10000 left are under one cylinder and the bit goes.
    if (pi->MaxSize < pi->OccupiedSects ||
        static_cast<u64>(pi->MaxSize) - pi->OccupiedSects < c)
      pi->Flags &= ~LOP_RESIZE;
    return true;
  }
  if (pi->Kind == PK_NETWARE && NetWareOn()) {
    // The NetWare limits object cannot be had yet: the file system's own marks
    // are set, then the computation ends as when the limits fail.
    NetWareLegalMarks(pi);
    return false;
  }
  u32 minimum = 0, maximum = 0;
  if (GetResizeMinMax(pi, &minimum, &maximum) != ZK_OK) return true;
  const bool narrow = maximum < minimum || static_cast<u64>(maximum) - minimum < c;
  // An extended record goes on to the neighbour checks even when its limits leave a cylinder or
  // more; other kinds are finished here.
  if (!narrow && pi->Kind != PK_EXTENDED) return true;
  const u64 e = EndOf(pi);
  const bool taken = !SectorIsClear(di, e, PIC_PRIMARY | PIC_LOGICAL | PIC_EPBR) || e >= di->DiskSects;
  if (!taken) return true;
  // With the space behind it taken, an extended record can still give up its tail, provided no
  // logical partition holds its last sector.
  if (pi->Kind == PK_EXTENDED && e > 0 && SectorIsClear(di, e - 1, PIC_LOGICAL)) return true;
  pi->Flags &= ~LOP_RESIZE;
  return true;
}

}  // namespace

u32 IsHiddenPartitionType(u8 type) {
  switch (type) {
    case 0x11: case 0x14: case 0x16: case 0x17: case 0x1B: case 0x1C: case 0x1E: case 0x3D:
    case 0x84:
      return 1;
    default:
      return 0;
  }
}

// The hidden form is the type plus 0x10, so 0x06 becomes 0x16; 0x65 is the exception and becomes
// 0x3D. A type that is already hidden falls to the default, so a second call changes nothing.
u8 ToHiddenPartitionType(u8 type, u32 hide) {
  if (!hide) return type;
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return static_cast<u8>(type + 0x10);
    case 0x65:
      return 0x3D;
    default:
      return type;
  }
}

u32 IsTypeOfKind(u8 type, u8 kind) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x0E:
      return kind == PK_FAT;
    case 0x07:
      return kind == PK_HPFS || kind == PK_NTFS;
    case 0x0B: case 0x0C:
      return kind == PK_FAT32;
    default:
      return 0;
  }
}

// IsTypeOfKind knows visible types only, so a hidden type is accepted here without comparing it
// with the kind.
u32 IsTypeValidForKind(u8 type, u8 kind) {
  if (IsTypeOfKind(type, kind) || IsHiddenPartitionType(type)) return 1;
  if (type == 0x82) return kind == PK_LINUX_SWAP;
  if (type == 0x83) return kind == PK_EXT2 || kind == PK_EXT3;
  return 0;
}

u32 zkCanMoveAny() { return SwIsSet(SW_MUP) ? 1 : 0; }

void zkAllowMoveAny() {
  if (!g_switchSet) return;
  g_switchSet->Enable(SW_MUP);
  (void)g_switchSet->Set(SW_MUP, nullptr);  // enabled just above; takes no value
}

void zkDisallowMoveAny() {
  if (g_switchSet) (void)g_switchSet->Clear(SW_MUP);  // a known switch always clears
}

// The move-any switch overrides the kind list, so extended, free and NetWare records then pass
// too. Callers that must exclude a kind have to test it themselves, as MarkCopyCandidates does.
u32 zkCanMovePartition(const PART_INFO* pi) {
  if (!pi) return 0;
  if (zkCanMoveAny()) return 1;
  switch (pi->Kind) {
    case PK_FAT: case PK_NTFS: case PK_HPFS: case PK_EXT2: case PK_LINUX_SWAP: case PK_FAT32:
    case PK_UNFORMATTED: case PK_EXT3:
      return 1;
    default:
      return 0;
  }
}

u32 IsMovableOrNetWare(const PART_INFO* pi) {
  if (zkCanMoveAny()) return 1;
  return pi && pi->Kind == PK_NETWARE && NetWareOn() ? 1 : 0;
}

// Works in signed 64-bit numbers because the deductions below can take the room and the distance
// to the next cylinder under zero.
u32 FitsIntoFreeSpace(const PART_INFO* source, const PART_INFO* freeArea) {
  if (!source || !freeArea || !freeArea->Disk) return 0;
  const DISK_INFO* fd = freeArea->Disk;
  const s64 length = source->NumSects;
  s64 room = freeArea->NumSects;
  s64 toNextCyl = freeArea->ToNextCyl;
  const s64 t = fd->SectorsPerTrack;
  s64 h = 0;
  if (length > room) return 0;
  if (freeArea->StartSect < static_cast<u64>(t)) {
    room -= t;
    toNextCyl -= t;
    h = t;
  }
  const bool freeLogical = (freeArea->Flags & PI_LOGICAL) != 0;
  // A logical free area needs a further track set aside, except the one that begins exactly one
  // track after the start of the extended partition.
  if (freeLogical && fd->PrimaryExtended &&
      static_cast<u64>(freeArea->StartSect) != static_cast<u64>(fd->PrimaryExtended->StartSect) + t) {
    room -= t;
    toNextCyl -= t;
    h += t;
  }
  s64 allowance = 0;
  const bool sourceLogical = (source->Flags & PI_LOGICAL) != 0;
  // Only a copy to another disk, or between primary and logical space, is rounded up to a cylinder
  // end; otherwise the length stays as it is.
  if (source->Disk != fd || sourceLogical != freeLogical) {
    const s64 unit = freeArea->SectsPerCyl;
    if (unit > 0) {
      s64 rounded = length;
      // With a length of 20000, 16000 sectors to the next cylinder and 16065 per cylinder, the
      // 4000 left over take one whole cylinder: rounded is 32065 and the allowance 12065.
      if (length > toNextCyl) rounded = toNextCyl + (length - toNextCyl + unit - 1) / unit * unit;
      else if (toNextCyl > 0) rounded = toNextCyl;
      allowance = rounded > length ? rounded - length : 0;
    }
    if (length + allowance > room) return 0;
  }
  // A PK_FAT copy must end below the cylinder-1024 limit; PK_FAT32 is a kind of its own and is not
  // held to it.
  if (source->Kind == PK_FAT &&
      static_cast<s64>(freeArea->StartSect) + length + allowance + h >= static_cast<s64>(fd->Sects1024))
    return 0;
  return room - h >= length + allowance ? 1 : 0;
}

// Works in both directions: for a free area it marks the partitions that could be copied into it,
// for a partition the free areas that could take it. The marks are rewritten on all disks at each
// call, so they describe only the record passed last.
ZKSTATUS MarkCopyCandidates(PART_INFO* pi, u32* count) {
  if (count) *count = 0;
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  u32 n = 0;
  const bool thisFree = pi->Kind == PK_FREE;
  const bool thisLogical = (pi->Flags & PI_LOGICAL) != 0;
  // Four non-logical records fill the partition table, so a primary free area can then take
  // nothing, while a logical one needs no entry there.
  const bool mbrFull = thisFree && PrimaryRecords(pi->Disk) > 3;
  const bool thisRemote = (pi->Disk->Flags & DI_REMOTE) != 0;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    const bool skip = (di->Flags & DI_READ_ONLY) || ((di->Flags & DI_REMOTE) && thisRemote);
    for (PART_INFO* other = di->FirstPi; other; other = other->Next) {
      // On a skipped disk old marks are cleared, so none survives from an earlier call; on other
      // disks the record itself is passed over with its mark untouched.
      if (skip || other == pi) {
        if (skip) other->Flags &= ~PI_COPY_CANDIDATE;
        continue;
      }
      bool mark = false;
      if (thisFree) {
        mark = (thisLogical || !mbrFull) && other->Kind != PK_FREE && zkCanMovePartition(other) &&
               FitsIntoFreeSpace(other, pi);
      } else if (pi->Kind != PK_EXTENDED && pi->Kind != PK_EPBR) {
        mark = other->Kind == PK_FREE && zkCanMovePartition(pi) &&
               ((other->Flags & PI_LOGICAL) || PrimaryRecords(di) < 4) && FitsIntoFreeSpace(pi, other);
      }
      if (mark) {
        other->Flags |= PI_COPY_CANDIDATE;
        ++n;
      } else {
        other->Flags &= ~PI_COPY_CANDIDATE;
      }
    }
  }
  if (count) *count = n;
  return ZK_OK;
}

ZKSTATUS ComputeLegalOps(PART_INFO* pi) {
  if (!pi || !pi->Disk) return ZK_OK;
  DISK_INFO* di = pi->Disk;
  // Set for a remote disk unless SW_RDBG is on; it reduces the rating to operations that do not
  // need the disk to be local.
  const bool r = (di->Flags & DI_REMOTE) && !SwIsSet(SW_RDBG);
  const u8 kind = pi->Kind;
  const u8 type = pi->Type;
  // Only the operation bits and the cylinder-1024 mark start afresh. The active, logical and
  // copy-candidate flags in the lower half survive the computation.
  u32 f = pi->Flags & ~(PI_LEGAL_OPS_MASK | PI_BEYOND_1024);
  const u64 end = EndOf(pi);

  // 1-4.
  if (end > di->Sects1024) f |= PI_BEYOND_1024;
  if (!(f & (PI_ACTIVE | PI_LOGICAL)) && kind != PK_EXTENDED && kind != PK_FREE &&
      kind != PK_NETWARE && kind != PK_LINUX_SWAP && kind != PK_DYNAMIC && type != 0x86 &&
      type != 0x87)
    f |= LOP_ACTIVATABLE;
  if (IsHiddenPartitionType(type)) {
    f |= LOP_HIDDEN;
  } else if (!((f & PI_ACTIVE) && !(f & PI_LOGICAL) && (di->Flags & DI_BIOS_BOOT))) {
    if (IsHideableType(type)) f |= LOP_HIDEABLE;
  }
  // Comes after the hideable test so that it can give back the bit which an active primary on the
  // BIOS boot disk was just refused.
  if (SwIsSet(SW_DPC) && (f & PI_ACTIVE) && IsDpcType(type)) f |= LOP_HIDEABLE;
  if (kind != PK_EXTENDED && kind != PK_FREE && kind != PK_BAD_TABLE) {
    f |= LOP_DELETABLE;
    if (kind != PK_DYNAMIC && !r) f |= LOP_LOCAL;
  }
  if (kind != PK_BAD_TABLE && kind != PK_DYNAMIC) f |= LOP_ANY;
  // From here on pi->Flags is the working value and f is stale; the helpers called below read the
  // record, not the local.
  pi->Flags = f;

  // On a remote disk the whole mask of a file system shrinks to 0x41000000, which is LOP_FORMATTED
  // with LOP_LOCAL.
  auto v = [r](u32 mask) { return r ? 0x41000000u : mask; };
  bool copyCheck = false;
  // The first matching branch wins, so bounds are judged before the kind. A record that runs past
  // the disk gets no move or resize bit and no copy check.
  if (end > di->DiskSects) {
    DbgLog(4, "%s extends beyond bound\n", GetPartitionDisplayName(pi));
    pi->Flags &= ~LOP_LOCAL;
  } else if ((pi->Flags & PI_LOGICAL) && di->PrimaryExtended && EndOf(di->PrimaryExtended) > di->DiskSects) {
    pi->Flags &= ~LOP_DELETABLE;
  } else if (kind == PK_UNFORMATTED) {
    pi->Flags |= r ? 0x1000000u : 0x29000000u;
  } else if (kind == PK_BAD_TABLE) {
    pi->Flags |= 0x40000000u;
  } else if (kind == PK_DYNAMIC) {
    return ZK_OK;
  } else if (pi->Flags & PI_NO_USAGE) {
    pi->Flags |= 0x41000000u;
    if (kind == PK_HPFS && !r) pi->Flags |= LOP_MOVE;
  } else {
    copyCheck = true;
    switch (kind) {
      case PK_EXT2: case PK_HPFS: case PK_EXT3:
        pi->Flags |= v(0x69010000u);
        break;
      case PK_LINUX_SWAP:
        pi->Flags |= v(0x69000000u);
        break;
      case PK_NTFS:
        pi->Flags |= v(0x79410000u);
        break;
      case PK_FAT: case PK_FAT32:
        if (pi->BytesPerSect % 512 != 0) break;
        if (IsFat32Type(type) || r) {
          pi->Flags |= v(0x79510000u);
        } else {
          u8* buffer = nullptr;
          if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK) {
            copyCheck = false;
            break;
          }
          u32 mask = 0x79510000u;
          // Byte 13 of a FAT boot sector is the sectors per cluster, trusted only when the 55 AA
          // signature is present. A failed read merely leaves the small-cluster bit out.
          if (phyRead(di, pi->StartSect, buffer, 1) == ZK_OK && buffer[510] == 0x55 &&
              buffer[511] == 0xAA && buffer[13] < 32)
            mask |= LOP_FAT16_SMALL_CLUSTERS;
          (void)zkFreeMemory(&buffer);  // a free: nothing to report
          pi->Flags |= mask;
        }
        break;
      case PK_EXTENDED: {
        if (!r) pi->Flags |= 0x28000000u;
        bool logicalFollows = false;
        // Free areas and EPBR records do not count as contents. Since extended records were left
        // out of the deletable test above, this is where they can gain that bit.
        for (const PART_INFO* o = pi->Next; o; o = o->Next)
          if ((o->Flags & PI_LOGICAL) && o->Kind != PK_FREE && o->Kind != PK_EPBR) logicalFollows = true;
        if (!logicalFollows) pi->Flags |= LOP_DELETABLE;
        break;
      }
      case PK_FREE:
        if (((pi->Flags & PI_LOGICAL) || ChooseFreeSlot(di, 4) != PI_NO_SLOT) &&
            pi->StartSect < di->DiskSects)
          pi->Flags |= LOP_CREATE;
        break;
      case PK_NETWARE:
        if (NetWareOn()) {
          pi->MemberFlags &= 0xFFFF;
          pi->Flags &= ~LOP_ACTIVATABLE;
          pi->Flags |= r ? 0x43000000u : 0x6B000000u;
          break;
        }
        [[fallthrough]];
      default:
        if (zkCanMoveAny() && !r) pi->Flags |= LOP_MOVE;
        break;
    }
  }
  // Free areas are named separately because zkCanMovePartition refuses them unless the move-any
  // switch is on.
  if (copyCheck && (zkCanMovePartition(pi) || kind == PK_FREE)) {
    u32 n = 0;
    (void)MarkCopyCandidates(pi, &n);  // the count says it all
    if (n) pi->Flags |= LOP_HAS_COPY_TARGET;
  }

  // 7: utility partitions.
  if (type == 0x12 && kind == PK_UNFORMATTED)
    pi->Flags &= ~(LOP_ACTIVATABLE | LOP_LOCAL | LOP_RESIZE | LOP_MOVE);
  if (type == 0x12 || type == 0xDE)
    pi->Flags &= ~(LOP_FS_LOCAL | LOP_ACTIVATABLE | LOP_FAT_NTFS | LOP_FAT16_SMALL_CLUSTERS |
                   LOP_LOCAL | LOP_FAT_NTFS_2 | LOP_MOVE);

  if (pi->Flags & LOP_MOVE) KeepMoveOnlyWithRoom(pi);
  if ((pi->Flags & LOP_RESIZE) && !KeepResizeOnlyWithRoom(pi)) return ZK_OK;

  // 10: members of Windows NT fault-tolerant sets.
  if (type == 0x86 || type == 0x87) {
    // The constants list the bits that stay. From Windows 2000 on, formatted, move, resize,
    // deletable, local and LOP_FS_LOCAL go as well; older systems keep those six.
    if (r)
      pi->Flags &= ~(LOP_LOCAL | LOP_DELETABLE | LOP_FORMATTED);
    else
      pi->Flags &= ~(PI_LEGAL_OPS_MASK & ~(IsWin2000OrLater() ? 0x845E0000u : 0xEF5F0000u));
  }
  return ZK_OK;
}

// Each record's copy check rewrites the candidate marks, so after the loop they belong to the last
// record that reached it, not to the disk as a whole.
ZKSTATUS UpdateLegalOps(DISK_INFO* di) {
  if (!di) return ZK_OK;
  // Each record's ratings are in its flags.
  for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) (void)ComputeLegalOps(pi);
  return ZK_OK;
}

ZKSTATUS UpdateLegalOpsAllDisks() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) (void)UpdateLegalOps(di);  // always ZK_OK
  return ZK_OK;
}
