// Root-directory packing on the directory tree in memory.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"

namespace {
constexpr u32 kSector = 512;
constexpr u32 kEntry = 32;
constexpr ZKSTATUS kInvalidParams = 2026;   // "The requested FAT partition would have invalid parameters"

ZKSTATUS EnsureTree(FAT_FILESYSTEM* fs) {
  if (fs->dirTree) return ZK_OK;
  FAT_DIR_BLOCKS* tree = new (std::nothrow) FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
  if (!tree) return FATFS_ERR_MEMORY;
  ZKSTATUS rc = tree->ReadDirectory(nullptr);
  if (rc != ZK_OK) {
    delete tree;
    return rc;
  }
  fs->dirTree = tree;
  return ZK_OK;
}

ZKSTATUS ReplaceBlock(FAT_DIR_BLOCKS* tree, u32 block, const u8* data, u32 cluster) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (tree->FindBlock(block, &d) == ZK_OK && d) {
    ZKSTATUS rc = tree->DeleteBlock(block);
    if (rc != ZK_OK) return rc;
  }
  return tree->AddDirBlock(block, data, cluster);
}

// Packs the entries in use of the given sectors, in order, to the front; the
// sectors after them become empty. Each sector is copied out before it is replaced.
ZKSTATUS PackSectors(FAT_DIR_BLOCKS* tree, const std::vector<u32>& sectors, const std::vector<u32>& clusters) {
  u8 stage[kSector] = {};
  u8 in[kSector];
  u32 fill = 0;
  size_t j = 0;
  for (size_t s = 0; s < sectors.size(); ++s) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (tree->FindBlock(sectors[s], &d) == ZK_OK && d && d->data && !(d->flags & BLK_ALL_ZERO))
      std::memcpy(in, d->data, kSector);
    else
      std::memset(in, 0, kSector);
    for (u32 e = 0; e < kSector / kEntry; ++e) {
      const u8* entry = in + e * kEntry;
      if (entry[0] == 0 || entry[0] == 0xE5) continue;
      std::memcpy(stage + fill * kEntry, entry, kEntry);
      if (++fill == kSector / kEntry) {
        ZKSTATUS rc = ReplaceBlock(tree, sectors[j], stage, clusters[j]);
        if (rc != ZK_OK) return rc;
        ++j;
        std::memset(stage, 0, kSector);
        fill = 0;
      }
    }
  }
  for (; j < sectors.size(); ++j) {
    ZKSTATUS rc = ReplaceBlock(tree, sectors[j], stage, clusters[j]);
    if (rc != ZK_OK) return rc;
    std::memset(stage, 0, kSector);
  }
  return ZK_OK;
}

ZKSTATUS EndPacking(FAT_DIR_BLOCKS* tree, bool write) {
  tree->FreeStartClustList();
  return write ? tree->WriteDirectory(false, false) : ZK_OK;
}
}  // namespace

ZKSTATUS FAT_FILESYSTEM::CompactFixedRoot(bool write) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return FATFS_ERR_ARGUMENT;
  if (v->fatType == FAT_TYPE_32) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "CompactFixedRoot", v->fatType);
    return kInvalidParams;
  }
  ZKSTATUS rc = EnsureTree(this);
  if (rc != ZK_OK) return rc;
  std::vector<u32> sectors, clusters;
  for (u32 i = 0; i < v->RootDirSectors(); ++i) {
    sectors.push_back(v->FirstRootSect() + i);
    clusters.push_back(0);
  }
  rc = PackSectors(dirTree, sectors, clusters);
  return rc != ZK_OK ? rc : EndPacking(dirTree, write);
}

ZKSTATUS FAT_FILESYSTEM::CompactDynRoot(bool write) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return FATFS_ERR_ARGUMENT;
  if (v->fatType != FAT_TYPE_32) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "CompactDynRoot", v->fatType);
    return kInvalidParams;
  }
  ZKSTATUS rc = EnsureTree(this);
  if (rc != ZK_OK) return rc;
  std::vector<u32> sectors, clusters;
  u32 c = v->rootCluster;
  for (u32 n = 0; c >= 2 && c <= v->MaxCluster(); ++n) {
    if (n > v->clusterCount) return FAT_ERR_BAD_CHAIN;   // a cycle
    for (u32 i = 0; i < v->sectorsPerCluster; ++i) {
      sectors.push_back(v->ClusterToSector(c) + i);
      clusters.push_back(c);
    }
    c = v->GetNextCluster(c);
  }
  rc = PackSectors(dirTree, sectors, clusters);
  return rc != ZK_OK ? rc : EndPacking(dirTree, write);
}
