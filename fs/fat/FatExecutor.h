// Cluster moves of a FAT volume and the resize steps reached through one call.
//
// The cluster executor carries out the volume's move map: every mapped cluster's
// data goes to its target, the FAT chains and directory entries follow, and the old
// cluster becomes free. Chains and loops in the map are allowed; loops longer than
// the queue are broken through temporary clusters. After every batch the disk is
// consistent: data, then the FAT, then the directory entries, then the freed
// clusters.
#pragma once
#include <memory>
#include <vector>

#include "engine/core/ZkTypes.h"

class FAT_FILESYSTEM;
class FAT_BLOCKS;
class FAT_SECTOR_IO;
class Mover;
class USAGE_BITMAP;

constexpr u32 FAT_MAX_BROKEN_LOOPS = 500;

struct INDIRECT_MOVE {
  u32 cluster;
  u32 temporary;
  u32 target;
};

class EXECUTOR_FAT {
 public:
  explicit EXECUTOR_FAT(FAT_FILESYSTEM* fs);
  ~EXECUTOR_FAT();
  EXECUTOR_FAT(const EXECUTOR_FAT&) = delete;
  EXECUTOR_FAT& operator=(const EXECUTOR_FAT&) = delete;

  void Release();
  ZKSTATUS Execute(FAT_BLOCKS* map);

  // The steps of Execute, reachable for tests.
  ZKSTATUS CheckMapIntegrity(u32 highest);
  u32 QueueDirectJobs(u32* position, u32 highest);
  u32 QueueIndirectJobs(u32 highest, INDIRECT_MOVE* moves);
  u32 CountTempClusters(u32 highest);
  u32 GetNextTempCluster(u32 cluster);
  ZKSTATUS FixDirectories(USAGE_BITMAP* chainStarts, bool track);
  void UpdateQueueMemory(u32 oldCluster, u32 newCluster, const u32* list);
  // The queue the steps work on, for tests that drive them one by one (owned from
  // here on; Execute makes its own).
  void UseMover(Mover* mover);

  u32 LongestMoveChain() const { return longestChain; }
  u32 LongestQueuedLoop() const { return longestQueuedLoop; }
  u32 BrokenLoops() const { return brokenLoops; }

 private:
  u32 Fat(u32 c);
  void SetFat(u32 c, u32 value);
  u32 PrevInFat(u32 c) const { return c < fatPrev.size() ? fatPrev[c] : 0; }
  u32 Map(u32 c);
  void SetMap(u32 c, u32 target);
  u32 PrevInMap(u32 c) const { return c < mapPrev.size() ? mapPrev[c] : 0; }
  bool Moved(u32 c);
  void BuildIndexes(u32 highest);
  void Relink(u32 x, u32 y);
  void ClearBatch();
  ZKSTATUS Flush();

  FAT_FILESYSTEM* fs;
  USAGE_BITMAP* movedBmp = nullptr;
  USAGE_BITMAP* tempClustBmp = nullptr;
  USAGE_BITMAP* chainStarts = nullptr;
  std::unique_ptr<FAT_SECTOR_IO> io;
  Mover* mMover = nullptr;
  u8 dirUpdate = 0;
  FAT_BLOCKS* moveMap = nullptr;
  u32 longestQueuedLoop = 0;
  u32 longestChain = 0;
  u32 brokenLoops = 0;
  u32 remaining = 0;
  u32 loopTemps[FAT_MAX_BROKEN_LOOPS] = {};
  u32 loopTargets[FAT_MAX_BROKEN_LOOPS] = {};
  // Reverse links while a move runs: the cluster whose FAT entry (map entry) is c.
  std::vector<u32> fatPrev;
  std::vector<u32> mapPrev;
};

// One executor over the given move map (the file system's pending one).
ZKSTATUS RunFatClusterExecutor(FAT_FILESYSTEM* fs, FAT_BLOCKS* moveMap, u32 updateDirectories,
                               u32 mode);

