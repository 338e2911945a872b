// Entry points of the Linux swap file system that the engine core calls. The
// label and the check need the swap file-system object and answer 1, "This
// operation is not supported", until it is built; swapGetUsedSects is complete.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Swap space reserved at the start of the partition: the header page.
constexpr u32 SWAP_HEADER_SECTS = 8;

ZKSTATUS swapGetVolumeLabel(PART_INFO* pi, char* dest, u32 destSize);
// File count 0, free = NumSects - 8 (0 for a partition smaller than that).
ZKSTATUS swapGetUsedSects(PART_INFO* pi, u32* freeSects);
ZKSTATUS swapCheck(PART_INFO* pi, void* work);
