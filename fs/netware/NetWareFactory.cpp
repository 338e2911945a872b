#include "fs/netware/NetWareFactory.h"

#include "engine/fsbase/FsBase.h"

// NETWARE_FILESYSTEM is not built yet: no object, so the factory answers that it cannot
// make one.
FILESYSTEM_BASE* MakeNetWareFileSystem(PART_INFO*) { return nullptr; }
