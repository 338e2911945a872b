// Walking the sectors of one FAT directory (the fixed FAT12/16 root area or a
// cluster chain); a chain that comes back to a cluster it has passed ends there.
#pragma once
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/ZkTypes.h"
#include "fs/fat/FatChainGuard.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespace.h"

namespace fatfs {

// The start cluster that names the root: 0 on FAT12/16, the root cluster on FAT32.
inline u32 RootDirectory(const FAT_VOLUME_INFO* v) { return v->fatType == 3 ? v->rootCluster : 0; }
inline bool IsFixedRoot(const FAT_VOLUME_INFO* v, u32 directory) {
  return directory == 0 && v->fatType != 3;
}
inline bool IsDataCluster(const FAT_VOLUME_INFO* v, u32 c) { return c >= 2 && c <= v->MaxCluster(); }

class FAT_DIR_CURSOR {
 public:
  FAT_DIR_CURSOR(FAT_FILESYSTEM* fs, u32 directory)
      : v(fs->volumeInfo), fixed(IsFixedRoot(fs->volumeInfo, directory)),
        cluster(directory == 0 ? fs->volumeInfo->rootCluster : directory) {}

  // The next sector of the directory; false at its end (status: 2004 for a broken
  // or cyclic chain, else 0).
  bool Next(u32* sector) {
    if (fixed) {
      if (started) ++sectorIndex;
      started = true;
      if (sectorIndex >= v->RootDirSectors()) return false;
      *sector = v->FirstRootSect() + sectorIndex;
      return true;
    }
    if (!started) {
      started = true;
      steps = 1;
      if (!IsDataCluster(v, cluster)) {
        status = ZK_INVALID_CLUSTER;
        return false;
      }
      passed.Visit(cluster);
    } else if (++sectorIndex >= v->sectorsPerCluster) {
      u32 next = v->GetNextCluster(cluster);
      if (next >= 0x0FFFFFF7) return false;
      if (!IsDataCluster(v, next) || ++steps > v->clusterCount || !passed.Visit(next)) {
        status = ZK_INVALID_CLUSTER;
        return false;
      }
      cluster = next;
      sectorIndex = 0;
    }
    *sector = v->ClusterToSector(cluster) + sectorIndex;
    return true;
  }

  FAT_VOLUME_INFO* v;
  bool fixed;
  u32 cluster;
  u32 sectorIndex = 0;
  u32 steps = 0;
  bool started = false;
  ZKSTATUS status = ZK_OK;
  FAT_CHAIN_GUARD passed;
};

// What a walk passed, for a caller that keeps what it read: the clusters it entered,
// in order, and whether it stopped at the end mark (else at the chain's end).
struct FAT_DIR_WALK_SEEN {
  std::vector<u32>* clusters = nullptr;
  bool endMark = false;
  bool lost = false;   // a cluster could not be noted (no memory)
};

// Visits the short entries of a directory in order, up to its end mark, each with
// the long name its pieces give it (checksum and ordinals checked; deleted entries
// break a name), labels included. sector: the caller's buffer for one sector, which
// holds the visited entry's sector. fn (entry, index in the directory, index in the
// sector, cursor, has long name, long name) answers true to stop. The result is a
// read failure, the cursor's status when the chain ends (2004 for a broken or cyclic
// one), else 0.
template <typename Fn>
ZKSTATUS ForEachShortEntry(FAT_FILESYSTEM* fs, u32 directory, u8* sector, bool collectLong, Fn fn,
                           FAT_DIR_WALK_SEEN* seen = nullptr) {
  FAT_DIR_CURSOR cur(fs, directory);
  LFN_ASSEMBLER lfn;
  u16 longName[LFN_NAME_BUFFER];
  u32 s = 0, index = 0;
  // A cluster's sectors are read at its first sector, in one read; where that read
  // fails, sector by sector, so that only a sector the walk reaches can fail it (or,
  // with read errors ignored, read as zeros: the read ahead does not ignore them).
  const u32 spc = fs->volumeInfo->sectorsPerCluster;
  std::unique_ptr<u8[]> run;
  u32 runFirst = 0, runCount = 0;
  while (cur.Next(&s)) {
    if (seen && !cur.fixed && cur.sectorIndex == 0 && !seen->lost) {
      try {
        seen->clusters->push_back(cur.cluster);
      } catch (const std::bad_alloc&) {
        seen->lost = true;
      }
    }
    if (!cur.fixed && cur.sectorIndex == 0 && spc > 1) {
      runCount = 0;
      if (!run) run.reset(new (std::nothrow) u8[static_cast<size_t>(spc) * FAT_SECTOR_BYTES]);
      if (run && ReadDirSectorsAhead(fs, run.get(), s, spc) == ZK_OK) {
        runFirst = s;
        runCount = spc;
      }
    }
    ZKSTATUS rc = ZK_OK;
    if (runCount && s >= runFirst && s - runFirst < runCount)
      std::memcpy(sector, run.get() + static_cast<size_t>(s - runFirst) * FAT_SECTOR_BYTES, FAT_SECTOR_BYTES);
    else
      rc = ReadDirSectors(fs, sector, s, 1);
    if (rc != ZK_OK) return rc;
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i, ++index) {
      const u8* e = sector + i * 32;
      if (e[0] == 0) {
        if (seen) seen->endMark = true;
        return ZK_OK;
      }
      if (e[0] == FAT_DELETED_MARK) {
        lfn.Reset();
        continue;
      }
      if ((e[11] & 0x3F) == FAT_ATTR_LONG_NAME) {
        if (collectLong) lfn.FeedLongEntry(e);
        continue;
      }
      const bool hasLong = lfn.TakeName(e, longName);
      if (fn(e, index, i, cur, hasLong, longName)) return ZK_OK;
    }
  }
  return cur.status;
}

}  // namespace fatfs
