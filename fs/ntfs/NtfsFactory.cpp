/*
 * Makes the partition's NTFS object; a failed allocation gives null.
 */
#include "fs/ntfs/NtfsFactory.h"

#include <new>

#include "fs/ntfs/NtfsFs.h"

FILESYSTEM_BASE* MakeNtfsFileSystem(PART_INFO* pi) { return new (std::nothrow) NTFS_FILESYSTEM(pi); }
