// The volume's cache of single clusters. Partial-cluster reads and writes of
// attribute data go through it so that repeated small accesses to one cluster read
// it once; it is write-through, so the disk always holds what the cache holds.
#include <cstring>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "fs/ntfs/NtfsFs.h"
#include "fs/ntfs/NtfsSupport.h"

namespace {
constexpr u16 kSlotValid = 1;
constexpr u16 kAgeLimit = 65530;
}  // namespace

ZKSTATUS NTFS_FILESYSTEM::LoadCluster(u32 cluster, u8** buffer, u32* slot) {
  if (!Mounted() || !cacheBytes_) return ZK_NOT_LOADED;
  u32 taken = kClusterCacheSlots;
  for (u32 i = 0; i < kClusterCacheSlots; ++i)
    if ((cacheSlots_[i].flags & kSlotValid) && cacheSlots_[i].cluster == cluster) taken = i;
  if (taken == kClusterCacheSlots) {
    for (CACHE_SLOT& s : cacheSlots_)
      if ((s.flags & kSlotValid) && s.age < kAgeLimit) ++s.age;
    for (u32 i = 0; i < kClusterCacheSlots && taken == kClusterCacheSlots; ++i)
      if (!(cacheSlots_[i].flags & kSlotValid)) taken = i;
    if (taken == kClusterCacheSlots) {
      taken = 0;
      for (u32 i = 1; i < kClusterCacheSlots; ++i)
        if (cacheSlots_[i].age > cacheSlots_[taken].age) taken = i;
    }
    // A failed read may have changed the slot's bytes: it is left empty.
    u8* at = cacheBytes_ + static_cast<size_t>(taken) * clusterBytes_;
    const ZKSTATUS rc = zkLogRead(static_cast<u32>(handle), cluster * sectorsPerCluster_,
                                  at, sectorsPerCluster_);
    if (rc != ZK_OK) {
      cacheSlots_[taken].flags = 0;
      return rc;
    }
    cacheSlots_[taken].flags = kSlotValid;
    cacheSlots_[taken].cluster = cluster;
  }
  cacheSlots_[taken].age = 0;
  if (buffer) *buffer = cacheBytes_ + static_cast<size_t>(taken) * clusterBytes_;
  if (slot) *slot = taken;
  return ZK_OK;
}

ZKSTATUS NTFS_FILESYSTEM::StoreCluster(u32 slot) { return StoreClusterBytes(slot, 0, clusterBytes_); }

ZKSTATUS NTFS_FILESYSTEM::StoreClusterBytes(u32 slot, u32 first, u32 bytes) {
  if (!Mounted() || !cacheBytes_) return ZK_NOT_LOADED;
  if (slot >= kClusterCacheSlots || !(cacheSlots_[slot].flags & kSlotValid)) return ZK_BAD_PARAMETER;
  if (first >= clusterBytes_ || bytes > clusterBytes_ - first || !bytes) return ZK_BAD_PARAMETER;
  flags_ |= 0x20;
  CACHE_SLOT& s = cacheSlots_[slot];
  // Whole sectors around the changed bytes.
  const u32 sector = first / 512, end = (first + bytes + 511) / 512;
  const ZKSTATUS rc = WriteOwnSectors(static_cast<u64>(s.cluster) * sectorsPerCluster_ + sector,
                                      cacheBytes_ + static_cast<size_t>(slot) * clusterBytes_ + sector * 512,
                                      end - sector);
  if (s.age < kAgeLimit) ++s.age;
  if (rc != ZK_OK) {
    DbgPrintf("NTFS_FILESYSTEM::StoreCluster: zkLogWrite error %d\n", static_cast<u32>(rc));
    // The disk may now hold anything: the copy no longer stands for it.
    s.flags = 0;
  }
  return rc;
}

void NTFS_FILESYSTEM::ClearClusterCache() {
  for (CACHE_SLOT& s : cacheSlots_) s = CACHE_SLOT{};
}

void NTFS_FILESYSTEM::ForgetCachedClusters(u64 first, u64 count) {
  for (CACHE_SLOT& s : cacheSlots_)
    if ((s.flags & kSlotValid) && s.cluster >= first && s.cluster < first + count) s.flags = 0;
}

ZKSTATUS NTFS_FILESYSTEM::WriteSectors(u64 sector, const void* bytes, u32 sectors) {
  if (sectorsPerCluster_) {
    const u64 first = sector / sectorsPerCluster_;
    ForgetCachedClusters(first, (sector + sectors + sectorsPerCluster_ - 1) / sectorsPerCluster_ - first);
  }
  return WriteOwnSectors(sector, bytes, sectors);
}

ZKSTATUS NTFS_FILESYSTEM::WriteOwnSectors(u64 sector, const void* bytes, u32 sectors) {
  const u64 before = phyWriteCount();
  const ZKSTATUS rc = zkLogWrite(static_cast<u32>(handle), static_cast<u32>(sector), bytes, sectors);
  if (writesSeen_ == before) writesSeen_ = phyWriteCount();
  return rc;
}
