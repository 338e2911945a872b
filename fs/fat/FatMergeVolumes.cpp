// The new FAT of a merged volume: both volumes' chains carried over in place onto
// the merged cluster grid, the second's root made a subdirectory entry of the
// target's root, and the target's root moved to where the merged volume keeps it.
// Everything that can refuse is found while only memory changes.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatMerge.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatProgressScope.h"
#include "engine/core/MessageIds.h"

namespace {
constexpr u32 kEntry = 32;
constexpr u32 kSector = 512;

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

u32 StartOf(const u8* e, bool fat32) { return Le16(e + 26) | (fat32 ? static_cast<u32>(Le16(e + 20)) << 16 : 0); }

void PutStart(u8* e, u32 c, bool fat32) {
  Put16(e + 26, c);
  Put16(e + 20, fat32 ? c >> 16 : 0);
}

bool InGrid(u32 c, u32 highest) { return c >= 2 && c <= highest; }

// One volume's chains carried into the new FAT.
class CHAIN_JOIN {
 public:
  CHAIN_JOIN(FAT_DIR_BLOCKS* tree, FAT_VOLUME_INFO* v, FAT_VOLUME_INFO* n, u32 vStart, u32 leftStart)
      : tree_(tree), v_(v), n_(n), vStart_(vStart), leftStart_(leftStart) {
    const u32 b = v->sectorsPerCluster, c = n->sectorsPerCluster;
    per_ = b > c ? b / c : 1;    // new clusters per old one
    group_ = c > b ? c / b : 1;  // old clusters per new one
  }

  u32 Map(u32 c) const { return MapClusterShifted(v_, n_, vStart_, leftStart_, c); }

  // The chain from old cluster s; size: a file's size, or ~0 for a directory.
  ZKSTATUS Chain(u32 s, bool directory, u32 size) {
    FAT_BLOCKS* g = n_->fat;
    const u32 oldHighest = v_->MaxCluster(), newHighest = n_->MaxCluster();
    u32 t = Map(s);
    if (!InGrid(s, oldHighest) || !InGrid(t, newHighest) || g->GetNextCluster(t) != 0) {
      DbgPrintf("JoinVolumeChains: Chain start %lu has no place in the merged volume\n",
                static_cast<unsigned long>(s));
      return Exit(ZK_INVALID_CLUSTER, __LINE__);
    }
    const u64 oldBytes = static_cast<u64>(v_->sectorsPerCluster) * kSector;
    const u64 newBytes = static_cast<u64>(n_->sectorsPerCluster) * kSector;
    u64 left = directory ? ~0ull : size;   // bytes the chain still has to hold
    u32 links = 0;
    for (;;) {
      // The new clusters inside this old cluster (smaller new clusters).
      u64 here = oldBytes;
      if (!directory && left < here) here = left;
      u32 take = per_ > 1 ? static_cast<u32>((here + newBytes - 1) / newBytes) : 1;
      if (take == 0) take = 1;
      for (u32 k = 1; k < take; ++k) {
        if (t + 1 > newHighest || g->GetNextCluster(t + 1) != 0) return Exit(ZK_INVALID_CLUSTER, __LINE__);
        g->SetNextCluster(t, t + 1);
        ++t;
      }
      if (!directory) left = left > oldBytes ? left - oldBytes : 0;
      // The next old cluster that starts a new one (larger new clusters: every
      // group_-th, the chain being aligned to the new grid).
      u32 d = v_->GetNextCluster(s);
      bool ended = FatIsEndOrBad(d);
      for (u32 k = 1; k < group_ && !ended; ++k) {
        if (!InGrid(d, oldHighest) || ++links > v_->clusterCount) return Exit(ZK_INVALID_CLUSTER, __LINE__);
        s = d;
        d = v_->GetNextCluster(s);
        ended = FatIsEndOrBad(d);
      }
      if (ended) break;
      if (!InGrid(d, oldHighest) || ++links > v_->clusterCount) return Exit(ZK_INVALID_CLUSTER, __LINE__);
      const u32 next = Map(d);
      if (!InGrid(next, newHighest) || next == t || g->GetNextCluster(next) != 0) {
        DbgPrintf("JoinVolumeChains: Cluster %lu has no place in the merged volume\n",
                  static_cast<unsigned long>(d));
        return Exit(ZK_INVALID_CLUSTER, __LINE__);
      }
      g->SetNextCluster(t, next);
      t = next;
      s = d;
    }
    g->SetNextCluster(t, FAT_END_OF_CHAIN);
    // A directory that ends inside a larger new cluster gets empty blocks for the rest.
    if (directory && group_ > 1) {
      const u32 from = v_->ClusterToSector(s) + v_->sectorsPerCluster;
      const u64 to = static_cast<u64>(t - 2) * n_->sectorsPerCluster + n_->FirstDataSect() + leftStart_ -
                     vStart_ + n_->sectorsPerCluster;
      for (u64 b = from; b < to; ++b) {
        BLOCK_DESCRIPTOR* desc = nullptr;
        if (tree_->FindBlock(static_cast<u32>(b), &desc) == ZK_OK) continue;
        ZKSTATUS rc = tree_->AddEmptyBlock(static_cast<u32>(b));
        if (rc != ZK_OK) return Exit(rc, __LINE__);
      }
    }
    return ZK_OK;
  }

 private:
  FAT_DIR_BLOCKS* tree_;
  FAT_VOLUME_INFO* v_;
  FAT_VOLUME_INFO* n_;
  u32 vStart_, leftStart_;
  u32 per_, group_;
};

// Marks the new clusters under every bad cluster of v bad.
void CarryBadClusters(FAT_VOLUME_INFO* v, FAT_VOLUME_INFO* n, u32 vStart, u32 leftStart) {
  const u32 per = v->sectorsPerCluster > n->sectorsPerCluster ? v->sectorsPerCluster / n->sectorsPerCluster : 1;
  for (u32 k = v->fat->GetNextBadCluster(2); k != FAT_NONE && k <= v->MaxCluster();
       k = v->fat->GetNextBadCluster(k + 1)) {
    const u32 e = MapClusterShifted(v, n, vStart, leftStart, k);
    for (u32 x = e; InGrid(x, n->MaxCluster()) && x < e + per; ++x) n->fat->SetNextCluster(x, FAT_BAD_CLUSTER_SET);
  }
}

// The stored blocks of a tree in a numbered range, deleted.
ZKSTATUS DeleteBlocks(FAT_DIR_BLOCKS* tree, u32 first, u32 count) {
  for (u32 b = first; b < first + count; ++b) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (tree->FindBlock(b, &d) != ZK_OK) continue;
    ZKSTATUS rc = tree->DeleteBlock(b);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// A 512-byte copy of a tree block (zeros when it holds none).
void BlockCopy(FAT_DIR_BLOCKS* tree, u32 block, u8* out) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (tree->FindBlock(block, &d) == ZK_OK && d && d->data && !(d->flags & BLK_ALL_ZERO))
    std::memcpy(out, d->data, kSector);
  else
    std::memset(out, 0, kSector);
}

ZKSTATUS PutBlock(FAT_DIR_BLOCKS* tree, u32 block, const u8* data) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (tree->FindBlock(block, &d) == ZK_OK) {
    ZKSTATUS rc = tree->DeleteBlock(block);
    if (rc != ZK_OK) return rc;
  }
  return tree->AddDirBlock(block, data, 0);
}

// A root chain's blocks (in chain order) moved into a fixed root area of to, at
// first for count blocks (the rest empty), and the entry put into its first free
// slot.
ZKSTATUS MoveRootChainToFixed(FAT_DIR_BLOCKS* from, FAT_DIR_BLOCKS* to, const std::vector<u32>& blocks, u32 first,
                              u32 count, const u8* entry) {
  if (blocks.size() >= count) return ZK_ROOT_FULL;
  std::vector<u8> data(static_cast<size_t>(count) * kSector, 0);
  for (size_t i = 0; i < blocks.size(); ++i) BlockCopy(from, blocks[i], data.data() + i * kSector);
  for (u32 b : blocks) {
    ZKSTATUS rc = DeleteBlocks(from, b, 1);
    if (rc != ZK_OK) return rc;
  }
  bool placed = false;
  for (size_t at = 0; at < data.size() && !placed; at += kEntry) {
    if (data[at] != 0 && data[at] != 0xE5) continue;
    std::memcpy(data.data() + at, entry, kEntry);
    placed = true;
  }
  if (!placed) return ZK_ROOT_FULL;
  for (u32 i = 0; i < count; ++i) {
    ZKSTATUS rc = PutBlock(to, first + i, data.data() + static_cast<size_t>(i) * kSector);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Fresh trees of both volumes, read from the disk as the earlier steps left it.
ZKSTATUS ReadTree(FAT_FILESYSTEM* fs) {
  delete fs->dirTree;
  fs->dirTree = nullptr;
  fatfs::DropNameIndex(fs);
  return FatEnsureDirTree(fs);
}

}  // namespace

u32 MapClusterShifted(const FAT_VOLUME_INFO* v, const FAT_VOLUME_INFO* n, u32 vStart, u32 leftStart, u32 c) {
  if (c == 0 || c == 1 || c >= FAT_END_OF_CHAIN) return c;
  if (!v || !n || c > v->MaxCluster() || n->sectorsPerCluster == 0) return 0;
  const u64 sector = static_cast<u64>(v->ClusterToSector(c)) + vStart - leftStart;
  if (sector < n->FirstDataSect()) return 0;
  const u64 t = (sector - n->FirstDataSect()) / n->sectorsPerCluster + 2;
  return t <= n->MaxCluster() ? static_cast<u32>(t) : 0;
}

ZKSTATUS JoinVolumeChains(FAT_DIR_BLOCKS* tree, FAT_VOLUME_INFO* v, FAT_VOLUME_INFO* n, u32 vStart,
                          u32 leftStart) {
  if (!tree || !v || !n || !n->fat || !v->fat) return Exit(ZK_BAD_PARAMETER, __LINE__);
  CHAIN_JOIN join(tree, v, n, vStart, leftStart);
  const bool from32 = v->fatType == FAT_TYPE_32;
  const bool to32 = n->fatType == FAT_TYPE_32;
  for (u32 b = tree->FirstBlockNumber(); b != BLOCK_NONE; b = tree->NextBlockNumber(b)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (tree->FindBlock(b, &d) != ZK_OK || !d || !d->data || (d->flags & BLK_ALL_ZERO)) continue;
    u8* base = static_cast<u8*>(d->data);
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
      u8* e = base + i * kEntry;
      if (e[0] == 0) break;
      if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & FAT_ATTR_VOLUME)) continue;
      const u32 c = StartOf(e, from32);
      if (c == 0) continue;
      if (from32 && !to32) std::memset(e + 12, 0, 10);
      const bool dots = e[0] == '.';
      const bool directory = (e[11] & 0x10) != 0;
      const u32 t = join.Map(c);
      if (t == 0 || t == 1) return Exit(ZK_INVALID_CLUSTER, __LINE__);
      if (!dots) {
        ZKSTATUS rc = join.Chain(c, directory, directory ? 0 : Le32(e + 28));
        if (rc != ZK_OK) return rc;
      }
      PutStart(e, t, to32);
    }
  }
  if (v->rootCluster >= 2) {
    ZKSTATUS rc = join.Chain(v->rootCluster, true, 0);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

ZKSTATUS MergeFatVolumes(FAT_FILESYSTEM* target, FAT_FILESYSTEM* second, const char* name, u32 leftRoot,
                         u32 rightRoot, const FAT_LAYOUT* layout, u32 kind) {
  if (!target || !second || !name || !layout || !target->pi || !second->pi) return Exit(ZK_BAD_PARAMETER, __LINE__);
  const bool targetLeft = target->pi->StartSect < second->pi->StartSect;
  FAT_FILESYSTEM* a = targetLeft ? target : second;
  FAT_FILESYSTEM* b = targetLeft ? second : target;
  const bool to32 = kind == FATMERGE_KIND_FAT32;
  // A converted root's chain has no "." entries: the tree reader takes it by this.
  if (a->volumeInfo && a->volumeInfo->fatType != FAT_TYPE_32) a->volumeInfo->newDynamicRootCluster = leftRoot;
  if (b->volumeInfo && b->volumeInfo->fatType != FAT_TYPE_32) b->volumeInfo->newDynamicRootCluster = rightRoot;
  ZKSTATUS rc = ReadTree(a);
  if (rc == ZK_OK) rc = ReadTree(b);
  if (rc != ZK_OK) return Exit(rc == ZK_NO_MEMORY ? ZK_NO_MEMORY : rc, __LINE__);
  FAT_VOLUME_INFO* va = a->volumeInfo;
  FAT_VOLUME_INFO* vb = b->volumeInfo;
  FAT_VOLUME_INFO* vt = target->volumeInfo;
  const u32 leftStart = a->pi->StartSect, rightStart = b->pi->StartSect;
  const bool target32 = vt->fatType == FAT_TYPE_32;
  const bool second32 = second->volumeInfo->fatType == FAT_TYPE_32;
  // A FAT32 target's root chain becomes the merged fixed root: its blocks, in chain
  // order, are moved there once their entries are mapped.
  const bool targetToFixed = target32 && !to32;
  std::vector<u32> rootBlocks;
  if (targetToFixed) {
    const u32 first = targetLeft ? leftRoot : rightRoot;
    u32 clusters = 0;
    for (u32 c = first; InGrid(c, vt->MaxCluster()); c = vt->GetNextCluster(c)) {
      if (++clusters > vt->clusterCount) return Exit(ZK_INVALID_CLUSTER, __LINE__);
      for (u32 j = 0; j < vt->sectorsPerCluster; ++j) rootBlocks.push_back(vt->ClusterToSector(c) + j);
    }
    if (rootBlocks.empty()) return Exit(ZK_INVALID_CLUSTER, __LINE__);
  }

  // The target on the right keeps its boot code: its boot sectors are held.
  u8 held[3 * kSector] = {};
  bool haveHeld = false;
  if (!targetLeft) {
    rc = zkLogRead(static_cast<u32>(target->handle), 0, held, target32 ? 3 : 1);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    haveHeld = true;
  }

  FAT_PROGRESS_SCOPE progress;
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  progress->SetTextById(MSG_CHANGING_STRUCTURES);
  std::unique_ptr<FAT_VOLUME_INFO> nv(new (std::nothrow) FAT_VOLUME_INFO);
  if (!nv) return Exit(ZK_NO_MEMORY, __LINE__);
  rc = nv->CalcLayout(to32 ? 32 : 1, vt->bytesPerSector, layout->totalSectors, layout->sectorsPerCluster,
                      layout->firstDataSector, vt->fatCount, to32 ? 0 : layout->rootEntries, to32, false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  nv->fat32ExtFlags = vt->fat32ExtFlags;
  nv->fsInfoSector = target32 ? vt->fsInfoSector : 1;
  nv->backupBootSector = target32 ? vt->backupBootSector : 6;
  nv->serialNumber = vt->serialNumber;
  nv->hiddenSectors = va->hiddenSectors;
  (void)progress->SetPercent(5);  // progress only: the merge takes no cancel
  nv->ReleaseFat();
  nv->fat = new (std::nothrow) FAT_BLOCKS(nv->fatType, nv->clusterCount + 2);
  if (!nv->fat || !nv->fat->IsUsable() || nv->fat->MakeEmpty(false) != ZK_OK) return Exit(ZK_NO_MEMORY, __LINE__);
  nv->fat->SetNextCluster(0, FAT_END_OF_CHAIN);
  nv->fat->SetNextCluster(1, 0xFFFFFFFF);
  (void)progress->SetPercent(10);
  CarryBadClusters(va, nv.get(), leftStart, leftStart);
  CarryBadClusters(vb, nv.get(), rightStart, leftStart);

  // Roots that are chains now in place of a fixed root: the chain is the tree's
  // root, the fixed area becomes free space of the merged volume.
  (void)progress->SetPercent(15);
  FAT_DIR_BLOCKS* ta = a->dirTree;
  FAT_DIR_BLOCKS* tb = b->dirTree;
  const bool secondConverted = !second32;
  const bool targetConverted = !target32 && to32;
  auto adoptChain = [&](FAT_FILESYSTEM* fs, u32 chain) -> ZKSTATUS {
    FAT_VOLUME_INFO* v = fs->volumeInfo;
    if (!InGrid(chain, v->MaxCluster())) return ZK_BAD_PARAMETER;
    ZKSTATUS r = DeleteBlocks(fs->dirTree, v->FirstRootSect(), v->RootDirSectors());
    if (r == ZK_OK) r = fs->dirTree->SetRootFirstBlock(v->ClusterToSector(chain));
    return r;
  };
  if (secondConverted) {
    rc = adoptChain(second, targetLeft ? rightRoot : leftRoot);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  if (targetConverted) {
    rc = adoptChain(target, targetLeft ? leftRoot : rightRoot);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  // The trees' own volume records take the chains as roots; the record's FAT type
  // stays, so that their entries keep being read in their own form.
  const u32 savedRootA = va->rootCluster, savedRootB = vb->rootCluster;
  va->rootCluster = leftRoot;
  vb->rootCluster = rightRoot;
  // Its blocks are carried, not its chain.
  if (targetToFixed) vt->rootCluster = 0;
  auto restoreRoots = [&]() {
    va->rootCluster = savedRootA;
    vb->rootCluster = savedRootB;
  };

  (void)progress->SetPercent(35);
  rc = JoinVolumeChains(tb, vb, nv.get(), rightStart, leftStart);
  if (rc == ZK_OK) {
    (void)progress->SetPercent(45);
    rc = JoinVolumeChains(ta, va, nv.get(), leftStart, leftStart);
  }
  if (rc != ZK_OK) {
    restoreRoots();
    return Exit(rc, __LINE__);
  }
  const u32 secondRoot = targetLeft ? rightRoot : leftRoot;
  const u32 targetRoot = targetLeft ? leftRoot : rightRoot;
  FAT_VOLUME_INFO* vs = second->volumeInfo;
  const u32 secondN = MapClusterShifted(vs, nv.get(), second->pi->StartSect, leftStart, secondRoot);
  const u32 targetN = targetRoot >= 2 ? MapClusterShifted(vt, nv.get(), target->pi->StartSect, leftStart, targetRoot) : 0;
  restoreRoots();
  if (!InGrid(secondN, nv->MaxCluster()) || (to32 && !InGrid(targetN, nv->MaxCluster())))
    return Exit(ZK_INVALID_CLUSTER, __LINE__);

  // The merge directory's entry in the target's root.
  (void)progress->SetPercent(55);
  u8 entry[kEntry] = {};
  MakeDirEntryName(name, entry, 0);
  entry[11] = 0x10;
  StampWriteTime(entry);
  if (to32) {
    std::memcpy(entry + 14, entry + 22, 4);
    std::memcpy(entry + 18, entry + 24, 2);
  }
  PutStart(entry, secondN, to32);
  if (!targetToFixed) {
    rc = target->dirTree->AddRootEntry(entry);
    if (rc != ZK_OK) return Exit(ZK_ROOT_FULL, __LINE__);
  }

  (void)progress->SetPercent(60);
  if (to32) {
    nv->rootCluster = targetN;
  } else if (targetToFixed) {
    rc = MoveRootChainToFixed(target->dirTree, ta, rootBlocks, nv->FirstRootSect(), nv->RootDirSectors(), entry);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
    nv->rootCluster = 0;
  } else {
    // The fixed root moves into the merged volume's root area, in the left tree.
    FAT_DIR_BLOCKS* from = target->dirTree;
    const u32 e = vt->FirstRootSect();
    u32 o = vt->RootDirSectors();
    const u32 f = nv->FirstRootSect();
    const u32 gs = nv->RootDirSectors();
    if (gs < o) {
      if (from->CountRootUsedEntries() > gs * DIR_ENTRIES_PER_BLOCK) return Exit(ZK_ROOT_FULL, __LINE__);
      rc = target->CompactFixedRoot(false);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
      rc = DeleteBlocks(from, e + gs, o - gs);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
      o = gs;
    }
    u8 block[kSector];
    if (from == ta) {
      // Within the left tree; from the top down when the root moves up.
      for (u32 k = 0; k < o; ++k) {
        const u32 i = f > e ? o - 1 - k : k;
        if (f == e) break;
        BlockCopy(ta, e + i, block);
        rc = DeleteBlocks(ta, e + i, 1);
        if (rc == ZK_OK) rc = PutBlock(ta, f + i, block);
        if (rc != ZK_OK) return Exit(rc, __LINE__);
      }
    } else {
      for (u32 i = 0; i < o; ++i) {
        BlockCopy(from, e + i, block);
        rc = PutBlock(ta, f + i, block);
        if (rc != ZK_OK) return Exit(rc, __LINE__);
      }
      rc = DeleteBlocks(from, e, o);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    std::memset(block, 0, kSector);
    for (u32 i = o; i < gs; ++i) {
      rc = PutBlock(ta, f + i, block);
      if (rc != ZK_OK) return Exit(rc, __LINE__);
    }
    nv->rootCluster = 0;
  }

  // Both trees to the disk, each through its own volume, then the new record's
  // boot sector and FAT through the left one.
  (void)progress->SetPercent(65);
  (void)progress->DisallowCancel();
  rc = tb->WriteDirectory(true, false);
  if (rc == ZK_OK) {
    (void)progress->SetPercent(75);
    rc = ta->WriteDirectory(true, false);
  }
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  (void)progress->SetPercent(85);
  delete a->dirTree;
  a->dirTree = nullptr;
  delete b->dirTree;
  b->dirTree = nullptr;
  fatfs::DropNameIndex(a);
  fatfs::DropNameIndex(b);
  const bool classChanged = target32 != to32;
  FAT_VOLUME_INFO* adopted = nv.release();
  rc = a->SetVolumeInfo(adopted);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  a->backupMatches = true;
  const u32 h = static_cast<u32>(a->handle);
  if (to32 && !target32) {
    // The FAT32 reserved area starts clean: no stale FSInfo or backup.
    u8 zero[3 * kSector] = {};
    rc = zkLogWrite(h, 3, zero, 3);
    if (rc == ZK_OK) rc = zkLogWrite(h, 9, zero, 3);
    // A fresh FSInfo sector and its copy; the boot-sector write fills in the counts.
    u8 info[kSector] = {};
    Put32(info, 0x41615252);
    Put32(info + 484, 0x61417272);
    Put32(info + 488, 0xFFFFFFFF);
    Put32(info + 492, 0xFFFFFFFF);
    Put32(info + 508, 0xAA550000);
    if (rc == ZK_OK) rc = zkLogWrite(h, adopted->fsInfoSector, info, 1);
    if (rc == ZK_OK && adopted->FsInfoCopySector()) rc = zkLogWrite(h, adopted->FsInfoCopySector(), info, 1);
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  rc = a->WriteFat(0);
  if (rc == ZK_OK) rc = a->WriteBootSector(false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  if (classChanged) {
    rc = a->RefreshBootCode();
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  if (haveHeld) {
    if (!classChanged) {
      rc = a->InstallBootCode(a->DetectBootLoader(held), held);
    } else {
      rc = a->InstallBootCode(a->DetectBootLoader(held));
    }
    if (rc != ZK_OK) return Exit(rc, __LINE__);
  }
  (void)progress->SetPercent(100);
  return ZK_OK;
}
