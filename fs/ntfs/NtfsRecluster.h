// Changing the cluster size of an unmounted NTFS volume in place.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr ZKSTATUS NTFS_ERR_SAME_CLUSTER_SIZE = ZK_UNCHANGED;    // the new cluster size is the present one
constexpr ZKSTATUS NTFS_ERR_RECLUSTER_ROOM = ZK_RECLUSTER_ROOM;       // "Not enough free space on partition to change cluster size"
constexpr ZKSTATUS NTFS_ERR_NOT_ALIGNED = ZK_NOT_ALIGNED;          // data not on the new-cluster grid

// The volume's clusters become newClusterBytes (a power of two from 512 to 65536;
// else 4 with nothing written). Cancel is taken only before the first write.
ZKSTATUS ntfsRecluster(PART_INFO* pi, u32 newClusterBytes);
