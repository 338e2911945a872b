// The file-access hook for this file system's file class.
#pragma once

struct PART_INFO;
class FILE_BASE;

// A new, uninitialised NTFS file object (ZKNTFS_FILE) for a path on the partition,
// or none when memory runs out.
FILE_BASE* MakeNtfsFile(PART_INFO* pi);
