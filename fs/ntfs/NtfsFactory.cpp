#include "fs/ntfs/NtfsFactory.h"

#include "engine/fsbase/FsBase.h"

// NTFS_FILESYSTEM is not built yet: no object, so the factory answers that it cannot
// make one.
FILESYSTEM_BASE* MakeNtfsFileSystem(PART_INFO*) { return nullptr; }
