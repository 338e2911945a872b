// The factory's hook for the NETWARE_FILESYSTEM class: OpenFileSystem makes NetWare
// objects through it.
#pragma once

struct PART_INFO;
class FILESYSTEM_BASE;

// A new NETWARE_FILESYSTEM for the partition, or none when it cannot be made.
FILESYSTEM_BASE* MakeNetWareFileSystem(PART_INFO* pi);
