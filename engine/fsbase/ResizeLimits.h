// Size bounds of a partition for resizing. Only the plain minimum/maximum rule by
// file-system kind is here so far; the limits objects are not built yet.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// 4 for a null argument, 1 for a kind without a rule.
ZKSTATUS GetResizeMinMax(const PART_INFO* pi, u32* minimum, u32* maximum);
