// The rebuild of a FAT volume for a new geometry (cluster size, FAT type, layout)
// around data that already lies where the new cluster grid expects it.
//
// Everything that can refuse the rebuild (bad clusters over data, entries or chains
// that have no place in the new grid, broken or cyclic chains) is found while only
// memory changes: the volume then keeps its old record and nothing is written.
#include <memory>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/fsbase/BadSect.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {
constexpr u32 kProgressEvery = 100;

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

bool InGrid(u32 c, u32 highest) { return c >= 2 && c <= highest; }

u32 DivUp(u32 a, u32 b) { return (a + b - 1) / b; }

}  // namespace

u32 FAT_FILESYSTEM::MapCluster(const FAT_VOLUME_INFO* n, u32 cluster) const {
  if (cluster < 2 || cluster >= FAT_END_OF_CHAIN) return cluster;
  const FAT_VOLUME_INFO* o = volumeInfo;
  if (!o || !n || cluster > o->MaxCluster()) return 0;
  const u32 sector = o->ClusterToSector(cluster);
  const u32 t = n->SectorToCluster(sector);
  // A sector past the new last cluster has no place either.
  return t <= n->MaxCluster() ? t : 0;
}

ZKSTATUS FAT_FILESYSTEM::MigrateChain(FAT_VOLUME_INFO* nv, u32 n, u32 m, u32 s, u32 t, bool directory,
                                      const u8* entry) {
  FAT_VOLUME_INFO* ov = volumeInfo;
  FAT_BLOCKS* g = nv->fat;
  const u32 oldHighest = ov->MaxCluster();
  const u32 newHighest = nv->MaxCluster();
  USAGE_BITMAP* dirs = directory && dirTree ? dirTree->dirClusters : nullptr;
  if (!InGrid(s, oldHighest) || !InGrid(t, newHighest)) {
    DbgPrintf("MigrateChain: Chain start %d has no place in the new geometry\n", s);
    return Exit(ZK_INVALID_CLUSTER, __LINE__);
  }
  if (g->GetNextCluster(t) != 0) {
    DbgPrintf("MigrateChain: New cluster %d is taken twice\n", t);
    return Exit(ZK_INVALID_CLUSTER, __LINE__);
  }
  auto mark = [&](u32 c) {
    if (dirs && c < dirs->GetBitCount()) dirs->SetBit(c);
  };
  // The next new cluster of a run inside one old cluster, which must still be free.
  auto extend = [&](u32* at) -> bool {
    const u32 next = *at + 1;
    if (next > newHighest || g->GetNextCluster(next) != 0) return false;
    g->SetNextCluster(*at, next);
    *at = next;
    mark(next);
    return true;
  };
  // A link of the old chain: another old cluster, or the chain is broken.
  auto checkLink = [&](u32 d) -> bool {
    if (InGrid(d, oldHighest)) return true;
    if (d == 0)
      DbgPrintf("MigrateChain: Chain contains a zero cluster\n");
    else
      DbgPrintf("MigrateChain: Chain contains the invalid cluster %d\n", d);
    return false;
  };
  mark(t);
  // A chain has at most as many links as the old volume has clusters; more is a cycle.
  u32 links = 0;
  for (;;) {
    u32 d = ov->GetNextCluster(s);
    if (FatIsEndOrBad(d)) break;
    if (!checkLink(d) || ++links > ov->clusterCount) {
      if (links > ov->clusterCount) DbgPrintf("MigrateChain: Chain from cluster %d does not end\n", s);
      return Exit(ZK_INVALID_CLUSTER, __LINE__);
    }
    for (u32 k = 1; k < n; ++k)
      if (!extend(&t)) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    bool ended = false;
    for (u32 k = 1; k < m; ++k) {
      s = d;
      d = ov->GetNextCluster(s);
      if (FatIsEndOrBad(d)) {
        ended = true;
        break;
      }
      if (!checkLink(d) || ++links > ov->clusterCount) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    }
    if (ended) break;
    const u32 next = MapCluster(nv, d);
    if (!InGrid(next, newHighest) || g->GetNextCluster(next) != 0 || next == t) {
      DbgPrintf("MigrateChain: Cluster %d has no place in the new geometry\n", d);
      return Exit(ZK_INVALID_CLUSTER, __LINE__);
    }
    g->SetNextCluster(t, next);
    t = next;
    mark(t);
    s = d;
  }
  // The last old cluster: as many new ones as its contents need.
  const u32 oldBytes = static_cast<u32>(ov->sectorsPerCluster) * FAT_SECTOR_BYTES;
  const u32 newBytes = static_cast<u32>(nv->sectorsPerCluster) * FAT_SECTOR_BYTES;
  u32 extra = 0;
  if (n > 1 && !directory) {
    const u32 size = entry ? (entry[28] | (entry[29] << 8) | (entry[30] << 16) | (static_cast<u32>(entry[31]) << 24)) : 0;
    u32 r = size % oldBytes;
    if (r == 0) r = oldBytes;
    extra = DivUp(r, newBytes) - 1;
  } else if (n > 1 && directory && dirTree) {
    const u32 first = ov->ClusterToSector(s);
    u32 count = 0;
    for (u32 i = 0; i < ov->sectorsPerCluster; ++i) {
      BLOCK_DESCRIPTOR* b = nullptr;
      if (dirTree->FindBlock(first + i, &b) != ZK_OK || !b || dirTree->IsBlockEmpty(first + i)) break;
      ++count;
    }
    const u32 keep = count ? DivUp(count, nv->sectorsPerCluster) : 1;
    extra = keep - 1;
    // The blocks past the kept clusters no longer belong to the directory.
    for (u32 i = keep * nv->sectorsPerCluster; i < ov->sectorsPerCluster; ++i) droppedBlocks.push_back(first + i);
  } else if (m > 1 && directory && dirTree) {
    const u32 from = ov->ClusterToSector(s) + ov->sectorsPerCluster;
    const u32 to = nv->ClusterToSector(t) + nv->sectorsPerCluster;
    for (u32 b = from; b < to; ++b) {
      BLOCK_DESCRIPTOR* d = nullptr;
      if (dirTree->FindBlock(b, &d) == ZK_OK) continue;
      ZKSTATUS rc = dirTree->AddEmptyBlock(b);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
  }
  for (u32 k = 0; k < extra; ++k)
    if (!extend(&t)) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  g->SetNextCluster(t, ov->GetNextCluster(s));
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::MigrateDirs(FAT_VOLUME_INFO* nv, u32 n, u32 m) {
  FAT_VOLUME_INFO* ov = volumeInfo;
  if (!ov || !nv || !nv->fat) return Exit(ZK_BAD_PARAMETER, __LINE__);
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  FAT_DIR_BLOCKS* tree = dirTree;
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  const u32 total = tree->totals[DIRCNT_FILES] + tree->totals[DIRCNT_SUBDIRS] + tree->totals[DIRCNT_DOTS];
  const bool wide = nv->fatType == FAT_TYPE_32;
  const bool leaves32 = ov->fatType == FAT_TYPE_32 && !wide;
  droppedBlocks.clear();
  u32 seen = 0;
  // The entry takes the new start cluster; false when it has none in the new grid.
  auto retarget = [&](u8* e, const char* what, u32* s, u32* t, bool* changed) -> bool {
    *s = tree->EntryStartCluster(e);
    *t = *s;
    *changed = false;
    if (*s == 0) return true;
    *t = MapCluster(nv, *s);
    if (*t == 0) {
      DbgPrintf("MigrateDirs: Unable to migrate %s %.11s\n", what, reinterpret_cast<const char*>(e));
      return false;
    }
    if (*t != *s || leaves32) {
      if (leaves32)
        for (u32 i = 12; i < 22; ++i) e[i] = 0;
      PutU16(e + 26, static_cast<u16>(*t));
      if (wide) PutU16(e + 20, static_cast<u16>(*t >> 16));
      *changed = true;
    }
    return true;
  };
  auto tick = [&]() {
    if (++seen % kProgressEvery == 0) (void)progress->SetPosition(seen, total);  // progress only: cancel is not allowed
  };

  for (u8* e = tree->FirstFileEntry(); e;) {
    u32 s = 0, t = 0;
    bool changed = false;
    if (!retarget(e, "file", &s, &t, &changed)) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    if (s != 0) {
      rc = MigrateChain(nv, n, m, s, t, false, e);
      if (rc != ZK_OK) return rc;
    }
    tick();
    e = tree->NextFileEntry(changed);
  }

  // The directory clusters are known by their new numbers from here on.
  delete tree->dirClusters;
  tree->dirClusters = new (std::nothrow) USAGE_BITMAP;
  if (!tree->dirClusters || tree->dirClusters->Create(nv->clusterCount + 2, false) != ZK_OK)
    return Exit(ZK_NO_MEMORY, __LINE__);
  for (u8* e = tree->FirstDirEntry(); e;) {
    u32 s = 0, t = 0;
    bool changed = false;
    if (!retarget(e, "directory", &s, &t, &changed)) return Exit(ZK_INVALID_CLUSTER, __LINE__);
    if (s != 0 && e[0] != '.') {
      rc = MigrateChain(nv, n, m, s, t, true, e);
      if (rc != ZK_OK) return rc;
    }
    tick();
    e = tree->NextDirEntry(changed);
  }

  if (ov->fatType == FAT_TYPE_32) {
    const u32 root = MapCluster(nv, ov->rootCluster);
    if (!InGrid(root, nv->MaxCluster())) {
      DbgPrintf("MigrateGeometry: New root cluster is not valid\n");
      return Exit(ZK_INVALID_CLUSTER, __LINE__);
    }
    rc = MigrateChain(nv, n, m, ov->rootCluster, root, true, nullptr);
    if (rc != ZK_OK) return rc;
  }
  // The start-cluster list no longer matches the entries.
  tree->FreeStartClustList();
  for (u32 b : droppedBlocks) {
    rc = tree->DeleteBlock(b);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  droppedBlocks.clear();
  (void)progress->SetPosition(total, total);  // progress only
  return ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::MigrateGeometry(FAT_VOLUME_INFO* newInfo, BAD_SECT_LIST* bad) {
  if (!newInfo) return Exit(ZK_BAD_PARAMETER, __LINE__);
  std::unique_ptr<FAT_VOLUME_INFO> nv(newInfo);
  FAT_VOLUME_INFO* ov = volumeInfo;
  if (!ov || !ov->fat) return Exit(ZK_BAD_PARAMETER, __LINE__);
  // A record the volume would refuse to take must not get as far as the writes.
  if (nv->fat32Version != 0) return Exit(ZK_VERSION, __LINE__);
  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  (void)progress->DisallowCancel();  // the rebuild is never cut short by the user
  progress->SetTextById(MSG_CHANGING_STRUCTURES);

  nv->ReleaseFat();
  delete nv->moveMap;
  nv->moveMap = nullptr;
  nv->fat = new (std::nothrow) FAT_BLOCKS(nv->fatType, nv->clusterCount + 2);
  if (!nv->fat || !nv->fat->IsUsable() || nv->fat->MakeEmpty(false) != ZK_OK) return Exit(ZK_NO_MEMORY, __LINE__);
  FAT_BLOCKS* g = nv->fat;
  g->SetNextCluster(0, FAT_END_OF_CHAIN);
  g->SetNextCluster(1, 0xFFFFFFFF);

  const u32 b = ov->sectorsPerCluster;
  const u32 c = nv->sectorsPerCluster;
  const u32 n = b > c && c ? b / c : 0;
  const u32 m = c > b && b ? c / b : 0;
  const u32 oldHighest = ov->MaxCluster();
  const u32 newHighest = nv->MaxCluster();

  // A new cluster may become bad only where the old clusters under it hold no data.
  auto dataFree = [&](u32 e) -> bool {
    const u32 first = nv->ClusterToSector(e);
    u32 from = ov->SectorToCluster(first);
    if (from < 2) from = 2;
    const u32 to = ov->SectorToCluster(first + c - 1);
    for (u32 x = from; x <= to && x <= oldHighest; ++x) {
      const u32 v = ov->GetNextCluster(x);
      if (v != 0 && !FatIsBad(v)) return false;
    }
    return true;
  };
  if (bad) {
    for (u32 i = 0; i < bad->GetCount(); ++i) {
      const u32 sector = bad->GetAt(i);
      // Before either data area it lies in the old or the new system area.
      if (sector < ov->FirstDataSect() || sector < nv->FirstDataSect()) return Exit(ZK_FS_AREA, __LINE__);
      const u32 e = nv->SectorToCluster(sector);
      if (!InGrid(e, newHighest)) continue;   // the tail after the last cluster
      const u32 was = g->GetNextCluster(e);
      if ((was != 0 && !FatIsBad(was)) || !dataFree(e)) return Exit(ZK_LINK_TO_BAD, __LINE__);
      g->SetNextCluster(e, FAT_BAD_CLUSTER_SET);
    }
  }
  for (u32 k = ov->fat->GetNextBadCluster(2); k != FAT_NONE && k <= oldHighest; k = ov->fat->GetNextBadCluster(k + 1)) {
    const u32 e = MapCluster(nv.get(), k);
    if (e == 0) {
      // A bad cluster where the new FATs or root directory go.
      if (ov->ClusterToSector(k) < nv->FirstDataSect()) return Exit(ZK_FS_AREA, __LINE__);
      continue;
    }
    if (m > 1) {
      if (!dataFree(e)) return Exit(ZK_LINK_TO_BAD, __LINE__);
      g->SetNextCluster(e, FAT_BAD_CLUSTER_SET);
    } else if (n > 1) {
      for (u32 x = e; x < e + n && x <= newHighest; ++x) g->SetNextCluster(x, FAT_BAD_CLUSTER_SET);
    } else {
      g->SetNextCluster(e, FAT_BAD_CLUSTER_SET);
    }
  }

  // Nothing is written before the whole tree has its new start clusters: a failure
  // leaves the disk and the old record as they were, and the half-migrated tree
  // is dropped so that none of it reaches the disk later.
  ZKSTATUS rc = MigrateDirs(nv.get(), n, m);
  if (rc != ZK_OK) {
    droppedBlocks.clear();
    delete dirTree;
    dirTree = nullptr;
    return rc;
  }
  const u8 oldType = ov->fatType;
  const u32 newRoot = MapCluster(nv.get(), ov->rootCluster);

  if (nv->rootEntries < ov->rootEntries || (oldType == FAT_TYPE_32 && nv->fatType != FAT_TYPE_32)) {
    rc = oldType == FAT_TYPE_32 ? CompactDynRoot(true) : CompactFixedRoot(true);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  if (oldType != FAT_TYPE_32 && nv->fatType != FAT_TYPE_32) {
    const u32 e = ov->FirstRootSect();
    u32 o = ov->RootDirSectors();
    const u32 f = nv->FirstRootSect();
    const u32 gs = nv->RootDirSectors();
    BLOCK_DESCRIPTOR* d = nullptr;
    if (gs < o) {
      for (u32 i = gs; i < o; ++i)
        if (dirTree->FindBlock(e + i, &d) == ZK_OK) {
          rc = dirTree->DeleteBlock(e + i);
          if (rc != ZK_OK) return Exit(rc, __LINE__);
        }
      o = gs;
    }
    if (f != e) {
      for (u32 k = 0; k < o; ++k) {
        const u32 i = f > e ? o - 1 - k : k;
        if (dirTree->FindBlock(e + i, &d) != ZK_OK) continue;
        if (dirTree->FindBlock(f + i, &d) == ZK_OK) {
          DbgPrintf("MigrateGeometry: Root sector %d is taken in the new root area\n", f + i);
          return Exit(ZK_FS_AREA, __LINE__);
        }
        rc = dirTree->ChangeBlockNumber(e + i, f + i, false);
        if (rc != ZK_OK) return Exit(rc, __LINE__);
      }
    }
    for (u32 i = o; i < gs; ++i)
      if (dirTree->FindBlock(f + i, &d) != ZK_OK) {
        rc = dirTree->AddEmptyBlock(f + i);
        if (rc != ZK_OK) return Exit(rc, __LINE__);
      }
    rc = dirTree->SetRootFirstBlock(f);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  rc = dirTree->WriteDirectory(false, false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  nv->rootCluster = newRoot;
  // The boot sector is rewritten from the record: the serial number stays the
  // volume's, wherever the new FAT type keeps it.
  if (nv->serialNumber == 0) nv->serialNumber = ov->serialNumber;

  // From here the new geometry is on its way to the disk: every step is tried, and
  // the first failure is what the caller gets.
  ZKSTATUS first = ZK_OK;
  auto keep = [&](ZKSTATUS r, const char* text, int line) {
    if (r == ZK_OK) return;
    if (text) DbgPrintf("%s", text);
    (void)Exit(r, line);  // the exit line only: first keeps the status
    if (first == ZK_OK) first = r;
  };
  FAT_VOLUME_INFO* adopted = nv.release();
  rc = SetVolumeInfo(adopted);
  keep(rc, "Memory allocation error in critical area\r\n", __LINE__);
  if (volumeInfo != adopted) return first;   // not taken (freed there)
  dirTree->AdoptVolume(adopted);
  fatfs::DropNameIndex(this);

  if (adopted->fatType != FAT_TYPE_32 && adopted->rootCluster != 0) {
    adopted->newDynamicRootCluster = adopted->rootCluster;
    dirTree->SetDirectoryType(DIR_FORM_16);
    keep(ConvertDynRootToStatic(), nullptr, __LINE__);
    adopted->rootCluster = 0;
    if (dirTree->SetRootFirstBlock(adopted->FirstRootSect()) != ZK_OK)
      DbgPrintf("MigrateGeometry: The fixed root is not in the tree\n");
  }
  keep(WriteFat(0), "Write error in critical area\r\n", __LINE__);
  if ((oldType == FAT_TYPE_32) != (adopted->fatType == FAT_TYPE_32)) keep(RefreshBootCode(), nullptr, __LINE__);
  keep(WriteBootSector(false), nullptr, __LINE__);
  return first;
}
