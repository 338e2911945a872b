// The factory's hook for the HPFS_FILESYSTEM class: OpenFileSystem makes HPFS
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new HPFS_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeHpfsFileSystem(PART_INFO* pi);
