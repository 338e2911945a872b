// Used and free space of a partition, and its volume label, by file-system kind.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Fills the record's used and free sectors. knownFree: a free count already known
// (FAT and FAT32 only), 0 = measure.
ZKSTATUS zkUpdateUsedFreeSects(PART_INFO* pi, u32 knownFree);
// label in the callers' code page; null clears the label.
ZKSTATUS zkSetVolumeLabel(PART_INFO* pi, const char* label);
// Why a FAT partition's boot sector is refused (a text that follows "its boot
// sector is refused:"); null when it is taken, unreadable or not FAT.
const char* zkBootSectorRefusal(PART_INFO* pi);
