#include "fs/hpfs/HpfsFactory.h"

#include "engine/fsbase/FsBase.h"

// HPFS_FILESYSTEM is not built yet: no object, so the factory answers that it cannot
// make one.
FILESYSTEM_BASE* MakeHpfsFileSystem(PART_INFO*) { return nullptr; }
