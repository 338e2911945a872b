// The default cluster sizes a new FAT volume gets for its partition's size, used by
// FAT_FILESYSTEM::Format (FatFormat.cpp).
#pragma once
#include "engine/core/ZkTypes.h"

// Sectors per cluster of a FAT12/16 volume of `sectors` sectors: 4 without an out
// argument, 727 where 128 is needed and neither the preference nor allow64K allows
// it, 2026 beyond 8,387,072 sectors (no FAT16 cluster size covers them).
ZKSTATUS DefaultFat16ClusterSize(u32 sectors, u32* sectorsPerCluster, bool allow64K = false);
// The same for FAT32 (the switch F4K keeps larger volumes at 8).
ZKSTATUS DefaultFat32ClusterSize(u32 sectors, u32* sectorsPerCluster);
// The FAT32 table for type byte 3, the FAT12/16 one otherwise.
ZKSTATUS DefaultClusterSize(u8 fatType, u32 sectors, u32* sectorsPerCluster);
