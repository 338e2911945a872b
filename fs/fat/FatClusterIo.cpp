// Whole clusters, entry runs, root counts, sector runs of a file, and cluster maps of
// chains and directory trees. Every chain walk is bounded by the cluster count.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "fs/fat/FatOpenFile.h"

namespace {

// Deeper directory trees than this are not followed (as the tree reader).
constexpr u32 kMaxTreeDepth = 1024;

// A missing map, or a cluster beyond its size, reads as unmarked, and marking it does nothing. A
// walk therefore cannot rely on the caller's map alone to notice where it has been.
bool InMap(USAGE_BITMAP* map, u32 c) { return map && c < map->GetBitCount(); }
bool Marked(USAGE_BITMAP* map, u32 c) { return InMap(map, c) && map->IsSet(c); }
void Mark(USAGE_BITMAP* map, u32 c) {
  if (InMap(map, c)) map->SetBit(c);
}

// A buffer of one cluster, freed with the scope.
class CLUSTER_BUFFER {
 public:
  // A failure leaves data null, which every user tests.
  explicit CLUSTER_BUFFER(u32 bytes) { (void)zkGetMemory(bytes, &data); }
  ~CLUSTER_BUFFER() {
    if (data) (void)zkFreeMemory(&data);  // a free: it only logs a bad pointer
  }
  // A copy would free the same memory twice.
  CLUSTER_BUFFER(const CLUSTER_BUFFER&) = delete;
  CLUSTER_BUFFER& operator=(const CLUSTER_BUFFER&) = delete;
  u8* data = nullptr;
};

}  // namespace

// ---- Clusters ----

ZKSTATUS FAT_FILESYSTEM::ReadCluster(u32 cluster, u8* buffer) {
  if (!volumeInfo || !buffer) return ZK_BAD_PARAMETER;
  // Checked before the sector is computed, as ClusterToSector has a meaning only for a data
  // cluster. The buffer must hold sectorsPerCluster sectors.
  if (!fatfs::IsDataCluster(volumeInfo, cluster)) return ZK_SECTOR_NOT_FOUND;
  return fatfs::ReadDirSectors(this, buffer, volumeInfo->ClusterToSector(cluster), volumeInfo->sectorsPerCluster);
}

ZKSTATUS FAT_FILESYSTEM::WriteCluster(u32 cluster, const u8* buffer) {
  if (!volumeInfo || !buffer) return ZK_BAD_PARAMETER;
  if (!fatfs::IsDataCluster(volumeInfo, cluster)) return ZK_SECTOR_NOT_FOUND;
  return fatfs::WriteDirSectors(this, buffer, volumeInfo->ClusterToSector(cluster), volumeInfo->sectorsPerCluster);
}

// Reads straight through the logical handle, where ReadCluster goes through ReadDirSectors. It
// therefore also needs an open handle, and a negative one is refused.
ZKSTATUS FAT_FILESYSTEM::ReadClusterRaw(u32 cluster, u8* buffer) {
  if (!volumeInfo || !buffer || handle < 0) return ZK_BAD_PARAMETER;
  if (!fatfs::IsDataCluster(volumeInfo, cluster)) return ZK_SECTOR_NOT_FOUND;
  return zkLogRead(static_cast<u32>(handle), volumeInfo->ClusterToSector(cluster), buffer,
                   volumeInfo->sectorsPerCluster);
}

ZKSTATUS FAT_FILESYSTEM::WriteClusterRaw(u32 cluster, const u8* buffer) {
  if (!volumeInfo || !buffer || handle < 0) return ZK_BAD_PARAMETER;
  // Once a write fault is set, raw writes are refused and return that same fault; nothing reaches
  // the disk.
  if (writeFault) return writeFault;
  if (!fatfs::IsDataCluster(volumeInfo, cluster)) return ZK_SECTOR_NOT_FOUND;
  fatfs::DropNameIndex(this);   // it may be a directory's
  return zkLogWrite(static_cast<u32>(handle), volumeInfo->ClusterToSector(cluster), buffer,
                    volumeInfo->sectorsPerCluster);
}

u32 FAT_FILESYSTEM::GetOpenFileFirstSector(const FAT_OPEN_FILE* file) {
  if (!volumeInfo || !file) return 0;
  return volumeInfo->ClusterToSector(file->StartCluster());
}

// ---- Entries ----

ZKSTATUS FAT_FILESYSTEM::FindAndWriteDirEntries(u32 directory, u32 count, const u8* entries,
                                                u32* outIndex) {
  if (!entries || !outIndex) return ZK_BAD_PARAMETER;
  u32 index = 0;
  ZKSTATUS rc = fatfs::FindContiguousFreeEntries(this, directory, count, &index);
  if (rc != ZK_OK) return rc;
  rc = fatfs::WriteDirEntries(this, directory, index, count, entries);
  // The index is handed out only when the entries were written. On failure the caller's variable
  // keeps its old value.
  if (rc == ZK_OK) *outIndex = index;
  return rc;
}

// Returns how many entries the directory has room for, used or not. 0xFFFFFFFF means failure: no
// volume, a link that is no data cluster, or a cycle. A real count is therefore capped at
// 0xFFFFFFFE.
u32 FAT_FILESYSTEM::GetDirectoryCapacity(u32 directory) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return 0xFFFFFFFF;
  if (fatfs::IsFixedRoot(v, directory)) return v->rootEntries;
  // 0 stands for the root here, and on a volume without a fixed root that is an ordinary chain
  // from rootCluster.
  u32 c = directory == 0 ? v->rootCluster : directory;
  u32 clusters = 0;
  fatfs::FAT_CHAIN_GUARD passed;
  for (;;) {
    if (!fatfs::IsDataCluster(v, c) || clusters >= v->clusterCount || !passed.Visit(c)) return 0xFFFFFFFF;
    ++clusters;
    const u32 next = v->GetNextCluster(c);
    if (next >= FAT_CHAIN_END) break;
    c = next;
  }
  const u64 entries = static_cast<u64>(clusters) * v->sectorsPerCluster * DIR_ENTRIES_PER_BLOCK;
  return entries >= 0xFFFFFFFFull ? 0xFFFFFFFE : static_cast<u32>(entries);
}

// Counts root entries up to the end mark, deleted ones only when all is set. FAT12/16 roots are
// read sector by sector from their fixed area, a FAT32 root cluster by cluster along its chain. On
// failure the count stays 0 and no partial number is given.
ZKSTATUS FAT_FILESYSTEM::CountRootEntries(u32* count, bool all) {
  if (!count) return ZK_BAD_PARAMETER;
  *count = 0;
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  u32 n = 0;
  // false at the end mark.
  auto scan = [&](const u8* data, u32 entries) {
    for (u32 i = 0; i < entries; ++i) {
      const u8 b = data[i * FAT_DIR_ENTRY_BYTES];
      // A zero first byte ends the directory, so the sectors or clusters behind it are not read.
      if (b == 0) return false;
      if (all || b != FAT_DELETED_MARK) ++n;
    }
    return true;
  };
  if (v->fatType != FAT_TYPE_32) {
    u8 sector[FAT_SECTOR_BYTES];
    const u32 sectors = v->RootDirSectors();
    for (u32 i = 0; i < sectors; ++i) {
      ZKSTATUS rc = fatfs::ReadDirSectors(this, sector, v->FirstRootSect() + i, 1);
      if (rc != ZK_OK) return rc;
      if (!scan(sector, DIR_ENTRIES_PER_BLOCK)) break;
    }
    *count = n;
    return ZK_OK;
  }
  CLUSTER_BUFFER buffer(static_cast<u32>(v->sectorsPerCluster) * FAT_SECTOR_BYTES);
  if (!buffer.data) return ZK_NO_MEMORY;
  u32 c = v->rootCluster;
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 steps = 0; c != 0 && c < FAT_END_MARK; ++steps) {
    if (steps >= v->clusterCount || !passed.Visit(c)) return ZK_INVALID_CLUSTER;   // a cyclic root chain
    ZKSTATUS rc = ReadCluster(c, buffer.data);
    if (rc != ZK_OK) return rc;
    if (!scan(buffer.data, v->sectorsPerCluster * DIR_ENTRIES_PER_BLOCK)) break;
    c = v->GetNextCluster(c);
  }
  *count = n;
  return ZK_OK;
}

// ---- Sector runs ----

FILE_EXTENTS* FAT_FILESYSTEM::GetFileExtents(const char* path) {
  if (!path || !volumeInfo) return nullptr;
  FAT_OPEN_FILE* file = nullptr;
  if (fatfs::OpenFile(this, path, &file, 0) != ZK_OK || !file) return nullptr;
  // The run list is built only when the open did not supply one. A file without a start cluster
  // has nothing to build, and the caller then gets an empty extent list instead of null.
  if (!file->runList && file->StartCluster() != 0) file->runList = fatfs::BuildRunList(this, file->StartCluster());
  FILE_EXTENTS* out = nullptr;
  // A chain that cannot be followed has no run list to hand out.
  if (file->runList || file->StartCluster() == 0) {
    out = new (std::nothrow) FILE_EXTENTS;
    for (FAT_RUN_NODE* r = file->runList; out && r; r = r->next) {
      // A list missing a run would look like a shorter file, so one failed Add discards all of it.
      // The loop then ends because out is null.
      if (out->Add(r->firstSector, r->sectors) != ZK_OK) {
        delete out;
        out = nullptr;
      }
    }
  }
  // The open file was needed only for its runs and goes on every path from here; the returned
  // extents belong to the caller.
  delete file;
  return out;
}

// ---- Cluster maps ----

ZKSTATUS FAT_FILESYSTEM::MarkChainInMap(const u8* entry, USAGE_BITMAP* map) {
  if (!entry || !map || !volumeInfo) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = volumeInfo;
  // Size 0 marks nothing. Directory entries carry size 0 too, which is why MarkEntryClusters sends
  // them another way.
  if (GetU32(entry + 28) == 0) return ZK_OK;
  u32 c = GetEntryStartCluster(entry, v->fatType);
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 steps = 0; c > 1 && c < FAT_CHAIN_END && steps <= v->clusterCount; ++steps) {
    // Damage ends the walk without an error: the clusters marked so far stay marked and the result
    // is still ZK_OK.
    if (c > v->MaxCluster() || !passed.Visit(c)) break;   // beyond the volume, or a cycle
    Mark(map, c);
    c = v->GetNextCluster(c);
  }
  return ZK_OK;
}

// Marks the clusters of a directory and of all directories below it, but not those of the files in
// them. Pending directories are kept on a list instead of recursing. Marks already in the map
// count as visited, so a directory marked beforehand is neither read nor followed.
ZKSTATUS FAT_FILESYSTEM::MarkDirectoryTree(u32 directory, USAGE_BITMAP* map) {
  if (!map || !volumeInfo) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = volumeInfo;
  const u32 spc = v->sectorsPerCluster;
  CLUSTER_BUFFER buffer(spc * FAT_SECTOR_BYTES);
  if (!buffer.data) return ZK_NO_MEMORY;
  struct PENDING {
    u32 cluster;
    u32 depth;
  };
  std::vector<PENDING> pending;
  // Clusters walked here, whatever the caller's map can hold: the walk ends even on
  // a tree whose directories name each other.
  USAGE_BITMAP walked;
  // Cluster numbers start at 2, so the last one is clusterCount + 1 and the bitmap needs two bits
  // more than there are clusters.
  if (walked.Create(v->clusterCount + 2, false) != ZK_OK) return ZK_NO_MEMORY;
  // Subdirectories of the entries in data; false at the end mark.
  auto collect = [&](const u8* data, u32 entries, u32 depth) {
    for (u32 i = 0; i < entries; ++i) {
      const u8* e = data + i * FAT_DIR_ENTRY_BYTES;
      if (e[0] == 0) return false;
      // Dot entries point back to the directory or its parent, and pieces of long names have no
      // start cluster of their own.
      if (!IsDirectoryEntry(e) || e[11] == FAT_ATTR_LONG_NAME || e[0] == '.') continue;
      const u32 s = GetEntryStartCluster(e, v->fatType);
      if (!fatfs::IsDataCluster(v, s) || Marked(map, s) || walked.IsSet(s)) continue;
      if (depth + 1 > kMaxTreeDepth) {
        DbgPrintf("FAT_FILESYSTEM::MarkDirectoryTree: directory at cluster %lu is nested too deeply\n", s);
        continue;
      }
      pending.push_back({s, depth + 1});
    }
    return true;
  };
  // A fixed root lies outside the clusters, so nothing is marked for it and only its
  // subdirectories are queued.
  if (fatfs::IsFixedRoot(v, directory)) {
    u8 sector[FAT_SECTOR_BYTES];
    for (u32 i = 0; i < v->RootDirSectors(); ++i) {
      ZKSTATUS rc = fatfs::ReadDirSectors(this, sector, v->FirstRootSect() + i, 1);
      if (rc != ZK_OK) return rc;
      if (!collect(sector, DIR_ENTRIES_PER_BLOCK, 0)) break;
    }
  } else {
    pending.push_back({directory == 0 ? v->rootCluster : directory, 0});
  }
  while (!pending.empty()) {
    const PENDING d = pending.back();
    pending.pop_back();
    // A directory already marked (reached twice, or an entry naming an ancestor)
    // is not entered again.
    if (Marked(map, d.cluster) || walked.IsSet(d.cluster)) continue;
    bool ended = false;
    u32 c = d.cluster;
    for (u32 steps = 0;; ++steps) {
      // A chain that leaves the data clusters is an error here, unlike in MarkChainInMap. Marks
      // set before it remain in the map.
      if (!fatfs::IsDataCluster(v, c)) return ZK_SECTOR_NOT_FOUND;
      // A chain running into clusters already marked joins another directory.
      if (steps >= v->clusterCount || Marked(map, c) || walked.IsSet(c)) break;
      walked.SetBit(c);
      Mark(map, c);
      ZKSTATUS rc = ReadCluster(c, buffer.data);
      if (rc != ZK_OK) return rc;
      // After the end mark the rest of the chain is still marked, since those clusters belong to
      // the directory, but their contents are no longer taken as entries.
      if (!ended) ended = !collect(buffer.data, spc * DIR_ENTRIES_PER_BLOCK, d.depth);
      const u32 next = v->GetNextCluster(c);
      if (next >= FAT_CHAIN_END) break;
      c = next;
    }
  }
  return ZK_OK;
}

// A file entry marks its chain. A directory is read through a temporary block tree, whose cluster
// map is merged only if the reading succeeded. Volume labels, pieces of long names and other
// entries mark nothing and return ZK_OK.
ZKSTATUS FAT_FILESYSTEM::MarkEntryClusters(const u8* entry, USAGE_BITMAP* map) {
  if (!entry || !map || !volumeInfo) return ZK_BAD_PARAMETER;
  if (IsFileEntry(entry)) return MarkChainInMap(entry, map);
  if (!IsDirectoryEntry(entry) || entry[11] == FAT_ATTR_LONG_NAME) return ZK_OK;
  FAT_DIR_BLOCKS* tree = new (std::nothrow) FAT_DIR_BLOCKS(this, volumeInfo->totalSectors);
  if (!tree) return ZK_NO_MEMORY;
  ZKSTATUS rc = tree->ReadSubDirectoryOnDemand(GetEntryStartCluster(entry, volumeInfo->fatType), nullptr);
  if (rc == ZK_OK) OrClusterMap(tree->dirClusters, map);
  delete tree;
  return rc;
}

// Only adds marks and clears none. Bits of the source below 2 or above the volume's last cluster
// are ignored, as are those the destination has no room for.
void FAT_FILESYSTEM::OrClusterMap(USAGE_BITMAP* source, USAGE_BITMAP* destination) {
  if (!source || !destination || !volumeInfo) return;
  const u32 last = volumeInfo->MaxCluster();
  for (u32 c = source->GetNextSet(2); c != BITMAP_NONE && c <= last; c = source->GetNextSet(c + 1)) {
    Mark(destination, c);
  }
}

// ---- Volume sizes ----

u64 FAT_FILESYSTEM::Fat16VolumeSectors(u32 spc, u32 dataSectors) const {
  if (!volumeInfo || spc == 0) return 0;
  // The FAT needs two entries more than there are clusters, and 256 entries of 16 bits fill a
  // sector. 40,000 data sectors at 4 per cluster give 10,002 entries, rounded up to 40 sectors for
  // each FAT. The sum is done in 64 bits so that it cannot wrap.
  const u64 entries = static_cast<u64>(dataSectors / spc) + 2;
  return static_cast<u64>(volumeInfo->fatCount) * ((entries + 255) / 256) + dataSectors +
         volumeInfo->RootDirSectors() + 1;
}

// Entries take 4 bytes, so 128 fill a sector. 800,000 data sectors at 8 per cluster give 100,002
// entries and 782 sectors per FAT; with two FATs the result is 1,564 + 800,000 + 32 = 801,596. The
// root needs no term of its own, as it lies in data clusters.
u64 FAT_FILESYSTEM::Fat32VolumeSectors(u32 spc, u32 dataSectors) const {
  if (!volumeInfo || spc == 0) return 0;
  const u64 entries = static_cast<u64>(dataSectors / spc) + 2;
  return static_cast<u64>(volumeInfo->fatCount) * ((entries + 127) / 128) + dataSectors + 32;
}
