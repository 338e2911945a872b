// Search and claim of the preference sector on the first disk.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;

// Chooses the preference sector of the first disk (or the file) and remembers it.
void FindPreferenceSector(DISK_INFO* di);
// True when the sector holds no data: all bytes equal, or the fill pattern whose next
// sector repeats it.
u32 IsUnusedSector(const u8* data, u32 sector, DISK_INFO* di);
// True when a sector may be claimed on this disk: writable, no 0xEE protective entry,
// and the sector lies below the first partition.
u32 MayClaimPreferenceSector(DISK_INFO* di, u32 sector);
