// The factory's hook for the NTFS_FILESYSTEM class: OpenFileSystem makes NTFS
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new NTFS_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeNtfsFileSystem(PART_INFO* pi);
