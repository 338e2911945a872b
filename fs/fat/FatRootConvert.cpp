// Root-directory packing on the directory tree in memory.
#include <cstring>
#include <new>
#include <vector>

#include "engine/core/DateTime.h"
#include "engine/core/DbgMgr.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"

namespace {
constexpr u32 kSector = 512;
constexpr u32 kEntry = 32;

}  // namespace

// The tree is attached to the volume only after ReadDirectory has succeeded, so a failed read
// leaves dirTree null and the next call tries again. A tree that is already there is reused with
// whatever unwritten changes it holds.
ZKSTATUS FatEnsureDirTree(FAT_FILESYSTEM* fs) {
  if (fs->dirTree) return ZK_OK;
  FAT_DIR_BLOCKS* tree = new (std::nothrow) FAT_DIR_BLOCKS(fs, fs->volumeInfo->totalSectors);
  if (!tree) return ZK_NO_MEMORY;
  ZKSTATUS rc = tree->ReadDirectory(nullptr);
  if (rc != ZK_OK) {
    delete tree;
    return rc;
  }
  fs->dirTree = tree;
  return ZK_OK;
}

namespace {

// A block already held for this sector is deleted before the new one is added, so a data pointer
// taken from its old descriptor must not be used after this call. cluster is the cluster the
// sector lies in, or 0 for a sector of the fixed root.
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
  // fill counts the staged entries and j is the next sector to replace. A sector is replaced only
  // after 16 entries have been read, so j never passes s and no unread sector is lost. With 10
  // entries in use in each of three sectors, the first is replaced after 6 entries of the second,
  // the second receives the remaining 14, and the third becomes empty.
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
  // The first round stores the partly filled stage, later rounds store zeros. If the entries
  // filled every sector exactly, j is already at the end and nothing is left to do.
  for (; j < sectors.size(); ++j) {
    ZKSTATUS rc = ReplaceBlock(tree, sectors[j], stage, clusters[j]);
    if (rc != ZK_OK) return rc;
    std::memset(stage, 0, kSector);
  }
  return ZK_OK;
}

// With write false the packed sectors stay in the tree until a later WriteDirectory; the start
// cluster list is freed either way.
ZKSTATUS EndPacking(FAT_DIR_BLOCKS* tree, bool write) {
  tree->FreeStartClustList();
  return write ? tree->WriteDirectory(false, false) : ZK_OK;
}
}  // namespace

ZKSTATUS FAT_FILESYSTEM::CompactFixedRoot(bool write) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  if (v->fatType == FAT_TYPE_32) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "CompactFixedRoot", v->fatType);
    return ZK_INVALID_FAT_PARAMETERS;
  }
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return rc;
  std::vector<u32> sectors, clusters;
  // The fixed root lies outside the data area, so its sectors are paired with cluster 0.
  for (u32 i = 0; i < v->RootDirSectors(); ++i) {
    sectors.push_back(v->FirstRootSect() + i);
    clusters.push_back(0);
  }
  rc = PackSectors(dirTree, sectors, clusters);
  return rc != ZK_OK ? rc : EndPacking(dirTree, write);
}

ZKSTATUS FAT_FILESYSTEM::CompactDynRoot(bool write) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if (v->fatType != FAT_TYPE_32) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "CompactDynRoot", v->fatType);
    return ZK_INVALID_FAT_PARAMETERS;
  }
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return rc;
  std::vector<u32> sectors, clusters;
  u32 c = v->rootCluster;
  // The walk stops at the first value outside 2 to MaxCluster, which takes in the end marks. A
  // chain without a loop cannot hold more than clusterCount clusters, so the counter bounds the
  // lists on a damaged FAT.
  for (u32 n = 0; c >= 2 && c <= v->MaxCluster(); ++n) {
    if (n > v->clusterCount) return ZK_INVALID_CLUSTER;   // a cycle
    for (u32 i = 0; i < v->sectorsPerCluster; ++i) {
      sectors.push_back(v->ClusterToSector(c) + i);
      clusters.push_back(c);
    }
    c = v->GetNextCluster(c);
  }
  // The chain is packed as one run of sectors, so entries can move from one cluster to an earlier
  // one. Clusters emptied at the end stay linked in the chain.
  rc = PackSectors(dirTree, sectors, clusters);
  return rc != ZK_OK ? rc : EndPacking(dirTree, write);
}

namespace {

// A sector the tree does not hold, or holds flagged as all zero, comes out as zeros, so out is
// filled in every case and the caller needs no error path.
void CopyBlock(FAT_DIR_BLOCKS* tree, u32 block, u8* out) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (tree->FindBlock(block, &d) == ZK_OK && d && d->data && !(d->flags & BLK_ALL_ZERO))
    std::memcpy(out, d->data, kSector);
  else
    std::memset(out, 0, kSector);
}
}  // namespace

// Copies the fixed root into a newly allocated cluster chain, then leaves in the fixed root a
// single directory entry that names the chain. ConvertDynRootToStatic is the way back.
ZKSTATUS FAT_FILESYSTEM::ConvertStaticRootToDynRoot(u32* firstCluster) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!firstCluster || !v || !v->fat || v->fatType == FAT_TYPE_32) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return rc;
  u32 n = 0;
  rc = CountRootEntries(&n, true);
  if (rc != ZK_OK) return rc;
  const u32 spc = v->sectorsPerCluster;
  // e is the number of sectors the n entries occupy, rounded up.
  const u32 e = (n * kEntry + kSector - 1) / kSector;
  u32 t = e;
  // t is e rounded up to whole clusters, with one more cluster when the entries would fill the
  // last one exactly, so an empty entry always follows them. With 4 sectors per cluster, 60
  // entries give e = 4 and t = 4, 64 entries give e = 4 and t = 8, and 0 entries still get one
  // cluster.
  if (e % spc) t = (e + spc - 1) / spc * spc;
  else if ((n * kEntry) % kSector == 0) t = e + spc;
  u32 cur = v->FirstFreeCluster();
  if (cur == FAT_NONE || cur > v->MaxCluster()) return ZK_LIMITS;
  // The whole chain is found before the FAT changes.
  std::vector<u32> chain{cur};
  // The clusters found so far are still free in the FAT, so each search starts behind the last one
  // to avoid finding it again.
  for (u32 i = spc; i < t; i += spc) {
    const u32 next = v->fat->GetNextFreeCluster(chain.back() + 1);
    if (next == FAT_NONE || next > v->MaxCluster()) return ZK_LIMITS;
    chain.push_back(next);
  }
  for (size_t k = 0; k < chain.size(); ++k)
    v->SetNextCluster(chain[k], k + 1 < chain.size() ? chain[k + 1] : FAT_END_OF_CHAIN, k == 0);
  u8 block[kSector];
  for (u32 i = 0; i < t; ++i) {
    // Only the first e sectors of the fixed root are carried over, so the counted entries must lie
    // within them.
    if (i < e) CopyBlock(dirTree, v->FirstRootSect() + i, block);
    else std::memset(block, 0, kSector);
    const u32 c = chain[i / spc];
    rc = ReplaceBlock(dirTree, v->ClusterToSector(c) + i % spc, block, c);
    if (rc != ZK_OK) return rc;
  }
  // Value 2 in FAT[0] marks a root conversion as pending; AlignFatDataArea tests this bit and
  // keeps it through a shift.
  if (marksArmed) v->SetNextCluster(0, 2);
  // The chain and its FAT reach the disk before the fixed root names them.
  rc = dirTree->WriteDirectory(false, false);
  if (rc == ZK_OK) rc = FlushFat();
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc != ZK_OK) return rc;
  std::memset(block, 0, kSector);
  std::memcpy(block, "DYN_ROOT   ", 11);
  block[11] = 0x10;
  StampWriteTime(block);
  // Two bytes hold the whole start cluster, because FAT32 was refused above and FAT12 and FAT16
  // cluster numbers fit in 16 bits.
  block[26] = static_cast<u8>(chain[0]);
  block[27] = static_cast<u8>(chain[0] >> 8);
  // The first sector receives the DYN_ROOT entry. Clearing the block after each round makes all
  // the others empty, which removes the old entries from the fixed root.
  for (u32 i = 0; i < v->RootDirSectors(); ++i) {
    rc = ReplaceBlock(dirTree, v->FirstRootSect() + i, block, 0);
    if (rc != ZK_OK) return rc;
    std::memset(block, 0, kSector);
  }
  v->newDynamicRootCluster = chain[0];
  *firstCluster = chain[0];
  return EndPacking(dirTree, true);
}

ZKSTATUS FAT_FILESYSTEM::ConvertDynRootToStatic() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat || v->fatType == FAT_TYPE_32) return ZK_BAD_PARAMETER;
  const u32 first = v->newDynamicRootCluster;
  if (first < 2 || first > v->MaxCluster()) return ZK_BAD_PARAMETER;
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return rc;
  std::vector<u32> sectors, clusters;
  // sectors gets one item per sector and clusters one per cluster, unlike the paired lists used
  // for packing, since clusters serves here only to free the chain.
  for (u32 c = first, k = 0; c >= 2 && c <= v->MaxCluster(); c = v->GetNextCluster(c), ++k) {
    if (k > v->clusterCount) return ZK_INVALID_CLUSTER;
    for (u32 i = 0; i < v->sectorsPerCluster; ++i) sectors.push_back(v->ClusterToSector(c) + i);
    clusters.push_back(c);
  }
  // Entries up to the first end mark.
  u32 n = 0;
  u8 block[kSector];
  bool ended = false;
  // Deleted entries count too, because the sectors are copied unpacked and each entry keeps its
  // position.
  for (size_t s = 0; s < sectors.size() && !ended; ++s) {
    CopyBlock(dirTree, sectors[s], block);
    for (u32 e = 0; e < kSector / kEntry && !ended; ++e) {
      if (block[e * kEntry] == 0) ended = true;
      else ++n;
    }
  }
  const u32 need = (n * kEntry + kSector - 1) / kSector;
  // The size is checked before the tree or the FAT changes. A fixed root of 32 sectors takes 512
  // entries; 513 would need 33 sectors and are refused.
  if (need > v->RootDirSectors()) {
    DbgPrintf("Static root is too small\r\n");
    return ZK_ROOT_FULL;
  }
  for (u32 d = 0; d < v->RootDirSectors(); ++d) {
    if (d < need) CopyBlock(dirTree, sectors[d], block);
    else std::memset(block, 0, kSector);
    rc = ReplaceBlock(dirTree, v->FirstRootSect() + d, block, 0);
    if (rc != ZK_OK) return rc;
  }
  // The chain's blocks leave the tree before it is written, so the write below does not put
  // directory data into clusters that are being freed.
  for (u32 s : sectors) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (dirTree->FindBlock(s, &d) == ZK_OK && d) {
      rc = dirTree->DeleteBlock(s);
      if (rc != ZK_OK) return rc;
    }
  }
  for (u32 c : clusters) {
    v->SetNextCluster(c, 0);
    if (dirTree->dirClusters && c < dirTree->dirClusters->GetBitCount()) dirTree->dirClusters->ClearBit(c);
  }
  v->newDynamicRootCluster = 0;
  rc = EndPacking(dirTree, true);
  // The fixed root is on the disk before the chain is given up.
  if (rc == ZK_OK) rc = FlushDisk();
  if (rc == ZK_OK) rc = FlushFat();
  return rc;
}

namespace {
// The low half of the start cluster is at offset 26 and the high half at 20, both little-endian:
// 0x00012345 is stored as 45 23 and 01 00. Without fat32 the high half is left untouched, and
// GetStart ignores it.
void PutStart(u8* e, u32 cluster, bool fat32) {
  e[26] = static_cast<u8>(cluster);
  e[27] = static_cast<u8>(cluster >> 8);
  if (fat32) {
    e[20] = static_cast<u8>(cluster >> 16);
    e[21] = static_cast<u8>(cluster >> 24);
  }
}

u32 GetStart(const u8* e, bool fat32) {
  u32 c = e[26] | (e[27] << 8);
  if (fat32) c |= static_cast<u32>(e[20] | (e[21] << 8)) << 16;
  return c;
}

void DotEntry(u8* e, const char* name, u32 start, bool fat32) {
  std::memset(e, 0, kEntry);
  std::memcpy(e, name, 11);
  e[11] = 0x10;
  // The time must be stamped first, as the FAT32 creation and access fields are copied from it.
  StampWriteTime(e);
  if (fat32) {
    std::memcpy(e + 14, e + 22, 4);   // created
    std::memcpy(e + 18, e + 24, 2);   // accessed
  }
  PutStart(e, start, fat32);
}
}  // namespace

// Turns the directory chain that starts at cluster a into an ordinary subdirectory of the root:
// two dot entries are put in front, a volume label is deleted, and the child directories are
// pointed at a.
ZKSTATUS FAT_FILESYSTEM::ConvertDynRootToSubDir(u32 a) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if (a < 2 || a > 0xFFFFFFF6 || a > v->MaxCluster()) {
    DbgPrintf("ConvertDynRootToSubDir: Invalid root cluster specified (%lu).\n", static_cast<unsigned long>(a));
    return ZK_BAD_PARAMETER;
  }
  ZKSTATUS rc = FatEnsureDirTree(this);
  if (rc != ZK_OK) return rc;
  const bool fat32 = v->fatType == FAT_TYPE_32;
  const u32 spc = v->sectorsPerCluster;
  std::vector<u32> clusters;
  for (u32 c = a; c >= 2 && c <= v->MaxCluster(); c = v->GetNextCluster(c)) {
    if (clusters.size() > v->clusterCount) return ZK_INVALID_CLUSTER;
    clusters.push_back(c);
  }
  auto chainBytes = [&] { return clusters.size() * spc * kSector; };
  std::vector<u8> buf(chainBytes());
  for (size_t k = 0; k < clusters.size(); ++k)
    for (u32 i = 0; i < spc; ++i) CopyBlock(dirTree, v->ClusterToSector(clusters[k]) + i, &buf[(k * spc + i) * kSector]);
  u32 n = 0;
  while (n * kEntry < buf.size() && buf[n * kEntry] != 0) ++n;
  // One more cluster is enough, as only two entries are added and a sector holds 16. With one
  // sector per cluster, 14 entries still fit beside the dot entries, while 15 need 544 bytes and
  // extend the chain.
  if ((n + 2) * kEntry > buf.size()) {
    const u32 c = v->FirstFreeCluster();
    if (c == FAT_NONE || c > v->MaxCluster()) return ZK_LIMITS;
    v->SetNextCluster(clusters.back(), c);
    v->SetNextCluster(c, FAT_END_OF_CHAIN);
    clusters.push_back(c);
    u8 zero[kSector] = {};
    for (u32 i = 0; i < spc; ++i) {
      rc = ReplaceBlock(dirTree, v->ClusterToSector(c) + i, zero, c);
      if (rc != ZK_OK) return rc;
    }
    // The zeroed sectors are written before the FAT that links them, so the longer chain does not
    // expose old cluster contents as entries.
    rc = dirTree->WriteDirectory(false, false);
    if (rc == ZK_OK) rc = FlushFat();
    if (rc != ZK_OK) return rc;
    buf.resize(chainBytes(), 0);
  }
  // The ranges overlap, hence memmove, and the entries must move before the dot entries overwrite
  // the first two slots.
  std::memmove(&buf[2 * kEntry], &buf[0], n * kEntry);
  DotEntry(&buf[0], ".          ", a, fat32);
  // By FAT convention a start cluster of 0 in ".." means that the parent is the root directory.
  DotEntry(&buf[kEntry], "..         ", 0, fat32);
  for (u32 k = 2; k < n + 2; ++k) {
    u8* e = &buf[k * kEntry];
    // A volume label belongs only in the root. Ignoring just the archive bit keeps long-name
    // entries, whose attribute is 0x0F, from matching.
    if (e[0] != 0xE5 && (e[11] & ~0x20) == FAT_ATTR_VOLUME) {
      e[0] = 0xE5;
      break;
    }
  }
  for (size_t k = 0; k < clusters.size(); ++k)
    for (u32 i = 0; i < spc; ++i) {
      rc = ReplaceBlock(dirTree, v->ClusterToSector(clusters[k]) + i, &buf[(k * spc + i) * kSector], clusters[k]);
      if (rc != ZK_OK) return rc;
    }
  // The subdirectories' ".." now names the new directory; files are left alone,
  // whatever their data holds.
  for (u32 k = 2; k < n + 2; ++k) {
    const u8* e = &buf[k * kEntry];
    if (e[0] == 0 || e[0] == 0xE5 || e[11] == 0x0F || (e[11] & FAT_ATTR_VOLUME) || !(e[11] & 0x10)) continue;
    const u32 sc = GetStart(e, fat32);
    if (sc < 2 || sc > v->MaxCluster()) continue;
    const u32 sector = v->ClusterToSector(sc);
    u8 block[kSector];
    CopyBlock(dirTree, sector, block);
    // The second entry is changed only if it really is "..", so a child whose first sector is
    // missing or damaged is left as it is.
    if (std::memcmp(block + kEntry, "..         ", 11) != 0) continue;
    PutStart(block + kEntry, a, fat32);
    rc = ReplaceBlock(dirTree, sector, block, sc);
    if (rc != ZK_OK) return rc;
  }
  return EndPacking(dirTree, true);
}
