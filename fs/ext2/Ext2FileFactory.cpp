// No file class of this file system is built yet: paths on its partitions have no
// file I/O through the engine.
#include "fs/ext2/Ext2FileFactory.h"

FILE_BASE* MakeExt2File(PART_INFO*) { return nullptr; }
