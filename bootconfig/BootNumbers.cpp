// Partition numbering and the boot-file update after a partition change.
#include "bootconfig/BootNumbers.h"

#include <cstring>
#include <new>

#include "bootconfig/BootIni.h"
#include "bootconfig/Grub.h"
#include "bootconfig/Lilo.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ext2/Ext2Fs.h"

namespace {

// Extended containers, free areas and EPBR links can sit in the same list as the logicals, so they
// are filtered out here; counting one would push every later number up by one.
bool IsLogicalPartition(const PART_INFO* p) {
  return (p->Flags & PI_LOGICAL) && p->Kind != PK_FREE && p->Kind != PK_EPBR &&
         p->Kind != PK_EXTENDED && !IsExtendedType(p->Type);
}
// The extended partition passes this test, since it occupies a slot of its own; callers that count
// for boot.ini exclude it with IsExtendedRecord.
bool IsPrimaryPartition(const PART_INFO* p) {
  return !(p->Flags & PI_LOGICAL) && p->Kind != PK_FREE && p->Kind != PK_EPBR && p->Slot < 4;
}
bool IsExtendedRecord(const PART_INFO* p) {
  return p->Kind == PK_EXTENDED || IsExtendedType(p->Type);
}
// The partition is the last of its disk: only free areas or EPBR links follow.
bool LastOfDisk(const PART_INFO* pi) {
  // An extended record after pi ends the search with false, because it is neither free nor an EPBR
  // link.
  for (const PART_INFO* p = pi->Next; p; p = p->Next)
    if (p->Kind != PK_FREE && p->Kind != PK_EPBR) return false;
  return true;
}
// Linux numbers shift only among logicals, so a number below 5 (0 included) moves nobody, and
// neither does a partition with no other behind it.
bool NothingShiftsAfter(const PART_INFO* pi, u32 number) {
  return LastOfDisk(pi) || (!(pi->Flags & PI_LOGICAL) && pi->Slot == 3) || number < 5;
}
bool IsExt2Kind(u8 kind) { return kind == PK_EXT2 || kind == PK_EXT3; }
}  // namespace

// The returned number is the count before pi itself is added: with two logicals, the first returns
// 5 and the second 6. The search compares record addresses, so a copied logical record gives 0,
// while a primary is answered from its slot alone.
u32 GetLinuxPartitionNumber(const PART_INFO* pi) {
  if (!pi || !pi->Disk || pi->Kind == PK_FREE || pi->Kind == PK_EPBR) return 0;
  if (!(pi->Flags & PI_LOGICAL)) return pi->Slot < 4 ? pi->Slot + 1u : 0u;   // a copy too
  u32 n = 5;
  for (const PART_INFO* p = pi->Disk->FirstPi; p; p = p->Next) {
    if (p == pi) return n;
    if (IsLogicalPartition(p)) ++n;
  }
  return 0;
}

// Unlike the Linux number, this one closes gaps between slots. With primaries in slots 0 and 2 and
// the extended partition in slot 1, slot 2 gives 1 + 1 = 2 and the first logical gives 2 + 1 = 3.
u32 GetArcPartitionNumber(const PART_INFO* pi) {
  if (!pi || !pi->Disk || pi->Kind == PK_FREE || pi->Kind == PK_EPBR) return 0;
  if (!(pi->Flags & PI_LOGICAL)) {
    if (IsExtendedRecord(pi) || pi->Slot >= 4) return 0;
    u32 before = 0;
    for (const PART_INFO* p = pi->Disk->FirstPi; p; p = p->Next)
      if (IsPrimaryPartition(p) && !IsExtendedRecord(p) && p->Slot < pi->Slot) ++before;
    return 1 + before;
  }
  // Primaries count over the whole disk: one may lie after the extended partition.
  u32 primaries = 0, position = 0;
  bool found = false;
  // The loop runs on after pi is found, because a primary later in the list still raises the
  // total; position stops counting at pi.
  for (const PART_INFO* p = pi->Disk->FirstPi; p; p = p->Next) {
    if (IsPrimaryPartition(p) && !IsExtendedRecord(p)) ++primaries;
    if (!found && IsLogicalPartition(p)) {
      ++position;
      found = p == pi;
    }
  }
  return found ? primaries + position : 0;
}

// Call it while pi is still in its disk's list: both numbers and NothingShifts are read from the
// neighbours, which the removal changes.
ZKSTATUS NoteRemovedPartition(const PART_INFO* pi, REMOVED_PARTITION* out) {
  if (!pi || !out || !pi->Disk) return ZK_BAD_PARAMETER;
  out->Number = GetLinuxPartitionNumber(pi);
  out->DiskNumber = pi->Disk->DiskNumber;
  out->NothingShifts = NothingShiftsAfter(pi, out->Number);
  out->ArcNumber = GetArcPartitionNumber(pi);
  return ZK_OK;
}

// Maps one number, judged against the state before the change. Codes without a case, such as
// resized and moved, keep every number.
u32 MapLinuxNumber(const LINUX_RENUMBER& r, u32 n) {
  if (n == 0 || n > BOOT_MAX_LINUX_NUMBER || r.NewNumber > BOOT_MAX_LINUX_NUMBER) return n;
  switch (r.Code) {
    case BOOT_CHANGE_COPIED:
    case BOOT_CHANGE_RENUMBERED:
      return r.OldNumber != 0 && n == r.OldNumber ? r.NewNumber : n;
    case BOOT_CHANGE_CREATED:
      if (r.NothingShifts || r.NewNumber <= 4 || n <= 4) return n;
      // A new logical 6 pushes the old 6 to 7 and the old 7 to 8, while 5 stays.
      return n >= r.NewNumber ? n + 1 : n;
    case BOOT_CHANGE_REMOVED:
      if (r.NothingShifts || r.NewNumber <= 4 || n <= 4) return n;
      // The removed partition's data went to the receiver: its name follows them.
      if (n == r.NewNumber) return r.Receiver ? r.Receiver : n;
      // With 6 removed and its data taken by 5, the old 6 becomes 5 and the old 7 becomes 6.
      return n > r.NewNumber ? n - 1 : n;
    default:
      return n;
  }
}

// Builds out piece by piece: the text up to and including a device name, then its number, mapped
// or as it stood. For a new logical 6 on disk 0, "/dev/hda6" becomes "/dev/hda7" and "/dev/hdb6"
// is untouched.
bool RenumberDeviceText(const std::string& text, u32 diskIndex, const LINUX_RENUMBER& r,
                        std::string& out) {
  out.clear();
  if (diskIndex > 3) {
    out = text;
    return false;
  }
  char name[] = "/dev/hda";
  name[7] = static_cast<char>('a' + diskIndex);
  const size_t len = sizeof name - 1;
  bool changed = false;
  size_t at = 0;
  for (;;) {
    const size_t hit = text.find(name, at);
    if (hit == std::string::npos) break;
    size_t end = hit + len;
    out.append(text, at, end - at);
    size_t digits = end;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Set before the skip below, so the search goes on behind the name and digits left alone are
    // copied with the next piece.
    at = end;
    if (digits == end || digits - end > 2) continue;   // the whole disk, or past 98
    // At most two digits get here, so the conversion can neither fail nor overflow.
    const u32 n = static_cast<u32>(std::stoul(text.substr(end, digits - end)));
    const u32 m = MapLinuxNumber(r, n);
    if (m != n) {
      out += std::to_string(m);
      changed = true;
    } else {
      out.append(text, end, digits - end);
    }
    at = digits;
  }
  out.append(text, at, std::string::npos);
  return changed;
}

// The switch counts disks from 1, so a value of 2 gives index 1. The -1 for "none" matches no disk
// number in the walks that compare against it.
s32 OmittedDiskIndex() {
  u32 omit = 0;
  if (!g_switchSet || !g_switchSet->IsSet(SW_OMIT) || g_switchSet->GetNumber(SW_OMIT, &omit) != ZK_OK ||
      omit == 0)
    return -1;
  return static_cast<s32>(omit - 1);
}

namespace {
// One file of an ext2 volume renumbered in place; a missing or oversized file is
// passed over.
ZKSTATUS RenumberDevicesInFile(EXT2_FILESYSTEM* v, const char* path, u32 diskIndex,
                               const LINUX_RENUMBER& r) {
  // Nothing could be renamed in these cases, so the file is not even opened for writing.
  if (diskIndex > 3 || r.NewNumber > BOOT_MAX_LINUX_NUMBER) return ZK_OK;
  EXT2_FILE_HOLDER* f = nullptr;
  ZKSTATUS st = v->OpenFile(path, &f, true);
  if (st == ZK_FILE_NOT_FOUND) return ZK_OK;
  if (st != ZK_OK) return st;
  const u64 size = ext2FileGetSize(f);
  if (size == 0 || size > BOOT_MAX_FILE_SIZE) return ext2FileClose(f);
  try {
    std::string text(static_cast<size_t>(size), '\0');
    st = ext2FileRead(f, text.data(), static_cast<u32>(size));
    // Writing back a partly read text would replace the unread rest with zero bytes, hence the
    // check that the position reached the end.
    const bool whole = st == ZK_OK && ext2FileGetPosition(f) == size;   // a short read: left alone
    std::string out;
    if (whole && RenumberDeviceText(text, diskIndex, r, out)) {
      // The read left the position at the end of the file; without the seek the new text would be
      // appended.
      st = ext2FileSeek(f, 0);
      if (st == ZK_OK) st = ext2FileWrite(f, out.data(), static_cast<u32>(out.size()));
      // A shorter number, such as 10 becoming 9, makes the text shorter, and the old last bytes
      // would otherwise remain behind it.
      if (st == ZK_OK && out.size() != size) st = ext2FileSetSize(f, out.size());
    }
  } catch (const std::bad_alloc&) {
    st = ZK_NO_MEMORY;
  }
  // The file is closed on the failure paths too, and an earlier error takes precedence over the
  // one from closing.
  const ZKSTATUS closed = ext2FileClose(f);
  return st != ZK_OK ? st : closed;
}
}  // namespace

ZKSTATUS RenumberLinuxDeviceNames(PART_INFO* pi, u32 diskIndex, const LINUX_RENUMBER& r) {
  if (!pi) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS st = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (st != ZK_OK) return st;
  // The cast gives null for any other file system, which must still be closed before leaving.
  auto* v = dynamic_cast<EXT2_FILESYSTEM*>(base);
  if (!v) {
    CloseFileSystem(&base);
    return ZK_NO_MEMORY;
  }
  st = v->InitIfNeeded();
  if (st == ZK_OK) st = RenumberDevicesInFile(v, "/etc/fstab", diskIndex, r);
  if (st == ZK_OK) st = RenumberDevicesInFile(v, "/etc/lilo.conf", diskIndex, r);
  CloseFileSystem(&base);
  return st;
}

ZKSTATUS UpdateLinuxBootSector(DISK_INFO* di, PART_INFO* pi, u32 diskIndex,
                               const LINUX_RENUMBER& r, LILO_SEEN* seen) {
  if (!di) return ZK_BAD_PARAMETER;
  LILO_SEEN local;
  // Callers without a walk of their own get a list that lasts for this one call.
  if (!seen) seen = &local;
  LILO_BOOT_SECTOR boot;
  ZKSTATUS st = ReadLiloBootSector(di, pi, &boot);
  if (st != ZK_OK) return st;
  if (IsLiloBootSector(boot)) {
    st = UpdateLiloRootDevices(di, &boot, diskIndex, r, seen);
    if (st != ZK_OK) return st;
  }
  // The text files are handled whether or not the sector holds LILO, since fstab names devices
  // under any loader.
  if (pi && IsExt2Kind(pi->Kind)) return RenumberLinuxDeviceNames(pi, diskIndex, r);
  return ZK_OK;
}

ZKSTATUS UpdateLinuxBootFiles(u32 diskIndex, const LINUX_RENUMBER& r) {
  const s32 omitted = OmittedDiskIndex();
  if ((r.Code == BOOT_CHANGE_CREATED || r.Code == BOOT_CHANGE_REMOVED) && r.NothingShifts)
    return ZK_OK;
  DISK_INFO* list = nullptr;
  ZKSTATUS st = zkGetDiskList(&list);
  if (st != ZK_OK) return st;
  LILO_SEEN seen;   // a LILO table reached from two boot sectors is renumbered once
  for (DISK_INFO* di = list; di; di = di->Next) {
    if (static_cast<s32>(di->DiskNumber) == omitted || (di->Flags & DI_REMOTE)) continue;
    // The disk's own first sector belongs to no partition, so it is handled before the list. An
    // error here or below ends the walk, leaving earlier disks already updated.
    st = UpdateLinuxBootSector(di, nullptr, diskIndex, r, &seen);
    if (st != ZK_OK) return st;
    // Partition records of a dynamic disk are not visited; its first sector has been.
    if (di->Flags & DI_DYNAMIC) continue;
    for (PART_INFO* p = di->FirstPi; p; p = p->Next) {
      if (p->Kind == PK_FREE || p->Kind == PK_EPBR || p->Kind == PK_BAD_TABLE ||
          p->Kind == PK_NTFS || p->Kind == PK_DYNAMIC || p->Type == 0x42 || p->Type == 0x86 ||
          p->Type == 0x87)
        continue;
      st = UpdateLinuxBootSector(di, p, diskIndex, r, &seen);
      if (st != ZK_OK) return st;
    }
  }
  return ZK_OK;
}

// Runs boot.ini, then the Linux files, then grub, and stops at the first failure without undoing
// earlier steps. The partition list must already show the new state, because numbers are taken
// from it here.
ZKSTATUS UpdateDLAndDNs(u32 code, PART_INFO* pi, PART_INFO* second,
                        const REMOVED_PARTITION* removed) {
  DbgLog(4, "UpdateDLAndDNs started\n");
  if (pi && IsRemoteDisk(pi)) return ZK_OK;
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  if (code == BOOT_CHANGE_REMOVED && !removed) return ZK_BAD_PARAMETER;
  if (pi->Kind == PK_FREE || IsExtendedRecord(pi) || pi->Kind == PK_EPBR) {
    DbgLog(4, "UpdateDLAndDNs finished\n");
    return ZK_OK;
  }
  // A removed partition's record is gone: boot.ini is renumbered from the noted number,
  // and the removed one's entries follow its data to the receiver.
  ZKSTATUS st = code == BOOT_CHANGE_REMOVED ? UpdateNTBootFilesAfterRemoval(pi, *removed)
                                            : UpdateNTBootFiles(code, pi, second);
  if (st != ZK_OK) return st;
  // A null second gives OldNumber 0, which the mapping reads as "no partition to rename".
  LINUX_RENUMBER r{code, GetLinuxPartitionNumber(pi), GetLinuxPartitionNumber(second), 0, false};
  u32 diskIndex = pi->Disk->DiskNumber;
  // Here pi is the receiver, counted after the removal. If 6 takes over the data of 5, it is now 5
  // itself: Number 5 and Receiver 5 keep the name 5 and turn 6 into 5.
  if (code == BOOT_CHANGE_REMOVED) {
    r.NewNumber = removed->Number;
    r.OldNumber = 0;
    r.Receiver = GetLinuxPartitionNumber(pi);
    r.NothingShifts = removed->NothingShifts;
    diskIndex = removed->DiskNumber;
  } else if (code == BOOT_CHANGE_CREATED) {
    r.NothingShifts = NothingShiftsAfter(pi, r.NewNumber);
  }
  st = UpdateLinuxBootFiles(diskIndex, r);
  if (st != ZK_OK) return st;
  // Grub is updated even when NothingShifts made the Linux walk return early.
  st = UpdateGrub(diskIndex, r);
  if (st != ZK_OK) return st;
  DbgLog(4, "UpdateDLAndDNs finished\n");
  return ZK_OK;
}
