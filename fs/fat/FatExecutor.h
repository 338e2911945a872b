// Steps of cluster moves and resizes that are not built yet, each reached through
// one call.
//
// The cluster executor: copies the data of every cluster a move map names to its
// target and makes the FAT and (with updateDirectories) the directory entries
// follow. It is not available yet: every call answers 1 and changes nothing.
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;
class FAT_BLOCKS;

ZKSTATUS RunFatClusterExecutor(FAT_FILESYSTEM* fs, FAT_BLOCKS* moveMap, u32 updateDirectories,
                               u32 mode);

// The rebuild of a mounted FAT volume to a new size in sectors (limits from the
// volume's geometry, its cluster size and FAT type kept as the resize asks). It
// is not available yet: every call answers 1 and changes nothing.
ZKSTATUS ResizeFatVolumeTo(FAT_FILESYSTEM* fs, u32 newSectors);
