// The shift of a FAT volume's system and data areas onto a boundary.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// shift: sectors requested (the step is added); clusterSize: sectors per cluster of
// the grid (a power of two up to 128, else 4). The partition's file-system object
// must be the initialised FAT one. 0 does nothing; 2026 before any write when the
// shifted volume would not keep its FAT type.
ZKSTATUS AlignFatDataArea(PART_INFO* pi, u32 shift, u32 clusterSize);
