/*
 * Creates the HPFS object without throwing; memory shortage gives null.
 */
#include "fs/hpfs/HpfsFactory.h"

#include <new>

#include "fs/hpfs/HpfsFs.h"

FILESYSTEM_BASE* MakeHpfsFileSystem(PART_INFO* pi) { return new (std::nothrow) HPFS_FILESYSTEM(pi); }
