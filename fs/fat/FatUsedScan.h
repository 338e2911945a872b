// The used-cluster count of a FAT volume read straight from its active FAT, for
// callers that need only the count (the start-up rating of partition operations):
// large sequential reads, kept only while the start-up cache is armed (FatStartCache.h).
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;

namespace fatfs {

// Entries 2 .. last cluster that are not 0. The file system needs its boot sector
// parsed (InitBoot); its in-memory FAT is not touched. 4 without one, else a read status.
ZKSTATUS CountUsedClustersOnDisk(FAT_FILESYSTEM* fs, u32* used);

}  // namespace fatfs
