/*
 * Moves clusters in batches: jobs are queued with start sectors, their data is read into memory
 * and then written to the temporary or target sectors. Init sizes an empty queue, AddJob fills it,
 * and ReadSources must run after the last AddJob and before either write, which sends out the
 * buffers it filled. Each pass first sorts the jobs by the sector field it works on, so that
 * neighbours on disk become neighbours in memory and can share one transfer. A field of 0 keeps
 * the job out of that pass.
 */
#include "fs/fat/FatMover.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Memory.h"
#include "fs/fat/FatProgressScope.h"
#include "fs/fat/FatTable.h"

namespace {
constexpr u32 kMaxJobs = 1000;
constexpr u32 kMinStagingSectors = 2000;
constexpr u32 kMaxReadGap = 100;   // sectors read through rather than split
constexpr u32 kSortReportEvery = 100;

// Gives 0 when the query fails; Init then settles for one job and ReadSources works without a
// staging buffer.
u32 HalfMemory() {
  u32 budget = 0;
  if (zkGetAvailableMemory(&budget) != ZK_OK) return 0;
  return budget / 2;
}
}  // namespace

Mover::Mover(FAT_SECTOR_IO* io, u32 clusterBytes)
    : io(io), clusterBytes(clusterBytes), sectorsPerCluster(clusterBytes / 512u) {}

Mover::~Mover() { Free(); }

void Mover::Free() {
  delete[] block;
  delete[] jobs;
  block = nullptr;
  jobs = nullptr;
  count = 0;
  capacity = 0;
}

// Drops the earlier queue even if it then fails. The job count is the smallest of the request, the
// memory limit and kMaxJobs: with 4096-byte clusters and 1 MiB available, 524288 / 4096 allows
// 128.
ZKSTATUS Mover::Init(u32 maxClusters) {
  DbgPrintf("Mover Init: ulMaxClusters = %d\n", maxClusters);
  Free();
  if (clusterBytes == 0 || sectorsPerCluster == 0) return ZK_BAD_PARAMETER;
  capacity = maxClusters;
  const u32 byMemory = HalfMemory() / clusterBytes;
  if (byMemory < capacity) {
    capacity = byMemory;
    DbgPrintf("Mover Init: Queue size limited by memory to %d jobs\n", capacity);
  }
  if (capacity > kMaxJobs) {
    capacity = kMaxJobs;
    DbgPrintf("Mover Init: Queue size limited to %d jobs for progress updates\n", capacity);
  }
  // One job is still tried when memory looks too short; the allocation below decides.
  if (capacity == 0) capacity = 1;
  // Slot i + 1 starts where slot i ends, which lets a single Read or Write span several jobs.
  block = new (std::nothrow) u8[static_cast<size_t>(capacity) * clusterBytes];
  jobs = block ? new (std::nothrow) MOVER_JOB[capacity] : nullptr;
  if (!block || !jobs) {
    Free();
    return ZK_NO_MEMORY;
  }
  for (u32 i = 0; i < capacity; ++i) jobs[i] = {0, 0, 0, block + static_cast<size_t>(i) * clusterBytes};
  count = 0;
  return ZK_OK;
}

// Returns 1 when the job is queued, or 0 when the queue is full and stays unchanged.
u32 Mover::AddJob(u32 source, u32 target, u32 temporary) {
  if (count >= capacity) return 0;
  jobs[count].source = source;
  jobs[count].target = target;
  jobs[count].temporary = temporary;
  ++count;
  return 1;
}

// The offset counts sectors inside the cluster, and sector must be the first one of a job. Once
// ReadSources has cleared a source, the job is found only by its temporary.
u8* Mover::FindJobBuffer(u32 sector, u32 offset) {
  if (offset >= sectorsPerCluster || sector == 0) return nullptr;
  for (u32 i = 0; i < count; ++i)
    if (jobs[i].source == sector || jobs[i].temporary == sector)
      return jobs[i].buffer + static_cast<size_t>(offset) * 512u;
  return nullptr;
}

ZKSTATUS Mover::Read(u32 sector, void* buffer, u32 sectors) {
  ++reads;
  return io->Read(sector, buffer, sectors);
}

// Selection sort, ascending, zero keys first. Buffers stay with their slots; with
// withData their contents travel with the sector fields. The position is reported
// every 100 slots; a cancel stops the sort.
ZKSTATUS Mover::SortBy(u32 MOVER_JOB::*key, bool withData, u8* exchange, Progress* progress) {
  for (u32 i = 0; i + 1 < count; ++i) {
    if (progress && i % kSortReportEvery == 0 && i > 0) {
      ZKSTATUS rc = progress->SetPosition(i, count);
      if (rc != ZK_OK) return rc;
    }
    if (jobs[i].*key == 0) continue;
    u32 best = i;
    for (u32 j = i + 1; j < count; ++j) {
      if (jobs[j].*key < jobs[best].*key) best = j;
      // Nothing is below zero, so the search can end here.
      if (jobs[j].*key == 0) break;
    }
    if (best == i) continue;
    std::swap(jobs[i].source, jobs[best].source);
    std::swap(jobs[i].target, jobs[best].target);
    std::swap(jobs[i].temporary, jobs[best].temporary);
    if (withData) {
      std::memcpy(exchange, jobs[i].buffer, clusterBytes);
      std::memcpy(jobs[i].buffer, jobs[best].buffer, clusterBytes);
      std::memcpy(jobs[best].buffer, exchange, clusterBytes);
    }
  }
  return ZK_OK;
}

ZKSTATUS Mover::ReadSources() {
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return ZK_NO_MEMORY;
  progress->SetRange(0, 25);
  // The buffers are not filled yet, so only the sector fields need to move.
  ZKSTATUS rc = SortBy(&MOVER_JOB::source, false, nullptr, progress.Get());
  if (rc != ZK_OK) return rc;
  u32 n = 0, first = count;
  bool contiguous = true;
  for (u32 i = 0; i < count; ++i) {
    if (jobs[i].source == 0) continue;
    if (n == 0)
      first = i;
    else if (jobs[i].source != jobs[i - 1].source + sectorsPerCluster)
      contiguous = false;
    ++n;
  }
  rc = progress->SetPercent(100);
  if (rc != ZK_OK) return rc;
  progress->SetRange(25, 100);
  if (n == 0) return ZK_OK;
  if (contiguous) {
    rc = Read(jobs[first].source, jobs[first].buffer, n * sectorsPerCluster);
    if (rc != ZK_OK) return rc;
    // A zero source marks the job as read, so a later call skips it.
    for (u32 i = first; i < count; ++i) jobs[i].source = 0;
    return ZK_OK;
  }
  u32 staging = HalfMemory() / 512u;
  u8* stage = nullptr;
  if (staging > kMinStagingSectors) {
    const u32 span = jobs[count - 1].source + sectorsPerCluster - jobs[first].source;
    if (staging > span) staging = span;
    stage = new (std::nothrow) u8[static_cast<size_t>(staging) * 512u];
  }
  if (stage) {
    for (u32 i = first; i < count && rc == ZK_OK;) {
      u32 end = i + 1;   // the group is [i, end)
      // The gap is measured from start to start. With 8 sectors per cluster and sources 1000, 1050
      // and 1200, the first two are 50 apart and share one read of 58 sectors; 1200 is 150 further
      // on and begins a new group.
      while (end < count) {
        if (jobs[end].source - jobs[end - 1].source > kMaxReadGap) break;
        if (jobs[end].source + sectorsPerCluster - jobs[i].source > staging) break;
        ++end;
      }
      if (end - i == 1) {
        rc = Read(jobs[i].source, jobs[i].buffer, sectorsPerCluster);
      } else {
        const u32 base = jobs[i].source;
        rc = Read(base, stage, jobs[end - 1].source + sectorsPerCluster - base);
        for (u32 k = i; k < end && rc == ZK_OK; ++k)
          std::memcpy(jobs[k].buffer, stage + static_cast<size_t>(jobs[k].source - base) * 512u,
                      clusterBytes);
      }
      if (rc == ZK_OK)
        for (u32 k = i; k < end; ++k) jobs[k].source = 0;
      i = end;
    }
    delete[] stage;
    return rc;
  }
  // Without staging, a read goes straight into the slots, so only exactly adjacent clusters can
  // share it: at 8 sectors per cluster 1000 and 1008 do, 1000 and 1016 do not.
  for (u32 i = first; i < count;) {
    u32 end = i + 1;
    while (end < count && jobs[end].source == jobs[end - 1].source + sectorsPerCluster) ++end;
    const u32 sector = jobs[i].source;
    for (u32 k = i; k < end; ++k) jobs[k].source = 0;
    rc = Read(sector, jobs[i].buffer, (end - i) * sectorsPerCluster);
    if (rc == ZK_OK) rc = progress->SetPosition(end - first, n);
    if (rc != ZK_OK) return rc;
    i = end;
  }
  return ZK_OK;
}

ZKSTATUS Mover::WriteBy(u32 MOVER_JOB::*key) {
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return ZK_NO_MEMORY;
  progress->SetRange(0, 40);
  u8* exchange = new (std::nothrow) u8[clusterBytes];
  if (!exchange) return ZK_NO_MEMORY;
  // The contents must follow their keys, because each run below is written straight from
  // consecutive slots.
  ZKSTATUS rc = SortBy(key, true, exchange, progress.Get());
  delete[] exchange;
  if (rc != ZK_OK) return rc;
  u32 first = 0;
  while (first < count && jobs[first].*key == 0) ++first;
  const u32 toWrite = (count - first) * sectorsPerCluster;
  rc = progress->SetPercent(100);
  if (rc != ZK_OK) return rc;
  progress->SetRange(40, 100);
  u32 written = 0;
  for (u32 i = first; i < count;) {
    u32 end = i + 1;
    while (end < count && jobs[end].*key == jobs[end - 1].*key + sectorsPerCluster) ++end;
    ++writes;
    rc = io->Write(jobs[i].*key, jobs[i].buffer, (end - i) * sectorsPerCluster);
    written += (end - i) * sectorsPerCluster;
    // A cancel takes effect between runs, with those written so far already on disk.
    if (rc == ZK_OK) rc = progress->SetPosition(written, toWrite);
    if (rc != ZK_OK) return rc;
    i = end;
  }
  return ZK_OK;
}

ZKSTATUS Mover::WriteTemporaries() { return WriteBy(&MOVER_JOB::temporary); }
ZKSTATUS Mover::WriteTargets() { return WriteBy(&MOVER_JOB::target); }
