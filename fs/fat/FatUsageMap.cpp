// FAT_FILESYSTEM: the sector usage maps that moves and resizes consult, the
// truncation of paging files before a resize, and the root-file probes (the OS/2
// extended-attribute file, a compressed-volume file).
#include <cctype>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/LeBytes.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNamespace.h"
#include "fs/fat/FatOpenFile.h"

namespace {

// Builds sector bitmaps of what a volume occupies, shortens paging files, and probes for or cleans
// up special files. The maps and the truncation walk the directory tree, borrowed from the file
// system or read for the one call through TREE_USE, and follow each file's cluster chain in the
// FAT. Both map generators hand the marking to FillUsageMaps and share usageMap, which the object
// owns and replaces. Truncation edits the tree and the FAT in memory first, then writes the
// directory before the FAT.
constexpr u32 kPagingKeepBytes = 4096;
constexpr u32 kPagingKeepSectors = kPagingKeepBytes / FAT_SECTOR_BYTES;

// Only the entry's bytes are upper-cased, so b must be given in capitals.
bool SameLetters(const u8* a, const char* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (std::toupper(a[i]) != b[i]) return false;
  return true;
}

// PAGEFILE.SYS, WIN386.SWP and HIBER*.SYS, in any case.
bool IsPagingFile(const u8* e) {
  // All three accepted extensions start with S, so one byte rules out most other entries before
  // any name is compared.
  if (e[8] != 'S' && e[8] != 's') return false;
  return (SameLetters(e, "PAGEFILE", 8) && SameLetters(e + 8, "SYS", 3)) ||
         (SameLetters(e, "WIN386", 6) && SameLetters(e + 8, "SWP", 3)) ||
         (SameLetters(e, "HIBER", 5) && SameLetters(e + 8, "SYS", 3));
}

// The object's directory tree, or one made for the call and deleted with it.
class TREE_USE {
 public:
  // Keep this object alive as long as the tree from Get is in use: a tree made for the call dies
  // with it, while the file system's own tree is left alone.
  explicit TREE_USE(FAT_FILESYSTEM* fs) : fs_(fs) {}
  ~TREE_USE() { delete own_; }
  TREE_USE(const TREE_USE&) = delete;
  TREE_USE& operator=(const TREE_USE&) = delete;
  ZKSTATUS Get(FAT_DIR_BLOCKS** out) {
    if (fs_->dirTree) {
      *out = fs_->dirTree;
      return ZK_OK;
    }
    // The block numbers are sector numbers: the limit is the volume's size.
    own_ = new (std::nothrow) FAT_DIR_BLOCKS(fs_, fs_->volumeInfo->totalSectors);
    if (!own_) return ZK_NO_MEMORY;
    // own_ is already set here, so the destructor also frees a tree whose reading failed.
    ZKSTATUS rc = own_->ReadDirectory(nullptr);
    if (rc != ZK_OK) return rc;
    *out = own_;
    return ZK_OK;
  }

 private:
  FAT_FILESYSTEM* fs_;
  FAT_DIR_BLOCKS* own_ = nullptr;
};

USAGE_BITMAP* NewSectorMap(u32 bits) {
  USAGE_BITMAP* m = new (std::nothrow) USAGE_BITMAP;
  if (!m) return nullptr;
  if (!m->GetBitmap() || m->Create(bits, false) != ZK_OK) {
    delete m;
    return nullptr;
  }
  m->unitCount = bits;
  m->sectorsPerUnit = 1;
  m->lastUsedUnit = 0;
  m->lastSystemUnit = 0;
  return m;
}

// Call this after the last bit is set. An empty map gets 0, the same answer as a map with only
// sector 0 used.
void SetLastUsed(USAGE_BITMAP* m) {
  const u32 last = m->GetPrevSet(m->GetBitCount());
  m->lastUsedUnit = last == BITMAP_NONE ? 0 : last;
}

}  // namespace

// Each part needs both its flag and a map, so a caller may pass null for a part it does not ask
// for. dirs and data may be the same map; bits are only added.
ZKSTATUS FAT_FILESYSTEM::FillUsageMaps(USAGE_BITMAP* dirs, USAGE_BITMAP* data, u32 flags) {
  FAT_VOLUME_INFO* v = volumeInfo;
  TREE_USE use(this);
  FAT_DIR_BLOCKS* tree = nullptr;
  ZKSTATUS rc = use.Get(&tree);
  if (rc != ZK_OK) return rc;
  if ((flags & FAT_MAP_SYSTEM) && dirs) {
    // Block numbers in the tree are sector numbers, so they serve directly as bit positions.
    for (u32 b = tree->FirstBlockNumber(); b != BLOCK_NONE; b = tree->NextBlockNumber(b))
      if (b < dirs->GetBitCount()) dirs->SetBit(b);
  }
  if ((flags & FAT_MAP_DATA) && data) {
    const u32 spc = v->sectorsPerCluster;
    for (const u8* e = tree->FirstFileEntry(); e; e = tree->NextFileEntry(false)) {
      const u32 size = Le32(e + 28);
      if (size == 0) continue;
      // Widened to 64 bits because rounding up a size near 4 GiB would overflow u32.
      u32 sectors = static_cast<u32>((static_cast<u64>(size) + FAT_SECTOR_BYTES - 1) / FAT_SECTOR_BYTES);
      if ((flags & FAT_MAP_PAGING_SHORT) && IsPagingFile(e) && sectors > kPagingKeepSectors)
        sectors = kPagingKeepSectors;
      const u32 clusters = (sectors + spc - 1) / spc;
      u32 c = tree->EntryStartCluster(e);
      // The file size sets the number of steps, which also stops a looping chain. With 4 sectors
      // to a cluster, 5000 bytes are 10 sectors and 3 clusters, marked as 4, 4 and 2 sectors; the
      // slack in the last cluster stays clear.
      for (u32 i = 0; i < clusters && c > 1 && c <= v->MaxCluster(); ++i) {
        const u32 n = sectors < spc ? sectors : spc;
        const u32 first = v->ClusterToSector(c);
        if (static_cast<u64>(first) + n <= data->GetBitCount()) data->SetRange(first, n);
        sectors -= n;
        c = v->GetNextCluster(c);
      }
    }
  }
  return ZK_OK;
}

// The returned map still belongs to this object: the next call deletes it, even one that then
// fails, so callers must neither free it nor keep it.
ZKSTATUS FAT_FILESYSTEM::GenerateBitmap(USAGE_BITMAP** map, u32 flags) {
  if (!map) return ZK_BAD_PARAMETER;
  *map = nullptr;
  delete usageMap;
  usageMap = nullptr;
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  USAGE_BITMAP* m = NewSectorMap(v->totalSectors);
  if (!m) return ZK_NO_MEMORY;
  const u32 system = v->FirstDataSect();
  if (flags & FAT_MAP_SYSTEM) {
    // Everything before the first data sector counts as system area, clamped to the map's size.
    m->SetRange(0, system < m->GetBitCount() ? system : m->GetBitCount());
    m->lastSystemUnit = system - 1;
  }
  // One map serves for both parts here, so directories and file data end up in the same bitmap.
  ZKSTATUS rc = FillUsageMaps(m, m, flags);
  if (rc != ZK_OK) {
    delete m;
    return rc;
  }
  SetLastUsed(m);
  usageMap = m;
  *map = m;
  return ZK_OK;
}

// Ownership differs between the two results: the system map is kept in usageMap and stays with the
// object, while the data map is stored nowhere here and passes to the caller. Without
// FAT_MAP_SYSTEM the existing usageMap is left as it is.
ZKSTATUS FAT_FILESYSTEM::GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if ((flags & FAT_MAP_SYSTEM) && !map) return ZK_BAD_PARAMETER;
  if ((flags & FAT_MAP_DATA) && !second) return ZK_BAD_PARAMETER;
  USAGE_BITMAP* first = nullptr;
  USAGE_BITMAP* data = nullptr;
  if (flags & FAT_MAP_SYSTEM) {
    *map = nullptr;
    delete usageMap;
    usageMap = nullptr;
    first = NewSectorMap(v->totalSectors);
    if (!first) return ZK_NO_MEMORY;
    const u32 system = v->FirstDataSect();
    first->SetRange(0, system < first->GetBitCount() ? system : first->GetBitCount());
    first->lastSystemUnit = system - 1;
  }
  if (flags & FAT_MAP_DATA) {
    *second = nullptr;
    data = NewSectorMap(v->totalSectors);
    if (!data) {
      delete first;
      return ZK_NO_MEMORY;
    }
  }
  // Neither result is published until this succeeds; on failure both maps are freed and the
  // requested outputs stay null.
  ZKSTATUS rc = FillUsageMaps(first, data, flags);
  if (rc != ZK_OK) {
    delete first;
    delete data;
    return rc;
  }
  if (first) {
    SetLastUsed(first);
    usageMap = first;
    *map = first;
  }
  if (data) {
    SetLastUsed(data);
    *second = data;
  }
  return ZK_OK;
}

// With count given this is a dry run that adds the clusters to be freed to *count, so the caller
// must set the starting value. With null it truncates, and is refused while writeFault is set.
ZKSTATUS FAT_FILESYSTEM::TruncatePagingFiles(u32* count) {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat) return ZK_BAD_PARAMETER;
  if (!count && writeFault) return writeFault;
  TREE_USE use(this);
  FAT_DIR_BLOCKS* tree = nullptr;
  ZKSTATUS rc = use.Get(&tree);
  if (rc != ZK_OK) return rc;
  const u32 spc = v->sectorsPerCluster;
  const u32 clusterBytes = spc * FAT_SECTOR_BYTES;
  // Clusters that hold the first 4096 bytes: 8 at one sector per cluster, 2 at four, and 1 at
  // eight or more.
  const u32 keep = spc < kPagingKeepSectors ? kPagingKeepSectors / spc : 1;
  // Every chain is checked before anything changes: a cycle or a broken link in
  // one of them leaves the volume as it is.
  for (const u8* e = tree->FirstFileEntry(); e; e = tree->NextFileEntry(false)) {
    if (!IsPagingFile(e) || Le32(e + 28) <= kPagingKeepBytes || tree->EntryStartCluster(e) < 2) continue;
    if (count) {
      // At four sectors per cluster a file of 20000 bytes has 10 clusters; 2 stay, so 8 are added.
      const u32 clusters = static_cast<u32>((static_cast<u64>(Le32(e + 28)) + clusterBytes - 1) / clusterBytes);
      *count += clusters > keep ? clusters - keep : 0;
      continue;
    }
    u32 length = 0;
    rc = v->GetChainLength(tree->EntryStartCluster(e), &length);
    if (rc != ZK_OK) return rc;
  }
  if (count) return ZK_OK;
  bool truncated = false;
  u8* changed = nullptr;
  for (u8* e = tree->FirstFileEntry(); e; e = tree->NextFileEntry(changed != nullptr)) {
    // Reset for each entry, because the loop step passes it to NextFileEntry to tell whether the
    // entry being left was modified.
    changed = nullptr;
    const u32 size = Le32(e + 28);
    if (!IsPagingFile(e) || size <= kPagingKeepBytes || tree->EntryStartCluster(e) < 2) continue;
    // The first `keep` clusters stay, as far as the chain goes.
    u32 c = tree->EntryStartCluster(e);
    u32 kept = 1;
    for (; kept < keep; ++kept) {
      const u32 next = v->GetNextCluster(c);
      if (next < 2 || next > v->MaxCluster()) break;
      c = next;
    }
    // The rest of the chain must be fetched before c becomes the end mark, or the link to it is
    // lost.
    u32 next = v->GetNextCluster(c);
    v->SetNextCluster(c, 0xFFFFFFFF);
    for (u32 freed = 0; next >= 2 && next <= v->MaxCluster() && freed < v->clusterCount; ++freed) {
      // Read before the entry is zeroed, for the same reason; clusterCount bounds the loop.
      const u32 after = v->GetNextCluster(next);
      v->SetNextCluster(next, 0);
      next = after;
    }
    // A chain shorter than its recorded size must not claim bytes it lacks: five 512-byte clusters
    // give a size of 2560, not 4096.
    const u32 reach = kept * clusterBytes;
    Put32(e + 28, reach < kPagingKeepBytes ? reach : kPagingKeepBytes);
    changed = e;
    truncated = true;
  }
  if (!truncated) return ZK_OK;
  // The entries shrink first: a stop in between leaves lost clusters, never a
  // file over clusters the FAT calls free.
  rc = tree->WriteDirectory(false, false);
  if (rc == ZK_OK) rc = WriteFat(0);
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::CheckEaDataFile() {
  if (!volumeInfo) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(this, "\\EA DATA. SF", &f, 0);
  delete f;
  // A missing file is an answer, not an error. Any other failure is returned and leaves noEaFile
  // unchanged.
  if (rc == ZK_FILE_NOT_FOUND) {
    noEaFile = 1;
    return ZK_OK;
  }
  if (rc == ZK_OK) noEaFile = 0;
  return rc;
}

ZKSTATUS FAT_FILESYSTEM::ClearEaHandles() {
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v) return ZK_BAD_PARAMETER;
  // Other FAT types succeed without a change. On FAT32 the directory bytes that would hold an EA
  // handle are the high half of the start cluster.
  if (v->fatType != FAT_TYPE_16) return ZK_OK;
  if (writeFault) return writeFault;
  TREE_USE use(this);
  FAT_DIR_BLOCKS* tree = nullptr;
  ZKSTATUS rc = use.Get(&tree);
  if (rc != ZK_OK) return rc;
  tree->ClearOS2EAs();
  return tree->changed ? tree->WriteDirectory(true, false) : ZK_OK;
}

ZKSTATUS FAT_FILESYSTEM::HasCompressedVolumeFile(u32* found) {
  if (!found || !volumeInfo) return ZK_BAD_PARAMETER;
  FAT_OPEN_FILE* f = nullptr;
  ZKSTATUS rc = fatfs::OpenFile(this, "\\STACVOL.DSK", &f, 0);
  delete f;
  if (rc == ZK_FILE_NOT_FOUND) {
    *found = 0;
    return ZK_OK;
  }
  // On any other error *found keeps its old value, so check the status before using it.
  if (rc == ZK_OK) *found = 1;
  return rc;
}
