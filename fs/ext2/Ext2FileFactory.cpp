// The file-access hook: paths on ext2 and ext3 partitions get the ext2 file class.
#include "fs/ext2/Ext2FileFactory.h"

#include <new>

#include "fs/ext2/Ext2File.h"

FILE_BASE* MakeExt2File(PART_INFO*) { return new (std::nothrow) ZKEXT2_FILE; }
