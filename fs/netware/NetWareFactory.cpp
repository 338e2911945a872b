/*
 * Allocates the NetWare object; a failed allocation gives null, not an exception.
 */
#include "fs/netware/NetWareFactory.h"

#include <new>

#include "fs/netware/NetWareFs.h"

FILESYSTEM_BASE* MakeNetWareFileSystem(PART_INFO* pi) { return new (std::nothrow) NETWARE_FILESYSTEM(pi); }
