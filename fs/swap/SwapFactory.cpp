#include "fs/swap/SwapFactory.h"

#include "engine/fsbase/FsBase.h"

// LINUX_SWAP_FILESYSTEM is not built yet: no object, so the factory answers that it cannot
// make one.
FILESYSTEM_BASE* MakeSwapFileSystem(PART_INFO*) { return nullptr; }
