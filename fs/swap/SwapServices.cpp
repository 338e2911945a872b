// Linux swap entry points of the engine core.
#include "fs/swap/SwapServices.h"

#include "engine/disk/PI.h"

namespace {
constexpr ZKSTATUS kNotSupported = 1;  // "This operation is not supported. ..."
}

ZKSTATUS swapGetVolumeLabel(PART_INFO*, char*, u32) { return kNotSupported; }

ZKSTATUS swapGetUsedSects(PART_INFO* pi, u32* freeSects) {
  if (!pi) return ZK_OK;
  pi->FileCount = 0;
  // A partition too small for its header has no free space rather than a huge one.
  u32 free = pi->NumSects > SWAP_HEADER_SECTS ? pi->NumSects - SWAP_HEADER_SECTS : 0;
  if (freeSects) *freeSects = free;
  return ZK_OK;
}

ZKSTATUS swapCheck(PART_INFO*, void*) { return kNotSupported; }
