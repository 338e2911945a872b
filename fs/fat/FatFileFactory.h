// The file-access hook for this file system's file class.
#pragma once

struct PART_INFO;
class FILE_BASE;

// A new, uninitialised FAT file object (ZKFAT_FILE) for a path on the partition, or
// none when memory runs out.
FILE_BASE* MakeFatFile(PART_INFO* pi);
