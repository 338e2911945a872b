// The FAT layer's answer for the permitted operations of a FAT partition.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Sectors the FAT volume needs for its data (first data sector + used clusters x
// sectors per cluster) and its total sectors. Non-zero when the file system cannot
// be opened or initialised.
ZKSTATUS LegalOpsFatOccupied(PART_INFO* pi, u32* occupied, u32* totalSectors);
