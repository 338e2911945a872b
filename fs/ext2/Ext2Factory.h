// The factory's hook for the EXT2_FILESYSTEM class: OpenFileSystem makes ext2 and ext3
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new EXT2_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeExt2FileSystem(PART_INFO* pi);
