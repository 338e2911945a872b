// What the resize, the shrink in place and their walk share.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class Progress;
struct SOTF_EXTENT;

struct CLUSTER_RANGE {
  u32 first;
  u32 count;
};

// Clusters of [first, first + count) that a move left clear are set again and
// added to held: no later move may take them before the records are written.
void HoldGivenUp(NTFS_FILESYSTEM* v, u32 first, u32 count, std::vector<CLUSTER_RANGE>* held);
// The held clusters cleared in the volume bitmap (in memory).
void ReleaseHeld(NTFS_FILESYSTEM* v, std::vector<CLUSTER_RANGE>* held);
// RelocateClusters keeping the given-up clusters in held (still set); exempt
// clusters (placed by the caller) do not count as reserved clusters in use.
ZKSTATUS RelocateClustersHeld(NTFS_FILESYSTEM* v, Progress* progress, u32 low, u32 high,
                              const SOTF_EXTENT* relocation, const SOTF_EXTENT* newRuns,
                              u32 rewriteCompressed, u32 keepMft, u32 keepLog,
                              std::vector<CLUSTER_RANGE>* held, const std::vector<CLUSTER_RANGE>& exempt);
