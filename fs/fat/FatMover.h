// A bounded queue of whole-cluster copies, one buffer per job. Each phase sorts the
// jobs by the sector it touches and merges neighbours, so that a batch of scattered
// moves costs a few long transfers. Sectors are partition-relative, 512 bytes.
#pragma once
#include "engine/core/ZkTypes.h"

class FAT_SECTOR_IO;
class Progress;

struct MOVER_JOB {
  u32 source;      // 0: nothing (more) to read
  u32 target;
  u32 temporary;   // 0: none
  u8* buffer;      // this slot's cluster buffer, never exchanged
};

class Mover {
 public:
  // io: the partition's transfers (not owned).
  Mover(FAT_SECTOR_IO* io, u32 clusterBytes);
  ~Mover();
  Mover(const Mover&) = delete;
  Mover& operator=(const Mover&) = delete;

  ZKSTATUS Init(u32 maxClusters);
  void Free();
  u32 AddJob(u32 source, u32 target, u32 temporary);
  ZKSTATUS ReadSources();
  ZKSTATUS WriteTemporaries();
  ZKSTATUS WriteTargets();
  void Clear() { count = 0; }
  u32 GetCapacity() const { return capacity; }
  u32 GetFreeSlots() const { return capacity - count; }
  u32 GetCount() const { return count; }
  u8* FindJobBuffer(u32 sector, u32 offset);
  const MOVER_JOB* Job(u32 i) const { return i < count ? &jobs[i] : nullptr; }
  // Transfers issued so far (reads, writes), for the merge checks.
  u32 ReadCalls() const { return reads; }
  u32 WriteCalls() const { return writes; }

 private:
  ZKSTATUS SortBy(u32 MOVER_JOB::*key, bool withData, u8* exchange, Progress* progress);
  ZKSTATUS WriteBy(u32 MOVER_JOB::*key);
  ZKSTATUS Read(u32 sector, void* buffer, u32 sectors);

  FAT_SECTOR_IO* io;
  u32 clusterBytes;
  u32 sectorsPerCluster;
  MOVER_JOB* jobs = nullptr;
  u8* block = nullptr;
  u32 count = 0;
  u32 capacity = 0;
  u32 reads = 0;
  u32 writes = 0;
};
