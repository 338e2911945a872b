// LILO after partition changes. Every address LILO holds is outside input: a map
// chain is followed only while it names new sectors inside the disk, and no sector
// is rewritten twice in one walk.
#include "bootconfig/Lilo.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "bootconfig/BootNumbers.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace {
constexpr u32 kMoveEvent = 10;
// An address takes five bytes: 0, 1 and 3 hold the position, 2 the disk number with the flag bits
// 0x80 and 0x40, and 4 a sector count, where 0 marks an unused address.
constexpr u32 kAddress = 5;
constexpr u32 kMapAddresses = 102;
// The last of the 102 addresses, at 101 * 5 = 505, links to the next map sector, so relocating the
// whole array relocates the link as well.
constexpr u32 kMapNext = 505;
// 4 + 19 * 52 = 992, so the descriptors stay inside the 1024-byte table.
constexpr u32 kDescriptors = 19;
constexpr u32 kDescriptorSize = 52;
// Linux device numbers of hda to hdd with the partition bits zero, indexed by disk index. The low
// six bits carry the partition number, and an index above 3 must be kept out before the lookup.
constexpr u16 kRootDevices[4] = {0x300, 0x340, 0x1600, 0x1640};

u16 Get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
u32 Get32(const u8* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
bool HasCount(const u8* a) { return a[4] != 0; }
u32 Heads(const DISK_INFO* di) { return di->XlatHeads ? di->XlatHeads : di->Heads; }
u32 Spt(const DISK_INFO* di) {
  return di->XlatSectorsPerTrack ? di->XlatSectorsPerTrack : di->SectorsPerTrack;
}

// The run [sector, sector + count) lies inside one ext2 or ext3 partition of the disk.
bool OnExt2(const DISK_INFO* di, u32 sector, u32 count) {
  for (const PART_INFO* p = di->FirstPi; p; p = p->Next) {
    if (sector < p->StartSect) return false;   // the list is sorted by start
    if (sector >= PartitionEnd(p) || p->Kind == PK_FREE || p->Kind == PK_EPBR) continue;
    if (p->Kind != PK_EXT2 && p->Kind != PK_EXT3) continue;
    // The sum is taken in 64 bits so that a sector near the 32-bit limit can't wrap. A run that
    // starts in the partition but crosses its end is refused.
    return static_cast<u64>(sector) + count <= PartitionEnd(p);
  }
  return false;
}

ZKSTATUS ReadTable(DISK_INFO* di, const LILO_BOOT_SECTOR& b, u8* table) {
  return ReadSectorsByAddress(di, 2, table, 2, b.Image + 24);
}
}  // namespace

// The old layout has its signature at byte 2 instead of 6. Its bytes 2 to 42 go to 6 to 46 and its
// ten addresses at 43 to 92 go to 52 to 101, so the other functions can use one set of offsets;
// the table address at 20, for example, is found at 24.
void LiloNormalise(const u8* raw, LILO_BOOT_SECTOR* out) {
  std::memcpy(out->Raw, raw, 512);
  std::memcpy(out->Image, raw, 512);
  out->OldLayout = std::memcmp(raw + 6, "LILO", 4) != 0 && std::memcmp(raw + 2, "LILO", 4) == 0;
  if (!out->OldLayout) return;
  std::memset(out->Image + 2, 0, 100);
  std::memcpy(out->Image + 6, raw + 2, 41);
  std::memcpy(out->Image + 52, raw + 43, 50);
}

// An old sector is rebuilt on top of Raw, because LiloNormalise dropped bytes 93 to 101 from Image
// and they would otherwise be written back as something else.
void LiloDenormalise(const LILO_BOOT_SECTOR& in, u8* raw) {
  if (!in.OldLayout) {
    std::memcpy(raw, in.Image, 512);
    return;
  }
  std::memcpy(raw, in.Raw, 512);
  std::memcpy(raw, in.Image, 2);
  std::memcpy(raw + 2, in.Image + 6, 41);
  std::memcpy(raw + 43, in.Image + 52, 50);
}

bool IsLiloBootSector(const LILO_BOOT_SECTOR& b) {
  return std::memcmp(b.Image + 6, "LILO", 4) == 0 && Get16(b.Image + 10) == 1;
}

// XOR of the little-endian words from byte 2 on. Word 0 is left out because it stores the result,
// so the sum must be taken after the last change to the table.
u16 LiloTableChecksum(const u8* table) {
  u16 sum = 0xABCD;
  for (u32 i = 2; i < 1024; i += 2) sum ^= Get16(table + i);
  return sum;
}

ZKSTATUS ReadLiloBootSector(DISK_INFO* di, PART_INFO* pi, LILO_BOOT_SECTOR* out) {
  if (!di || !out) return ZK_BAD_PARAMETER;
  u8 raw[512];
  const ZKSTATUS st = phyRead(di, pi ? pi->StartSect : 0, raw, 1);
  if (st != ZK_OK) return st;
  LiloNormalise(raw, out);
  return ZK_OK;
}

ZKSTATUS WriteLiloBootSector(DISK_INFO* di, PART_INFO* pi, const LILO_BOOT_SECTOR& b) {
  if (!di) return ZK_BAD_PARAMETER;
  u8 raw[512];
  LiloDenormalise(b, raw);
  return phyWrite(di, pi ? pi->StartSect : 0, raw, 1);
}

bool LiloAddressSector(const u8* a, u32 heads, u32 spt, u32* sector) {
  // Flag 0x40 selects a linear 24-bit sector number; without it the bytes are a CHS address.
  if (a[2] & 0x40) {
    *sector = a[0] | a[1] << 8 | a[3] << 16;
    return true;
  }
  // The top two bits of byte 0 are bits 8 and 9 of the cylinder: bytes 0x41 and 0x02 give sector
  // 1, cylinder 258. With 255 heads and 63 sectors per track, cylinder 1, head 0, sector 1 becomes
  // 255 * 63 = 16065.
  const u32 s = a[0] & 0x3F, cylinder = a[1] | (a[0] & 0xC0) << 2, head = a[3];
  if (s == 0 || heads == 0 || spt == 0) return false;
  *sector = (cylinder * heads + head) * spt + s - 1;
  return true;
}

ZKSTATUS ReadSectorsByAddress(DISK_INFO* di, u32 wanted, u8* buffer, u32 count,
                              const u8* addresses) {
  if (!di || !buffer || !addresses) return ZK_BAD_PARAMETER;
  for (u32 i = 0; i < count && wanted; ++i) {
    const u8* a = addresses + i * kAddress;
    if (!HasCount(a)) break;
    u32 sector = 0;
    // One address can cover several sectors, but no more are taken than the caller still wants,
    // which keeps the transfer inside the buffer.
    const u32 take = a[4] < wanted ? a[4] : wanted;
    // Reads are confined to ext2 and ext3 partitions. Callers take ZK_UNKNOWN_FILE_SYSTEM as "this
    // address leads nowhere useful" and mostly go on, unlike a failed disk read.
    if (!LiloAddressSector(a, Heads(di), Spt(di), &sector) || !OnExt2(di, sector, take))
      return ZK_UNKNOWN_FILE_SYSTEM;
    const ZKSTATUS st = phyRead(di, sector, buffer, take);
    if (st != ZK_OK) return st;
    buffer += take * 512;
    wanted -= take;
  }
  return ZK_OK;
}

ZKSTATUS WriteSectorsByAddress(DISK_INFO* di, u32 wanted, const u8* buffer, u32 count,
                               const u8* addresses) {
  if (!di || !buffer || !addresses) return ZK_BAD_PARAMETER;
  for (u32 i = 0; i < count && wanted; ++i) {
    const u8* a = addresses + i * kAddress;
    if (!HasCount(a)) break;
    u32 sector = 0;
    const u32 take = a[4] < wanted ? a[4] : wanted;
    // The bound here is the disk, not a partition: the callers in this file have already read
    // through the same address, which made the ext2 check.
    if (!LiloAddressSector(a, Heads(di), Spt(di), &sector) ||
        static_cast<u64>(sector) + take > di->DiskSects)
      return ZK_PAST_AVAILABLE;
    const ZKSTATUS st = phyWrite(di, sector, buffer, take);
    if (st != ZK_OK) return st;
    buffer += take * 512;
    wanted -= take;
  }
  return ZK_OK;
}

u32 RelocateSectorAddress(const DISK_INFO* moved, u32 oldStart, u32 oldEnd, u32 newStart,
                          u8* a) {
  // An address is left alone unless it is in use, has flag 0x80 and carries the low six bits of
  // the moved disk's number.
  if (!moved || !HasCount(a) || !(a[2] & 0x80) || (a[2] & 0x3F) != (moved->DiskNumber & 0x3F))
    return 0;
  u32 sector = 0;
  if (!LiloAddressSector(a, Heads(moved), Spt(moved), &sector)) return 0;
  if (sector < oldStart || sector >= oldEnd) return 0;
  // The offset within the partition is kept: with oldStart 2048 and newStart 4096, sector 2058
  // becomes 4106.
  const u32 to = sector - oldStart + newStart;
  // The address keeps its form, linear or CHS, and its count in byte 4 is not touched.
  if (a[2] & 0x40) {
    a[0] = static_cast<u8>(to);
    a[1] = static_cast<u8>(to >> 8);
    a[3] = static_cast<u8>(to >> 16);
    a[2] = static_cast<u8>((moved->DiskNumber & 0x3F) | 0xC0);
  } else {
    CHS_ADDRESS chs{};
    (void)LbaToChs(to, moved, &chs);  // always ZK_OK
    // Packs the cylinder the way LiloAddressSector unpacks it: cylinder 258 puts 1 in the top two
    // bits here and 2 in byte 1.
    a[0] = static_cast<u8>((chs.Sector & 0x3F) | ((chs.Cylinder >> 8) & 3) << 6);
    a[1] = static_cast<u8>(chs.Cylinder);
    a[3] = static_cast<u8>(chs.Head);
    a[2] = static_cast<u8>((moved->DiskNumber & 0x3F) | 0x80);
  }
  return 1;
}

namespace {
struct MOVE {
  const DISK_INFO* Disk;
  u32 OldStart, OldEnd, NewStart;
  u32 Relocate(u8* a) const { return RelocateSectorAddress(Disk, OldStart, OldEnd, NewStart, a); }
};

// The sector an address names on di, or false when it names none inside the disk.
bool TargetOf(const DISK_INFO* di, const u8* a, u32* sector) {
  return LiloAddressSector(a, Heads(di), Spt(di), sector) && *sector < di->DiskSects;
}

// A map chain from one (already relocated) address: each map sector relocated once.
ZKSTATUS WalkMapChain(DISK_INFO* di, const MOVE& m, const u8* first, LILO_SEEN* seen) {
  u8 a[kAddress];
  std::memcpy(a, first, kAddress);
  while (HasCount(a)) {
    u32 sector = 0;
    // A sector met before ends the chain without an error, which also stops a chain that loops
    // back on itself.
    if (!TargetOf(di, a, &sector) || !seen->Add(di->DiskNumber, sector)) return ZK_OK;
    u8 map[512];
    ZKSTATUS st = ReadSectorsByAddress(di, 1, map, 1, a);
    if (st == ZK_UNKNOWN_FILE_SYSTEM) return ZK_OK;
    if (st != ZK_OK) return st;
    u32 changed = 0;
    // The |= matters: a short-circuiting || would stop relocating after the first address that
    // changed.
    for (u32 i = 0; i < kMapAddresses; ++i) changed |= m.Relocate(map + i * kAddress);
    if (changed) {
      st = WriteSectorsByAddress(di, 1, map, 1, a);
      if (st != ZK_OK) return st;
    }
    // The link is copied after the relocation above, so the next round reads the map sector at its
    // new place.
    std::memcpy(a, map + kMapNext, kAddress);
  }
  return ZK_OK;
}
}  // namespace

// Relocates one LILO from the boot sector inwards: the table address first, then the table read
// through it, then the map chains of its descriptors. A sector that isn't LILO's returns ZK_OK
// untouched. The boot sector itself is written last, and just when one of its own addresses
// changed.
ZKSTATUS RelocateLiloBootSector(DISK_INFO* di, PART_INFO* pi, const PART_INFO* moved,
                                u32 oldStart, u32 oldEnd, u32 newStart, LILO_SEEN* seen) {
  if (!di || !moved || !moved->Disk || !seen) return ZK_BAD_PARAMETER;
  LILO_BOOT_SECTOR b;
  ZKSTATUS st = ReadLiloBootSector(di, pi, &b);
  if (st != ZK_OK || !IsLiloBootSector(b)) return st;
  const MOVE m{moved->Disk, oldStart, oldEnd, newStart};
  u8* img = b.Image;
  u32 changed = 0;
  if (HasCount(img + 24)) {
    changed |= m.Relocate(img + 24);
    changed |= m.Relocate(img + 29);
    u32 first = 0;
    if (TargetOf(di, img + 24, &first) && !seen->Has(di->DiskNumber, first)) {
      u8 table[1024];
      st = ReadTable(di, b, table);
      if (st != ZK_OK) return st;
      // The table is marked after it was read successfully; a later boot sector that shares it
      // then relocates its own addresses but leaves the table alone.
      seen->Add(di->DiskNumber, first);
      u32 tableChanged = 0;
      for (u32 i = 0; i < kDescriptors; ++i) {
        u8* d = table + 4 + i * kDescriptorSize;
        // A zero first byte ends the descriptors in use.
        if (d[0] == 0) break;
        // The chain at 36 is optional and counts when the word at 32 is non-zero; the one at 41 is
        // handled for each descriptor reached.
        if (Get32(d + 32) != 0 && HasCount(d + 36)) {
          tableChanged |= m.Relocate(d + 36);
          st = WalkMapChain(di, m, d + 36, seen);
          if (st != ZK_OK) return st;
        }
        tableChanged |= m.Relocate(d + 41);
        st = WalkMapChain(di, m, d + 41, seen);
        if (st != ZK_OK) return st;
      }
      if (tableChanged) {
        // The checksum covers the descriptors, so it is renewed after the last of them and before
        // the write.
        Put16(table, LiloTableChecksum(table));
        st = WriteSectorsByAddress(di, 2, table, 2, img + 24);
        if (st != ZK_OK) return st;
      }
    }
  }
  if (HasCount(img + 34)) changed |= m.Relocate(img + 34);
  if (HasCount(img + 42)) {
    changed |= m.Relocate(img + 42);
    u32 sector = 0;
    if (TargetOf(di, img + 42, &sector) && seen->Add(di->DiskNumber, sector)) {
      u8 list[512];
      st = ReadSectorsByAddress(di, 1, list, 1, img + 42);
      if (st != ZK_OK) return st;
      u32 listChanged = 0;
      // This sector holds plain addresses: 19 * 5 = 95 bytes are relocated, and none of them is
      // followed.
      for (u32 i = 0; i < 19; ++i) listChanged |= m.Relocate(list + i * kAddress);
      if (listChanged) {
        st = WriteSectorsByAddress(di, 1, list, 1, img + 42);
        if (st != ZK_OK) return st;
      }
    }
  }
  for (u32 i = 0; i < 10 && HasCount(img + 52 + i * kAddress); ++i)
    changed |= m.Relocate(img + 52 + i * kAddress);
  return changed ? WriteLiloBootSector(di, pi, b) : ZK_OK;
}

ZKSTATUS RelocateLilo(PART_INFO* moved, u32 oldStart, u32 newStart) {
  if (!moved || !moved->Disk) return ZK_BAD_PARAMETER;
  // Computed in 64 bits and clamped, so a partition reaching the 32-bit limit doesn't get an end
  // below its start.
  const u64 end = static_cast<u64>(oldStart) + moved->NumSects;
  const u32 oldEnd = end > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(end);
  DISK_INFO* list = nullptr;
  ZKSTATUS st = zkGetDiskList(&list);
  if (st != ZK_OK) return st;
  // One set serves the walk over the disks, because boot sectors can share map sectors. If 10000
  // sectors move from 2048 to 4096, sector 3000 becomes 5048, which is still in the old range; a
  // second pass would wrongly make it 7096.
  LILO_SEEN seen;
  for (DISK_INFO* di = list; di; di = di->Next) {
    if (di->Flags & DI_REMOTE) continue;
    st = RelocateLiloBootSector(di, nullptr, moved, oldStart, oldEnd, newStart, &seen);
    // A LILO whose table or list is not on ext2 or ext3 doesn't keep the others from being
    // relocated.
    if (st != ZK_OK && st != ZK_UNKNOWN_FILE_SYSTEM) return st;
    for (PART_INFO* p = di->FirstPi; p; p = p->Next) {
      if (p->Kind == PK_FREE || p->Kind == PK_EPBR || p->Kind == PK_BAD_TABLE) continue;
      st = RelocateLiloBootSector(di, p, moved, oldStart, oldEnd, newStart, &seen);
      if (st != ZK_OK && st != ZK_UNKNOWN_FILE_SYSTEM) return st;
    }
  }
  return ZK_OK;
}

namespace {
// The root device word with its partition bits renumbered; itself when unchanged.
u32 RenumberRootDevice(u32 value, u32 diskIndex, const LINUX_RENUMBER& r) {
  // The bits above the low six must be the base of this disk: for disk index 1, 0x343 matches
  // 0x340 and has number 3, which a change to 2 turns into 0x342.
  if ((value & ~0x3Fu) != kRootDevices[diskIndex]) return value;
  const u32 m = MapLinuxNumber(r, value & 0x3F);
  // A number above 63 would spill into the disk bits, so the device is then left as it was.
  return m <= 0x3F ? (value & ~0x3Fu) | m : value;
}

// Finds "root=" followed by hex digits in a 512-byte sector. A device path such as
// "root=/dev/hda3" has no digit right after the sign and is passed over.
bool RenumberRootOptions(u8* text, u32 diskIndex, const LINUX_RENUMBER& r) {
  bool changed = false;
  for (u32 at = 0; at + 5 <= 512; ++at) {
    if (std::memcmp(text + at, "root=", 5) != 0) continue;
    u32 end = at + 5;
    u64 value = 0;
    while (end < 512 && std::isxdigit(text[end]) && end - at - 5 < 8) {
      const u8 c = text[end];
      value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      ++end;
    }
    // The smallest base, 0x300, already needs three digits, so shorter numbers can't be one of
    // these devices.
    if (end - at - 5 >= 3 && value <= 0xFFFFFFFFu) {
      const u32 v = static_cast<u32>(value), n = RenumberRootDevice(v, diskIndex, r);
      if (n != v) {
        // A renumbering changes at most the low six bits, so overwriting the last two digits is
        // enough and the text keeps its length: 303 becomes 302.
        char two[3];
        std::snprintf(two, sizeof two, "%02X", n & 0xFF);
        std::memcpy(text + end - 2, two, 2);
        changed = true;
      }
    }
    at = end - 1;
  }
  return changed;
}
}  // namespace

ZKSTATUS UpdateLiloRootDevices(DISK_INFO* di, LILO_BOOT_SECTOR* boot, u32 diskIndex,
                               const LINUX_RENUMBER& r, LILO_SEEN* seen) {
  if (!di || !boot || !seen) return ZK_BAD_PARAMETER;
  // A disk index above 3 has no entry in kRootDevices; nothing is done then, and that is not an
  // error.
  if (diskIndex > 3 || r.NewNumber > BOOT_MAX_LINUX_NUMBER || !HasCount(boot->Image + 24))
    return ZK_OK;
  u8 table[1024];
  ZKSTATUS st = ReadTable(di, *boot, table);
  if (st == ZK_UNKNOWN_FILE_SYSTEM) return ZK_OK;
  if (st != ZK_OK) return st;
  for (u32 i = 0; i < kDescriptors; ++i) {
    const u8* d = table + 4 + i * kDescriptorSize;
    if (!HasCount(d + 41)) continue;
    u8 map[512];
    st = ReadSectorsByAddress(di, 1, map, 1, d + 41);
    if (st == ZK_UNKNOWN_FILE_SYSTEM) continue;
    if (st != ZK_OK) return st;
    u8 sector[512];
    u32 at = 0;
    // The second address of the first map sector leads to the sector searched for "root=" text.
    // Descriptors may share it, and seen keeps a number already changed from being mapped again.
    if (HasCount(map + 5) && TargetOf(di, map + 5, &at) && !seen->Has(di->DiskNumber, at)) {
      st = ReadSectorsByAddress(di, 1, sector, 1, map + 5);
      if (st == ZK_UNKNOWN_FILE_SYSTEM) return ZK_OK;
      if (st != ZK_OK) return st;
      if (RenumberRootOptions(sector, diskIndex, r)) {
        seen->Add(di->DiskNumber, at);
        st = WriteSectorsByAddress(di, 1, sector, 1, map + 5);
        if (st != ZK_OK) return st;
      }
    }
    if (HasCount(map + 10) && TargetOf(di, map + 10, &at) && !seen->Has(di->DiskNumber, at)) {
      st = ReadSectorsByAddress(di, 1, sector, 1, map + 10);
      if (st == ZK_UNKNOWN_FILE_SYSTEM) return ZK_OK;
      if (st != ZK_OK) return st;
      // The third address leads to a sector with the root device as a binary word at 508, where a
      // Linux kernel's boot sector keeps it.
      const u32 v = Get16(sector + 508), n = RenumberRootDevice(v, diskIndex, r);
      if (n != v) {
        Put16(sector + 508, static_cast<u16>(n));
        seen->Add(di->DiskNumber, at);
        st = WriteSectorsByAddress(di, 1, sector, 1, map + 10);
        if (st != ZK_OK) return st;
      }
    }
  }
  return ZK_OK;
}

// The event is tested before pi, so other events and moves that kept the start succeed even with a
// null pi.
ZKSTATUS UpdateLiloAfterMove(u32 event, PART_INFO* pi, u32 oldStart, u32 newStart) {
  // Only a move that changed the start has sector addresses to relocate.
  if (event != kMoveEvent || oldStart == newStart) return ZK_OK;
  if (!pi) return ZK_BAD_PARAMETER;
  return RelocateLilo(pi, oldStart, newStart);
}
