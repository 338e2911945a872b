/*
 * Creates the swap object; nothrow turns failed allocation into null.
 */
#include "fs/swap/SwapFactory.h"

#include <new>

#include "fs/swap/SwapFs.h"

FILESYSTEM_BASE* MakeSwapFileSystem(PART_INFO* pi) {
  return new (std::nothrow) LINUX_SWAP_FILESYSTEM(pi);
}
