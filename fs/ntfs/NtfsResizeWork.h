// What the resize, the shrink in place and their walk share.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"

class NTFS_FILESYSTEM;
class NTFS_FRS;
class Progress;
struct SOTF_EXTENT;

struct CLUSTER_RANGE {
  u32 first;
  u32 count;
};

// Clusters of [first, first + count) that a move left clear are set again and
// added to held: no later move may take them before the records are written.
void HoldGivenUp(NTFS_FILESYSTEM* v, u32 first, u32 count, std::vector<CLUSTER_RANGE>* held);
// A record whose runs moved written after the bitmaps that hold its new clusters;
// for records 0 and 1 the boot sector names the new place first.
ZKSTATUS FlushMovedRecord(NTFS_FILESYSTEM* v, NTFS_FRS* frs);
// The held clusters cleared in the volume bitmap (in memory).
void ReleaseHeld(NTFS_FILESYSTEM* v, std::vector<CLUSTER_RANGE>* held);
// RelocateClusters keeping the given-up clusters in held (still set); exempt
// clusters (placed by the caller) do not count as reserved clusters in use.
ZKSTATUS RelocateClustersHeld(NTFS_FILESYSTEM* v, Progress* progress, u32 low, u32 high,
                              const SOTF_EXTENT* relocation, const SOTF_EXTENT* newRuns,
                              u32 rewriteCompressed, u32 keepMft, u32 keepLog,
                              std::vector<CLUSTER_RANGE>* held, const std::vector<CLUSTER_RANGE>& exempt);
