// What the passes of the cluster-size change share.
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/ntfs/NtfsResizeWork.h"

class NTFS_FILESYSTEM;
class Progress;

struct RECLUSTER {
  u32 newBytes = 0;
  u32 oldBytes = 0;
  u32 growing = 0;
  u32 ratio = 0;
  u64 limit = 0;    // growing: w x ratio, the first old cluster past the new end; shrinking: w
  u64 extra = 0;    // growing: old count - w x ratio; shrinking: w - ratio x old count
  u64 w = 0;
  u64 oldCount = 0;
  u64 writesAtStart = 0;   // disk writes before the first one of the change
  u32 J = 0, I = 0;   // old and new sectors per cluster
  Progress* progress = nullptr;
  u64 every = 0, seen = 0;
  NTFS_FILESYSTEM* v = nullptr;
  // Old clusters the align pass gives to $Boot and $BadClus at its end (ranges on
  // the new grid), kept out of every other run meanwhile.
  std::vector<CLUSTER_RANGE> bootGroup;
  std::vector<CLUSTER_RANGE> badGroups;
  std::vector<CLUSTER_RANGE> held;
  // $Bitmap's clusters past what the new bitmap needs (new units), free in it.
  std::vector<CLUSTER_RANGE> bitmapCut;
};

// Old or new units from the cluster bytes (index-block VCN units).
inline u32 IndexVcnUnit(u32 clusterBytes) { return clusterBytes <= 4096 ? clusterBytes : 512; }

// The context for a change of the mounted volume to newClusterBytes: 508 for its
// present size, 4 for a new cluster count the volume cannot take.
ZKSTATUS ReclusterSetUp(NTFS_FILESYSTEM* v, u32 newClusterBytes, RECLUSTER* c);
ZKSTATUS ReclusterAlignPass(RECLUSTER* c, u32 low, u32 high);
ZKSTATUS ReclusterDecompressPass(RECLUSTER* c, u32 low, u32 high);
ZKSTATUS ReclusterConvertPass(RECLUSTER* c, u32 low, u32 high);
// Every record converted in memory only (nothing written): 512 when one would not
// hold its converted run lists, 728 for a run or part off the new grid.
ZKSTATUS ReclusterCheckRoom(RECLUSTER* c);
