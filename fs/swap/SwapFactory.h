// The factory's hook for the LINUX_SWAP_FILESYSTEM class: OpenFileSystem makes Linux swap
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new LINUX_SWAP_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeSwapFileSystem(PART_INFO* pi);
