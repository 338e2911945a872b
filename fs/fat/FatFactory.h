// The factory's hook for the FAT_FILESYSTEM class: OpenFileSystem makes FAT and FAT32
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new FAT_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeFatFileSystem(PART_INFO* pi);
