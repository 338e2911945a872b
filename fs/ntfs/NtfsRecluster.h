// Changing the cluster size of an unmounted NTFS volume in place.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The volume's clusters become newClusterBytes (a power of two from 512 to 65536;
// else 4 with nothing written). Cancel is taken only before the first write.
ZKSTATUS ntfsRecluster(PART_INFO* pi, u32 newClusterBytes);
