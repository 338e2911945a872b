#include "fs/ext2/Ext2Factory.h"

#include "engine/fsbase/FsBase.h"

// EXT2_FILESYSTEM is not built yet: no object, so the factory answers that it cannot
// make one.
FILESYSTEM_BASE* MakeExt2FileSystem(PART_INFO*) { return nullptr; }
