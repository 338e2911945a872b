// The file-access hook: paths on FAT partitions get the FAT file class.
#include "fs/fat/FatFileFactory.h"

#include <new>

#include "fs/fat/FatFile.h"

FILE_BASE* MakeFatFile(PART_INFO*) { return new (std::nothrow) ZKFAT_FILE; }
