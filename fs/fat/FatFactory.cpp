/*
 * Creates the FAT file-system object; a failed allocation gives null, not an exception.
 */
#include "fs/fat/FatFactory.h"

#include <new>

#include "fs/fat/FatFs.h"

FILESYSTEM_BASE* MakeFatFileSystem(PART_INFO* pi) { return new (std::nothrow) FAT_FILESYSTEM(pi); }
