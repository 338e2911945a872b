// Small partition entries beside the life cycle: lockable, FAT boot code, the
// unformatted and hidden states, logical partitions, partner candidates and
// rounding to cylinders.
// They are the engine's entries, but each covers a service of a lower layer, so
// this file reaches down: the partition records, their editor and legal operations,
// the open-file check and the anti-virus files (engine/disk), the opening of a
// file system (engine/fsbase) and the FAT volume's boot-code writer (fs/fat).
#include "engine/core/DbgMgr.h"
#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

namespace {

// Types with a hidden form: the form differs by the bit 0x10.
bool HasHiddenForm(u8 type) {
  switch (type & ~0x10) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

// The answers the partition rounding gave below its base before it took the
// cylinder rules, kept as they were: the grid goes on down by whole cylinders from
// the base, and a rounding down past sector 0 gives 0xFFFFFFFF. Mode 0 up, 1 down,
// 2 nearest.
u32 RoundBelowBase(u32 sector, u32 base, u32 unit, u32 mode) {
  if (unit == 0) return sector;
  u64 offset = base % unit;
  u64 s = sector;
  u64 r = (s + unit - offset) % unit;
  if (r == 0) return sector;
  u64 down = s - r, up = down + unit;
  u64 result;
  if (mode == ROUND_DOWN)
    result = down;
  else if (mode == ROUND_NEAREST)
    result = (r < unit / 2) ? down : up;
  else
    result = up;
  return result > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<u32>(result);
}

}  // namespace

ZKSTATUS enIsLockable(PART_INFO* pi) {
  return IsLockable(pi) ? ZK_OK : ZK_FILE_APP_OPEN_PARTITION;
}

ZKSTATUS enWriteFatBootCode(PART_INFO* pi, u8 loaderType) {
  if (!pi || (loaderType != 1 && loaderType != 3)) return ZK_BAD_PARAMETER;
  if (pi->Kind != PK_FAT && pi->Kind != PK_FAT32) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  FAT_FILESYSTEM* fs = rc == ZK_OK ? dynamic_cast<FAT_FILESYSTEM*>(base) : nullptr;
  if (rc == ZK_OK && !fs) rc = ZK_BAD_PARAMETER;
  if (rc == ZK_OK) rc = fs->Init();
  if (rc == ZK_OK) rc = fs->WriteBootCode(loaderType == 3);
  if (base) CloseFileSystem(&base);
  return rc;
}

ZKSTATUS UpdateUnformatted(PART_INFO* pi) {
  DbgPrintf("\nUpdateUnformatted ...");
  if (!pi || pi->Kind != PK_UNFORMATTED) return ZK_OK;
  DISK_INFO* di = pi->Disk;
  bool hidden = IsHiddenType(pi->Type);
  u64 size = pi->NumSects;
  u64 end = static_cast<u64>(pi->StartSect) + pi->NumSects;
  u8 type;
  if (di && end > di->Sects1024 && !IsLogicalPartition(pi)) {
    // Beyond cylinder 1024 a primary needs the LBA form of FAT16 (0x0E) for every
    // size that FAT16 serves there.
    type = size < 0x8000 ? 0x01 : size < 0x400000 ? 0x0E : 0x07;
  } else {
    type = size < 0x8000 ? 0x01 : size < 0x10000 ? 0x04 : size < 0x400000 ? 0x06 : 0x07;
  }
  if (hidden) type |= 0x10;
  ZKSTATUS rc = ZK_OK;
  // The editor also recomputes the record's legal operations.
  if (type != pi->Type) rc = SetPartitionType(pi, type, PK_UNFORMATTED);
  if (rc == ZK_OK && di && !(pi->Flags & PI_LOGICAL) && (di->Flags & DI_BIOS_BOOT))
    rc = zkRemoveAvDataFiles();
  DbgPrintf("\nUpdateUnformatted complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}

ZKSTATUS MatchHiddenState(PART_INFO* pi, u8* type) {
  if (!pi || !type) return ZK_BAD_PARAMETER;
  if (HasHiddenForm(*type) && HasHiddenForm(pi->Type)) {
    if (IsHiddenType(pi->Type))
      *type |= 0x10;
    else
      *type &= static_cast<u8>(~0x10);
  }
  return ZK_OK;
}

u32 IsLogicalPartition(const PART_INFO* pi) {
  return (pi && (pi->Flags & PI_LOGICAL) && pi->Kind != PK_EXTENDED && pi->Kind != PK_EPBR) ? 1
                                                                                              : 0;
}

// The copy-candidate marks of the legal operations; the count is not wanted here.
ZKSTATUS enMarkPartnerCandidates(PART_INFO* pi) {
  u32 count = 0;
  if (pi) (void)MarkCopyCandidates(pi, &count);  // always ZK_OK: marks only
  return ZK_OK;
}

u32 RoundPartitionSector(const PART_INFO* pi, u32 sector, u32 mode) {
  const u32 base = pi->ToNextCyl, unit = pi->SectsPerCyl;
  // Two cases keep their earlier answers, where the cylinder rule gives others:
  // below the base (the rule gives the base), and a nearest rounding of the sector
  // just before the middle of an odd cylinder, which went up (the rule goes down).
  if (sector < base) return RoundBelowBase(sector, base, unit, mode);
  if (mode == ROUND_NEAREST && unit % 2 == 1 && (sector - base) % unit == unit / 2)
    return RoundToCylinder(base, unit, sector, ROUND_UP);
  return RoundToCylinder(base, unit, sector, mode);
}

u32 RoundPartitionEnd(const PART_INFO* pi, u32 sector, u32 mode) {
  // An end is the sector after the last one: it aligns like a start, on the grid of
  // the cylinder starts. RoundEndToCylinder with the same base would align it where
  // the end plus the base is a whole number of cylinders, another grid unless twice
  // the base is: kept as it was.
  return RoundPartitionSector(pi, sector, mode);
}

u32 GetCylinderSize(const PART_INFO* pi) { return pi->SectsPerCyl; }

u32 SectorToCylinder(const DISK_INFO* di, u32 sector) {
  u32 c = static_cast<u32>(di->Heads) * di->SectorsPerTrack;
  return c ? sector / c : 0;
}
