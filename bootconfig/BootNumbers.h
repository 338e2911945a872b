// How other systems number partitions, and the update that brings every disk's boot
// files in line after a partition change: boot.ini (BootIni.h), the Linux files and
// LILO root devices on every disk (here and Lilo.h), and grub (Grub.h).
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;
class LILO_SEEN;

// Change codes of the boot-configuration updates.
constexpr u32 BOOT_CHANGE_COPIED = 2;
constexpr u32 BOOT_CHANGE_CREATED = 3;
constexpr u32 BOOT_CHANGE_REMOVED = 4;
constexpr u32 BOOT_CHANGE_RESIZED = 9;
constexpr u32 BOOT_CHANGE_MOVED = 10;
constexpr u32 BOOT_CHANGE_RENUMBERED = 20;

// Device numbers past this are left alone in every Linux name.
constexpr u32 BOOT_MAX_LINUX_NUMBER = 98;
// Boot files larger than this are passed over.
constexpr u64 BOOT_MAX_FILE_SIZE = 1u << 20;

// Linux number: a primary is its slot + 1, a logical 5 + the logicals before it;
// 0 for a missing record, a free area, an EPBR link or a logical not in its
// disk's list. A primary's copy (a record in no list) has its slot's number.
u32 GetLinuxPartitionNumber(const PART_INFO* pi);
// boot.ini's number: primaries first (by slot, the extended one not counted), then
// the logicals in order; 0 as above.
u32 GetArcPartitionNumber(const PART_INFO* pi);

// A removed partition as noted before the removal: the update runs after the
// partitions are joined, when its record is gone.
struct REMOVED_PARTITION {
  u32 Number;           // its Linux number
  u32 DiskNumber;
  bool NothingShifts;   // a primary, in slot 4, numbered below 5 or the disk's last
  u32 ArcNumber;        // its boot.ini number
};
// 0, or 4 for a missing record.
ZKSTATUS NoteRemovedPartition(const PART_INFO* pi, REMOVED_PARTITION* out);

// What one change does to the Linux numbers of its disk's devices.
struct LINUX_RENUMBER {
  u32 Code;
  u32 NewNumber;   // the changed partition's number (code 4: the removed one's)
  u32 OldNumber;   // codes 2 and 20: the number renamed to NewNumber
  u32 Receiver;    // code 4: the number after the change of the partition that took
                   // the removed one's data; 0 when none
  bool NothingShifts;
};
// The number a device n of the changed disk has after the change; n itself when it
// keeps it. 0 (the whole disk) and numbers past 98 never change.
u32 MapLinuxNumber(const LINUX_RENUMBER& r, u32 n);

// The text with every "/dev/hd?N" of the disk renumbered; true when it changed.
bool RenumberDeviceText(const std::string& text, u32 diskIndex, const LINUX_RENUMBER& r,
                        std::string& out);

// The omitted disk of the switch OMIT (counted from 0), or -1 without it.
s32 OmittedDiskIndex();

// After a change of pi (code 4: of the partition that received the removed one's
// data, with removed noted before the removal): boot.ini (not for code 4), the Linux
// files and LILO root devices on every disk, and grub. second: code 2 the partition
// that was copied, code 20 the partition as numbered before.
ZKSTATUS UpdateDLAndDNs(u32 code, PART_INFO* pi, PART_INFO* second,
                        const REMOVED_PARTITION* removed = nullptr);

// The walk over all disks but the omitted one: LILO boot sectors and ext2/ext3
// fstab and lilo.conf. diskIndex: the changed partition's disk.
ZKSTATUS UpdateLinuxBootFiles(u32 diskIndex, const LINUX_RENUMBER& r);
// pi null: the disk's own first sector. seen: sectors already renumbered in this
// walk (null: none).
ZKSTATUS UpdateLinuxBootSector(DISK_INFO* di, PART_INFO* pi, u32 diskIndex,
                               const LINUX_RENUMBER& r, LILO_SEEN* seen = nullptr);
// "/etc/fstab", then "/etc/lilo.conf" on an ext2 or ext3 partition.
ZKSTATUS RenumberLinuxDeviceNames(PART_INFO* pi, u32 diskIndex, const LINUX_RENUMBER& r);
