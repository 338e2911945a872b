/*
 * Allocates the ext2 file system object, giving null when memory runs out.
 */
#include "fs/ext2/Ext2Factory.h"

#include <new>

#include "fs/ext2/Ext2Fs.h"

FILESYSTEM_BASE* MakeExt2FileSystem(PART_INFO* pi) { return new (std::nothrow) EXT2_FILESYSTEM(pi); }
