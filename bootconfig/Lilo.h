// LILO's boot sectors, descriptor table and map sectors, which name disk sectors
// directly: relocated after a partition move, and the kernel root device renumbered
// after a change of partition numbers.
#pragma once
#include <set>
#include <utility>

#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;
struct LINUX_RENUMBER;

// A boot sector in the new layout; the sector as read, for writing back an old one.
struct LILO_BOOT_SECTOR {
  u8 Image[512];
  u8 Raw[512];
  bool OldLayout;
};

// Sectors (disk number, sector) already rewritten in one walk: none twice.
class LILO_SEEN {
 public:
  // false when it was already there.
  bool Add(u32 disk, u32 sector) { return seen_.insert({disk, sector}).second; }
  bool Has(u32 disk, u32 sector) const { return seen_.count({disk, sector}) != 0; }

 private:
  std::set<std::pair<u32, u32>> seen_;
};

// Layout conversion of one 512-byte sector (no disk access).
void LiloNormalise(const u8* raw, LILO_BOOT_SECTOR* out);
void LiloDenormalise(const LILO_BOOT_SECTOR& in, u8* raw);
bool IsLiloBootSector(const LILO_BOOT_SECTOR& b);
u16 LiloTableChecksum(const u8* table);   // over the 1024-byte table

// pi null: the disk's sector 0; else the partition's first sector.
ZKSTATUS ReadLiloBootSector(DISK_INFO* di, PART_INFO* pi, LILO_BOOT_SECTOR* out);
ZKSTATUS WriteLiloBootSector(DISK_INFO* di, PART_INFO* pi, const LILO_BOOT_SECTOR& b);

// The sector an address names; false when it names none (a CHS sector 0).
bool LiloAddressSector(const u8* address, u32 heads, u32 sectorsPerTrack, u32* sector);
ZKSTATUS ReadSectorsByAddress(DISK_INFO* di, u32 wanted, u8* buffer, u32 count,
                              const u8* addresses);
ZKSTATUS WriteSectorsByAddress(DISK_INFO* di, u32 wanted, const u8* buffer, u32 count,
                               const u8* addresses);
// 1 when the address lay in [oldStart, oldEnd) of the moved disk and was changed.
u32 RelocateSectorAddress(const DISK_INFO* moved, u32 oldStart, u32 oldEnd, u32 newStart,
                          u8* address);

// Every LILO on every disk after pi moved from oldStart to newStart.
ZKSTATUS RelocateLilo(PART_INFO* pi, u32 oldStart, u32 newStart);
ZKSTATUS RelocateLiloBootSector(DISK_INFO* di, PART_INFO* pi, const PART_INFO* moved,
                                u32 oldStart, u32 oldEnd, u32 newStart, LILO_SEEN* seen);
ZKSTATUS UpdateLiloRootDevices(DISK_INFO* di, LILO_BOOT_SECTOR* boot, u32 diskIndex,
                               const LINUX_RENUMBER& r, LILO_SEEN* seen);

// After a partition change: for a move (10) that changed the start, every LILO's
// sector addresses follow the data; otherwise 0.
ZKSTATUS UpdateLiloAfterMove(u32 event, PART_INFO* pi, u32 oldStart, u32 newStart);
