// The file-access hook: paths on NTFS partitions get the NTFS file class.
#include "fs/ntfs/NtfsFileFactory.h"

#include <new>

#include "fs/ntfs/NtfsFile.h"

FILE_BASE* MakeNtfsFile(PART_INFO*) { return new (std::nothrow) ZKNTFS_FILE; }
