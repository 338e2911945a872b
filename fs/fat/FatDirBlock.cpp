// The in-memory directory tree of a FAT volume.
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatChainGuard.h"

#include <cstring>
#include <vector>
#include <new>

#include "engine/core/CodePage.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatStartList.h"
#include "fs/fat/FatTable.h"

namespace {

// Keeps the directory sectors of a volume as numbered blocks, reads them from disk by following
// cluster chains, and writes them back after edits. Prepare must come first, through ReadDirectory
// or Init, since it makes the bitmaps and finds the root. Blocks read from disk pass through
// AddReadBlock, which queues their subdirectories for ReadChain, while CompressBlockData counts
// their entries and records start clusters. The start list ties a cluster to the entries naming
// it, so moves, lookups and walks need no scan of the tree. Renumbering and entry edits happen in
// memory, and WriteDirectory puts changed blocks on disk.
constexpr u32 kBlockBytes = 512;
// Deeper trees than this are not read: no real path reaches it, and a hostile
// image must not exhaust the stack.
constexpr u32 kMaxTreeDepth = 1024;

// The per-kind entry counts sit in the descriptor itself, indexed by the DIRCNT_ values. They must
// add up to DIR_ENTRIES_PER_BLOCK, because DeleteBlock subtracts them from the tree totals.
u32* Counts(BLOCK_DESCRIPTOR* d) { return d->derived.words; }

}  // namespace

FAT_DIR_BLOCKS::FAT_DIR_BLOCKS(FAT_FILESYSTEM* fs, u32 limit)
    : BLOCK_STORE(limit),
      wideClustersIn16(0),
      fileSystem(fs),
      blockLimit(limit),
      entriesPerBlock(DIR_ENTRIES_PER_BLOCK),
      entryForm(DIR_FORM_16),
      sectorsPerCluster(0),
      rootFirstBlock(0),
      progressEstimate(0),
      totalEntries(0),
      filesWithLfn(0),
      dirsWithLfn(0),
      filesWithHandle(0),
      dirsWithHandle(0),
      filesWithoutClusters(0),
      loaded(0),
      changed(0),
      afterLongName(0),
      onDemand(0),
      lastIteratedBlock(BLOCK_NONE),
      startList(nullptr),
      dirClusters(nullptr),
      clusterMap(nullptr),
      volume(fs ? fs->volumeInfo : nullptr),
      io(nullptr),
      ownIo(nullptr),
      chainsRead(nullptr),
      pendingCount(0) {
  // Both arrays are plain members that the initializer list leaves out. The totals are only added
  // to and subtracted from later, so they have to start at zero.
  std::memset(totals, 0, sizeof totals);
  std::memset(pendingSubdirs, 0, sizeof pendingSubdirs);
  SetDefaultDataSize(kBlockBytes);
  if (volume) sectorsPerCluster = volume->sectorsPerCluster;
}

// Builds a tree with no file system behind it: sectors go through the caller's sectorIo, which
// stays the caller's to free. With a null sectorIo, reads and writes return ZK_BAD_POINTER, as
// there is no handle to open one from.
FAT_DIR_BLOCKS::FAT_DIR_BLOCKS(FAT_VOLUME_INFO* vol, FAT_SECTOR_IO* sectorIo, u32 limit)
    : FAT_DIR_BLOCKS(static_cast<FAT_FILESYSTEM*>(nullptr), limit) {
  volume = vol;
  io = sectorIo;
  if (volume) sectorsPerCluster = volume->sectorsPerCluster;
}

FAT_DIR_BLOCKS::~FAT_DIR_BLOCKS() {
  delete startList;
  delete dirClusters;
  delete chainsRead;
  // Only ownIo is deleted. The io pointer is either the same object or one lent by the caller, and
  // deleting it too would free it twice or take it from its owner.
  delete ownIo;
}

// The file system's handle may be opened after this object was made.
static FAT_SECTOR_IO* HandleIo(FAT_FILESYSTEM* fs, FAT_SECTOR_IO** own) {
  // The object is made once and kept in *own. While the handle is still negative nothing is
  // stored, so a later call tries again.
  if (!*own && fs && fs->handle >= 0) *own = new (std::nothrow) FAT_LOG_IO(static_cast<u32>(fs->handle));
  return *own;
}

ZKSTATUS FAT_DIR_BLOCKS::ReadSectors(u32 sector, void* buffer, u32 count) {
  if (!io) io = HandleIo(fileSystem, &ownIo);
  if (!io) return ZK_BAD_POINTER;
  return io->Read(sector, buffer, count);
}

ZKSTATUS FAT_DIR_BLOCKS::WriteSectors(u32 sector, const void* buffer, u32 count) {
  if (!io) io = HandleIo(fileSystem, &ownIo);
  if (!io) return ZK_BAD_POINTER;
  // The sum is taken in 64 bits so that a high sector number cannot wrap past the check. With a
  // limit of 1000, 10 sectors from 990 end exactly at the limit and pass, while 11 are refused.
  if (static_cast<u64>(sector) + count > blockLimit) return ZK_SECTOR_NOT_FOUND;
  return io->Write(sector, buffer, count);
}

u32 FAT_DIR_BLOCKS::EntryStartCluster(const u8* e) const {
  // A long-name entry carries the label bit within its attribute, so this test drops both volume
  // labels and long-name pieces. Neither has a start cluster.
  if (!e || (e[11] & FAT_ATTR_LABEL)) return 0;
  u32 low = GetU16(e + 26);
  // In the 16-bit form bytes 20 and 21 are not part of the start cluster but may hold an
  // extended-attribute handle, so they are left out. In the 32-bit form they are the high half.
  return entryForm == DIR_FORM_32 ? (static_cast<u32>(GetU16(e + 20)) << 16) | low : low;
}

// The block store takes the new limit first, then the directory-cluster bitmap is resized, and
// blockLimit follows last. A failure in either step therefore leaves WriteSectors checking against
// the old limit. At 8 sectors per cluster, a limit of 2,048,000 gives a bitmap of 256,000 bits.
ZKSTATUS FAT_DIR_BLOCKS::SetBlockLimit(u32 limit) {
  if (limit == blockLimit) return ZK_OK;
  ZKSTATUS rc = SetBlockNumberLimit(limit);
  if (rc != ZK_OK) return rc;
  if (dirClusters && sectorsPerCluster) {
    rc = dirClusters->SetBitCount(limit / sectorsPerCluster);
    if (rc != ZK_OK) return rc;
  }
  blockLimit = limit;
  return ZK_OK;
}

// Sorts the block's entries into kinds, feeds the start list, moves start clusters through
// clusterMap if one is set, and queues subdirectories when asked. The return value is true if the
// block needs no data because its first entry is free. The queue is restarted here, so a caller
// must take pendingSubdirs before another block is added.
bool FAT_DIR_BLOCKS::CompressBlockData(BLOCK_DESCRIPTOR* d, u32 addFlags) {
  u32* cnt = Counts(d);
  std::memset(cnt, 0, sizeof(u32) * DIRCNT_KINDS);
  pendingCount = 0;
  bool allZero = false;
  if (!d->data) {
    cnt[DIRCNT_FREE] = DIR_ENTRIES_PER_BLOCK;
    allZero = true;
  } else {
    u8* base = static_cast<u8*>(d->data);
    bool seenFree = false;
    bool seenLabel = false;
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
      u8* e = base + i * FAT_DIR_ENTRY_BYTES;
      const u8 attr = e[11];
      if (e[0] == 0) {
        ++cnt[DIRCNT_FREE];
        // A zero in the first entry ends the directory there, so the block is kept as counts
        // without data. Later entries in it get no start node, are not remapped and are not
        // queued.
        if (i == 0) allZero = true;
        seenFree = true;
        afterLongName = 0;
        continue;
      }
      if (e[0] == FAT_DELETED_MARK) {
        ++cnt[DIRCNT_DELETED];
        afterLongName = 0;
        if (seenFree)
          DbgPrintf("FATDir Warning - Deleted entry found after free entry (Block %d Entry %d)\n",
                    d->blockNumber, i);
        continue;
      }
      if (attr == FAT_ATTR_LONG_NAME) {
        ++cnt[DIRCNT_LONG_NAMES];
        // The flag is a member and not a local because a long name can end with the last entry of
        // one block while its 8.3 entry opens the next.
        afterLongName = 1;
        if (seenFree)
          DbgPrintf("FATDir Warning - LFN entry found after free entry (Block %d Entry %d)\n",
                    d->blockNumber, i);
        continue;
      }
      if (attr & FAT_ATTR_LABEL) {
        ++cnt[DIRCNT_LABELS];
        afterLongName = 0;
        if (seenLabel)
          DbgPrintf("FATDir Warning - More than one volume entry found (Block %d Entry %d)\n",
                    d->blockNumber, i);
        if (seenFree)
          DbgPrintf("FATDir Warning - Deleted entry found after free entry (Block %d Entry %d)\n",
                    d->blockNumber, i);
        seenLabel = true;
        continue;
      }
      if (seenFree)
        DbgPrintf("FATDir Warning - Non-free entry found after free entry (Block %d Entry %d)\n",
                  d->blockNumber, i);
      u32 sc = EntryStartCluster(e);
      // Used when clusters have been renumbered: if 500 maps to 900, the entry is rewritten to 900
      // and the block is marked for writing. A map value of 0 means no move, and values from
      // 0x0FFFFFF7 up are FAT marks, not clusters.
      if (clusterMap && sc != 0 && !allZero) {
        u32 mapped = clusterMap->GetNextCluster(sc);
        if (mapped != 0 && mapped != sc && mapped < 0x0FFFFFF7) {
          PutU16(e + 26, static_cast<u16>(mapped));
          if (entryForm == DIR_FORM_32) PutU16(e + 20, static_cast<u16>(mapped >> 16));
          // The start is read back so that the subdirectory queue and the start list below hold
          // the new number. With the old one, ReadChain would look for the directory where it no
          // longer lies.
          sc = EntryStartCluster(e);
          d->flags |= BLK_CHANGED;
          changed = 1;
        }
      }
      const bool isDir = (attr & FAT_ATTR_DIRECTORY) != 0;
      if (isDir) {
        if (e[0] == '.') {
          ++cnt[DIRCNT_DOTS];
        } else {
          ++cnt[DIRCNT_SUBDIRS];
          // A subdirectory starting at 0 is counted but not queued, as it has no chain to follow.
          // AddReadBlock skips the same entries, which keeps its size nodes in step with the
          // queue.
          if (sc == 0) {
            DbgPrintf("Warning: Subdirectory has a starting cluster number of 0\n");
          } else if ((addFlags & ADD_COLLECT_SUBDIRS) && !allZero) {
            pendingSubdirs[pendingCount++] = sc;
          }
        }
        if (afterLongName) ++dirsWithLfn;
        if (entryForm == DIR_FORM_16 && GetU16(e + 20) != 0) ++dirsWithHandle;
      } else {
        ++cnt[DIRCNT_FILES];
        if (sc == 0) ++filesWithoutClusters;
        if (afterLongName) ++filesWithLfn;
        if (entryForm == DIR_FORM_16 && GetU16(e + 20) != 0) ++filesWithHandle;
      }
      afterLongName = 0;
      // Entries of a block stored without data have no place to point at.
      if (sc != 0 && !allZero) {
        if (!startList) startList = new (std::nothrow) START_CLUST_LIST;
        if (!startList || startList->AddToList(sc, d->blockNumber, i, isDir ? 0 : 1, isDir ? 1 : 0) != ZK_OK)
          DbgPrintf("CompressBlockData: Unable to add cluster %d to the starting clust list\n", sc);
      }
    }
  }
  // The data pointer is dropped here without being freed. AddEntry allocates zeroed memory again
  // if an entry is later placed in such a block.
  if (allZero) {
    d->flags |= BLK_ALL_ZERO;
    d->data = nullptr;
    d->size = 0;
  }
  for (u32 k = 0; k < DIRCNT_KINDS; ++k) totals[k] += cnt[k];
  totalEntries += DIR_ENTRIES_PER_BLOCK;
  return allZero;
}

// Shared start of ReadDirectory and Init. It makes a new start list and two bitmaps, one for
// clusters that hold directory data and one for the first clusters of chains already read, then
// finds the root and the entry form. A FAT32 root at cluster 0 is refused with ZK_INVALID_CLUSTER.
ZKSTATUS FAT_DIR_BLOCKS::Prepare(const char* who) {
  if (fileSystem && fileSystem->volumeInfo) volume = fileSystem->volumeInfo;
  if (!volume) return ZK_BAD_POINTER;
  delete startList;
  startList = new (std::nothrow) START_CLUST_LIST;
  delete dirClusters;
  dirClusters = new (std::nothrow) USAGE_BITMAP;
  delete chainsRead;
  chainsRead = new (std::nothrow) USAGE_BITMAP;
  if (!startList || !dirClusters || !chainsRead) return ZK_NO_MEMORY;
  // Clusters are numbered from 2, so the bitmaps need two bits more than there are clusters for
  // the highest number to fit.
  if (dirClusters->Create(volume->clusterCount + 2, false) != ZK_OK ||
      chainsRead->Create(volume->clusterCount + 2, false) != ZK_OK)
    return ZK_NO_MEMORY;
  sectorsPerCluster = volume->sectorsPerCluster;
  // A guess at the number of directory blocks, a quarter of a percent of the volume's sectors,
  // used only to scale the progress. With 8 sectors per cluster and 100,000 clusters it gives
  // 2000. The product is taken in 64 bits so that a large volume does not overflow it.
  progressEstimate = static_cast<u32>(static_cast<u64>(sectorsPerCluster) * (volume->clusterCount + 2) / 400);
  if (volume->fatType == 3) {
    // No directory entry names the root, so the remapping in CompressBlockData cannot reach it.
    // Its cluster has to go through the map here, before the first sector is worked out from it.
    if (clusterMap && volume->rootCluster) {
      u32 mapped = clusterMap->GetNextCluster(volume->rootCluster);
      if (mapped != 0 && mapped < 0x0FFFFFF7) volume->rootCluster = mapped;
    }
    if (volume->rootCluster == 0) {
      DbgPrintf("%s - The root directory cluster is zero\n", who);
      return ZK_INVALID_CLUSTER;
    }
    entryForm = DIR_FORM_32;
    rootFirstBlock = volume->ClusterToSector(volume->rootCluster);
  } else {
    entryForm = DIR_FORM_16;
    rootFirstBlock = volume->FirstRootSect();
  }
  return ZK_OK;
}

DIR_SIZE_NODE::DIR_SIZE_NODE() : name(nullptr), isDir(0), next(nullptr), child(nullptr), entryCount(0) {
  std::memset(sectors, 0, sizeof sectors);
}

DIR_SIZE_NODE::~DIR_SIZE_NODE() {
  delete[] name;
  // The first child is deleted by recursion and takes its own siblings along, so the stack grows
  // with the nesting of directories and not with their number of entries.
  delete child;
  // Siblings one after another, not by recursion: a directory may hold thousands.
  DIR_SIZE_NODE* n = next;
  while (n) {
    DIR_SIZE_NODE* after = n->next;
    // Cut the link before deleting: otherwise the sibling's own destructor would walk and free the
    // rest of the list, and this loop would go on with freed nodes.
    n->next = nullptr;
    delete n;
    n = after;
  }
}

namespace {

// The node's name: the long name when a whole matching set stood before the entry,
// else the 8.3 name (with the NT lower-case bits) from the OEM code page.
DIR_SIZE_NODE* NewSizeNode(const u8* e, LFN_ASSEMBLER* lfn) {
  DIR_SIZE_NODE* n = new (std::nothrow) DIR_SIZE_NODE;
  if (!n) return nullptr;
  u16 wide[LFN_NAME_BUFFER];
  const u32 pieces = lfn ? lfn->PieceCount() : 0;
  bool haveLong = lfn && lfn->TakeName(e, wide);
  if (!haveLong) {
    char dotted[SHORT_NAME_DOTTED + 1];
    MakeDisplayName(e, dotted);
    CpConvertString(CP_KIND_UTF16, wide, CP_KIND_DOS, dotted, sizeof wide);
  }
  // The number of directory slots the name takes: one for the 8.3 entry plus its long-name pieces,
  // so a name in 3 pieces counts 4. ReadDirectory sums these to get the slots the root's listed
  // entries take.
  n->entryCount = 1 + (haveLong ? pieces : 0);
  const u32 len = WideStrLen(wide);
  n->name = new (std::nothrow) u16[len + 1];
  if (!n->name) {
    delete n;
    return nullptr;
  }
  std::memcpy(n->name, wide, (len + 1) * sizeof(u16));
  n->isDir = (e[11] & FAT_ATTR_DIRECTORY) ? 1 : 0;
  return n;
}

// Appends in disk order without walking the list. A null *last means the parent has no child yet,
// so the caller must pass the real tail when the parent already has some.
void LinkChild(DIR_SIZE_NODE* parent, DIR_SIZE_NODE** last, DIR_SIZE_NODE* child) {
  if (*last)
    (*last)->next = child;
  else
    parent->child = child;
  *last = child;
}

}  // namespace

// Stores one block and then, if recursive, reads the subdirectories it names, depth first. With a
// size node it also builds a node for each subdirectory read and adds up file sizes. The lfn
// assembler must be the same one for all blocks of a directory, as a long name may cross from one
// block into the next.
ZKSTATUS FAT_DIR_BLOCKS::AddReadBlock(u32 block, const u8* data, bool recursive, Progress* progress,
                                      u32 depth, DIR_SIZE_NODE* node, LFN_ASSEMBLER* lfn, bool rootLevel) {
  u8 copy[kBlockBytes];
  std::memcpy(copy, data, kBlockBytes);
  ZKSTATUS rc = AddBlock(block, copy, entryForm, DIR_ENTRIES_PER_BLOCK,
                         ADD_LOADED | ADD_COLLECT_SUBDIRS, nullptr);
  if (rc != ZK_OK) return rc;
  // The queue is copied to the stack because the recursion below comes back through this method
  // and overwrites the members.
  u32 subs[DIR_ENTRIES_PER_BLOCK];
  u32 n = pendingCount;
  std::memcpy(subs, pendingSubdirs, n * sizeof(u32));
  pendingCount = 0;
  // Reported at every hundredth block. A status other than ZK_OK from the progress, such as a
  // cancel, ends the whole read.
  if (progress && GetBlockCount() % 100 == 0) {
    rc = progress->SetPosition(GetBlockCount(), progressEstimate ? progressEstimate : 1);
    if (rc != ZK_OK) return rc;
  }
  // Size nodes of this block's subdirectories, in the order of subs.
  DIR_SIZE_NODE* subNodes[DIR_ENTRIES_PER_BLOCK] = {};
  if (node) {
    // A directory spans several blocks and each call adds to the same node, so the new children
    // must go after those of earlier blocks.
    DIR_SIZE_NODE* last = node->child;
    while (last && last->next) last = last->next;
    u32 k = 0;
    const bool stored = copy[0] != 0;   // a block whose first entry is free holds nothing
    for (u32 i = 0; stored && i < DIR_ENTRIES_PER_BLOCK; ++i) {
      const u8* e = copy + i * FAT_DIR_ENTRY_BYTES;
      if (e[0] == 0 || e[0] == FAT_DELETED_MARK) {
        lfn->Reset();
        continue;
      }
      if (e[11] == FAT_ATTR_LONG_NAME) {
        lfn->FeedLongEntry(e);
        continue;
      }
      if (e[11] & FAT_ATTR_LABEL) {
        lfn->Reset();
        continue;
      }
      const u32 sc = EntryStartCluster(e);
      if (e[11] & FAT_ATTR_DIRECTORY) {
        // These are the entries CompressBlockData does not queue either. Filtering alike matters:
        // the k-th node made here is handed to the chain of the k-th queued cluster below.
        if (e[0] == '.' || sc == 0 || !recursive) {
          lfn->Reset();
          continue;
        }
        DIR_SIZE_NODE* child = NewSizeNode(e, lfn);
        if (!child) return ZK_NO_MEMORY;
        LinkChild(node, &last, child);
        if (k < n) subNodes[k++] = child;
      } else {
        // Rounds the byte size up to whole sectors: 513 bytes give 2 and an empty file 0. The
        // 64-bit sum keeps a size just under 4 GB from wrapping to a tiny one.
        const u32 sectors = static_cast<u32>((static_cast<u64>(GetU32(e + 28)) + 511) / 512);
        // Files in the root get a node of their own, so they can be listed singly. Deeper files
        // are only added to the node of the directory they lie in.
        if (rootLevel) {
          DIR_SIZE_NODE* file = NewSizeNode(e, lfn);
          if (!file) return ZK_NO_MEMORY;
          AddRoundedSizes(sectors, file->sectors);
          LinkChild(node, &last, file);
          AddSizeVectors(node->sectors, file->sectors, 8);
        } else {
          lfn->Reset();
          AddRoundedSizes(sectors, node->sectors);
        }
      }
    }
  }
  if (!recursive) return ZK_OK;
  for (u32 i = 0; i < n; ++i) {
    // ReadChain clears the flag for the directory it enters. It is put back because this
    // directory's own long name may still be open at the end of the block.
    u8 saved = afterLongName;
    rc = ReadChain(subs[i], true, progress, depth + 1, node ? subNodes[i] : nullptr);
    afterLongName = saved;
    if (rc != ZK_OK) return rc;
    // A child's sizes are complete only after its whole subtree was read, so they are added to the
    // parent here and not where the node was made.
    if (node && subNodes[i]) AddSizeVectors(node->sectors, subNodes[i]->sectors, 8);
  }
  return ZK_OK;
}

// Reads one directory chain cluster by cluster and hands its blocks to AddReadBlock, which calls
// back here for subdirectories. Damage in the chain is logged and ends only this directory, with
// what was read so far kept and ZK_OK returned. Failed reads, lack of memory and a cancel are
// returned and stop the whole tree.
ZKSTATUS FAT_DIR_BLOCKS::ReadChain(u32 s, bool recursive, Progress* progress, u32 depth,
                                   DIR_SIZE_NODE* node) {
  if (!dirClusters || !chainsRead) return ZK_BAD_POINTER;
  const u32 limit = volume->clusterCount + 2;
  if (s >= limit) {
    DbgPrintf("ReadSubDirectory - Starting directory cluster %d is too big (Total Clusters = %d)\n", s,
              volume->clusterCount);
  } else if (s >= 2) {
    // A directory already read (a subdirectory pointing at an ancestor, or two
    // entries naming one directory) is not read again.
    if (chainsRead->IsSet(s)) {
      DbgPrintf("ReadSubDirectory - Directory at cluster %d has already been read\n", s);
      return ZK_OK;
    }
    chainsRead->SetBit(s);
  }
  if (depth > kMaxTreeDepth) {
    DbgPrintf("ReadSubDirectory - Directory at cluster %d is nested too deeply\n", s);
    return ZK_OK;
  }
  const u32 spc = sectorsPerCluster ? sectorsPerCluster : 1;
  u8* buffer = nullptr;
  if (zkGetMemory(spc * kBlockBytes, &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  afterLongName = 0;
  LFN_ASSEMBLER lfn;
  u32 chainClusters = 0;
  bool seenFree = false;
  u32 c = s;
  u32 link = 0;
  ZKSTATUS rc = ZK_OK;
  bool ended = false;
  // While sizes are gathered, a record of its own follows this chain's clusters.
  Progress* local = nullptr;
  u32 chainLength = 0;
  // The chain is walked once in the FAT beforehand just to learn its length for the progress. The
  // guard and the cluster count end the walk if the chain loops.
  if (node) {
    fatfs::FAT_CHAIN_GUARD counted;
    for (u32 n = s; n >= 2 && n < limit && chainLength < volume->clusterCount && counted.Visit(n);
         n = volume->GetNextCluster(n))
      ++chainLength;
    local = new (std::nothrow) Progress();
    // Set as a status and not returned at once, so that the sector buffer is still freed at the
    // end.
    if (!local) rc = ZK_NO_MEMORY;
  }
  while (rc == ZK_OK && c >= 2 && c < limit) {
    // No sound chain has more links than the volume has clusters, so reaching that number means
    // the chain loops.
    if (link >= volume->clusterCount) {
      DbgPrintf("ReadSubDirectory - Directory cluster chain starting at cluster %d is longer than the volume\n", s);
      ended = true;
      break;
    }
    dirClusters->SetBit(c);
    const u32 first = volume->ClusterToSector(c);
    rc = ReadSectors(first, buffer, spc);
    if (rc != ZK_OK) break;
    // The first cluster of a subdirectory must open with the entries "." and "..", the second of
    // which begins at byte 32. The root has neither, and so is exempt, as is a root chain held in
    // newDynamicRootCluster. Later clusters of a chain are not tested, as they begin with ordinary
    // entries.
    if (link == 0 && c != volume->rootCluster && c != volume->newDynamicRootCluster) {
      if (buffer[0] != '.' || buffer[32] != '.' || buffer[33] != '.') {
        DbgPrintf("ReadSubDirectory - Cluster %d appears to contain garbage\n", c);
        ended = true;
        break;
      }
    }
    bool stop = false;
    // After the first free entry nothing but free entries may follow, and seenFree carries this
    // rule over from one cluster to the next. The whole cluster is tested before its blocks are
    // added, so one that breaks the rule is left out entirely.
    for (u32 i = 0; i < spc * DIR_ENTRIES_PER_BLOCK; ++i) {
      u8 b = buffer[i * FAT_DIR_ENTRY_BYTES];
      if (b == 0) {
        seenFree = true;
      } else if (seenFree) {
        DbgPrintf("ReadSubDirectory - Cluster %d (Entry %d) non-zero entry found after last entry\n", c, i);
        stop = true;
        break;
      }
    }
    if (stop) {
      ended = true;
      break;
    }
    for (u32 i = 0; i < spc && rc == ZK_OK; ++i) {
      rc = AddReadBlock(first + i, buffer + i * kBlockBytes, recursive, progress, depth, node, &lfn,
                        s == volume->rootCluster);
      if (rc == ZK_EXISTS) {
        // A chain running into blocks already read (a cross-linked directory).
        DbgPrintf("ReadSubDirectory - Cluster %d is already part of another directory\n", c);
        rc = ZK_OK;
        stop = true;
        break;
      }
    }
    if (rc != ZK_OK) break;
    if (stop) {
      ended = true;
      break;
    }
    ++chainClusters;
    if (local) {
      rc = local->SetPosition(chainClusters, chainLength);
      if (rc != ZK_OK) break;
    }
    u32 next = volume->GetNextCluster(c);
    ++link;
    // The chain leads into a cluster marked free. It was cut short, so the directory ends with the
    // clusters already read.
    if (next == 0) {
      DbgPrintf("ReadSubDirectory - Directory cluster chain starting at cluster %d has a zero at link %d\n", s,
                link);
      ended = true;
      break;
    }
    c = next;
  }
  // The loop also ends normally when the next number is an end mark, which lies outside the
  // cluster range. Marks from 0xFFFFFFF8 up are the regular end and stay silent, and other values
  // are logged as a bad link.
  if (rc == ZK_OK && !ended) {
    if (s == 0)
      DbgPrintf("ReadSubDirectory - Directory cluster chain starting at cluster %d has a zero at link %d\n", s, 0);
    else if (c < 0xFFFFFFF8)
      DbgPrintf("ReadSubDirectory - Directory cluster chain starting at cluster %d has a bad value (%d) at link %d\n",
                s, c, link);
  }
  // The directory's own clusters count towards its size as well: 3 clusters of 8 sectors add 24.
  if (node && rc == ZK_OK) AddRoundedSizes(chainClusters * spc, node->sectors);
  delete local;
  (void)zkFreeMemory(&buffer);  // a free: it only logs a bad pointer
  return rc;
}

ZKSTATUS FAT_DIR_BLOCKS::ReadSubDirectory(u32 s, bool recursive, Progress* progress, DIR_SIZE_NODE* sizeNode) {
  if (!volume) return ZK_BAD_POINTER;
  return ReadChain(s, recursive, progress, 0, sizeNode);
}

// Reads the whole tree from the root. It does nothing once the tree counts as loaded, which is
// also so after Init. With a map, start clusters are translated while reading, which suits a
// volume whose clusters have moved but whose entries still hold the old numbers.
ZKSTATUS FAT_DIR_BLOCKS::ReadDirectory(FAT_BLOCKS* map, DIR_SIZE_NODE* sizeRoot) {
  if (loaded) return ZK_OK;
  DbgPrintf("ReadDirectory - Begin\n");
  clusterMap = map;
  ZKSTATUS rc = Prepare("ReadDirectory");
  Progress* progress = nullptr;
  if (rc == ZK_OK) {
    progress = new (std::nothrow) Progress();
    if (!progress) rc = ZK_NO_MEMORY;
  }
  if (rc == ZK_OK) {
    if (volume->fatType == 3) {
      rc = ReadChain(volume->rootCluster, true, progress, 0, sizeRoot);
    } else {
      const u32 sectors = volume->RootDirSectors();
      u8* root = nullptr;
      if (sectors && (zkGetMemory(sectors * kBlockBytes, &root) != ZK_OK || !root)) rc = ZK_NO_MEMORY;
      if (rc == ZK_OK && sectors) rc = ReadSectors(rootFirstBlock, root, sectors);
      if (rc == ZK_OK && sectors) {
        u32 keep = sectors;
        bool seenFree = false;
        for (u32 i = 0; i < sectors * DIR_ENTRIES_PER_BLOCK; ++i) {
          u8 b = root[i * FAT_DIR_ENTRY_BYTES];
          if (b == 0) {
            seenFree = true;
          } else if (seenFree) {
            DbgPrintf("ReadDirectory - (Root Entry %d) non-zero entry found after last entry\n", i);
            // Keeps the blocks that hold entries before the stray one. With 16 entries per block,
            // a stray entry 20 gives 35 / 16 = 2 blocks, and a stray entry 32 also gives 2, so the
            // block it opens is dropped.
            keep = (i + DIR_ENTRIES_PER_BLOCK - 1) / DIR_ENTRIES_PER_BLOCK;
            break;
          }
        }
        afterLongName = 0;
        LFN_ASSEMBLER lfn;
        for (u32 i = 0; i < keep && rc == ZK_OK; ++i) {
          rc = AddReadBlock(rootFirstBlock + i, root + i * kBlockBytes, true, progress, 0, sizeRoot, &lfn, true);
        }
      }
      (void)zkFreeMemory(&root);
    }
  }
  if (rc == ZK_OK && sizeRoot) {
    sizeRoot->isDir = 1;
    sizeRoot->entryCount = 0;
    for (DIR_SIZE_NODE* c = sizeRoot->child; c; c = c->next) sizeRoot->entryCount += c->entryCount;
  }
  if (rc == ZK_OK) {
    loaded = 1;
    DbgPrintf("ReadDirectory - Successful (Directory has %d blocks with %d entries)\n", GetBlockCount(),
              totalEntries);
  }
  if (progress) {
    if (rc == ZK_OK) (void)progress->Done();  // the tree is read: a late cancel finds nothing to stop
    delete progress;
  }
  // The map is lent for this read only. If it stayed set, blocks added later, whose entries
  // already hold new numbers, would be translated a second time.
  clusterMap = nullptr;
  return rc;
}

// Makes the tree usable without reading a directory: it counts as loaded but is empty, and
// ReadSubDirectoryOnDemand then fills in the parts asked for.
ZKSTATUS FAT_DIR_BLOCKS::Init(FAT_BLOCKS* map) {
  if (loaded) return ZK_OK;
  DbgPrintf("Init - Begin\n");
  clusterMap = map;
  ZKSTATUS rc = Prepare("Init");
  if (rc == ZK_OK) {
    loaded = 1;
    onDemand = 1;
    DbgPrintf("Init - Successful (Directory has %d blocks with %d entries)\n", GetBlockCount(), totalEntries);
  }
  clusterMap = nullptr;
  return rc;
}

ZKSTATUS FAT_DIR_BLOCKS::ReadSubDirectoryOnDemand(u32 s, Progress* progress) {
  if (!loaded) {
    ZKSTATUS rc = Init(nullptr);
    if (rc != ZK_OK) return rc;
  }
  // Asking twice for the same directory is cheap, as ReadChain finds its first cluster already
  // marked and returns at once.
  return ReadSubDirectory(s, true, progress, nullptr);
}

// Writes the changed blocks, or the whole tree with allBlocks, joining neighbours into runs.
// Without allBlocks nothing is written while the tree's changed flag is clear, so an edit must set
// both that flag and the block's own, as MarkBlockChanged does.
ZKSTATUS FAT_DIR_BLOCKS::WriteDirectory(bool allBlocks, bool showProgress) {
  Progress* progress = nullptr;
  if (showProgress) {
    progress = new (std::nothrow) Progress();
    if (!progress) return ZK_NO_MEMORY;
  }
  u32 written = 0;
  ZKSTATUS rc = ZK_OK;
  if (allBlocks || changed) {
    // Runs of adjacent blocks go out in one write: fewer, larger writes keep the
    // time in which a cut finds the directories half written short.
    constexpr u32 kRun = 64;
    std::vector<u8> run;
    try {
      run.resize(static_cast<size_t>(kRun) * kBlockBytes);
    } catch (...) {
      return ZK_NO_MEMORY;
    }
    u32 runFirst = 0, runCount = 0;
    auto flush = [&]() -> ZKSTATUS {
      if (runCount == 0) return ZK_OK;
      ZKSTATUS r = WriteSectors(runFirst, run.data(), runCount);
      if (r != ZK_OK) return r;
      BLOCK_DESCRIPTOR* d = nullptr;
      // The marks are cleared only after the write has succeeded, so the blocks of a failed run
      // are still due at the next call.
      for (u32 i = 0; i < runCount; ++i)
        if (FindBlock(runFirst + i, &d) == ZK_OK && d) d->flags &= static_cast<u16>(~BLK_CHANGED);
      runCount = 0;
      return ZK_OK;
    };
    const u32 blocks = GetBlockCount();
    const u32 step = blocks / 100 > 1 ? blocks / 100 : 1;
    for (u32 b = FirstBlockNumber(); b != BLOCK_NONE; b = NextBlockNumber(b)) {
      // Sector 0 holds the boot sector and can be no directory block, so a block with that number
      // is not written.
      if (b == 0) continue;
      BLOCK_DESCRIPTOR* d = nullptr;
      if (FindBlock(b, &d) != ZK_OK || !d) continue;
      if (!allBlocks && !(d->flags & BLK_CHANGED)) continue;
      // A run ends when it is full or the next number leaves a gap: blocks 100, 101, 102 and 110
      // go out as a write of three and a write of one.
      if (runCount == kRun || (runCount && b != runFirst + runCount)) {
        rc = flush();
        if (rc != ZK_OK) break;
      }
      if (runCount == 0) runFirst = b;
      rc = GetBlockData(b, run.data() + static_cast<size_t>(runCount) * kBlockBytes, kBlockBytes);
      if (rc != ZK_OK) break;
      ++runCount;
      ++written;
      // A cancel is not taken here: a directory half written would be worse.
      if (progress && allBlocks && written % step == 0) (void)progress->SetPosition(written, blocks);
    }
    if (rc == ZK_OK) rc = flush();
    if (rc == ZK_OK) {
      // Moves and renumbering may have shifted the root's first block, so the volume record takes
      // its root cluster from the place just written. A root below the data area is a fixed one
      // and has no cluster.
      if (volume && entryForm == DIR_FORM_32 && rootFirstBlock >= volume->FirstDataSect())
        volume->rootCluster = volume->SectorToCluster(rootFirstBlock);
      changed = 0;
    }
  }
  if (progress) {
    (void)progress->Done();  // no cancel while writing, as above
    delete progress;
  }
  DbgPrintf("WriteDirectory - %d dirty blocks (out of %d) written to disk\n", written, GetBlockCount());
  return rc;
}

// Builds a bare entry in new memory, which the caller must release with delete[]. The name is the
// raw 11-character form without a dot, such as "README  TXT". With fsKind 15 a start of 0x12345 is
// split into 0x2345 at byte 26 and 1 at byte 20, while with fsKind 1 just the low half is stored.
ZKSTATUS FAT_DIR_BLOCKS::CreateDirEntry(u8** entry, const char* name11, u8 attribute, u32 startCluster,
                                        u32 size, u32 fsKind) {
  if (!entry) return ZK_BAD_PARAMETER;
  *entry = nullptr;
  if (!name11 || std::strlen(name11) != 11) {
    DbgPrintf("FAT_DIR_BLOCKS::CreateDirEntry - Invalid filename specified (%s).\n", name11 ? name11 : "");
    return ZK_BAD_PARAMETER;
  }
  if (fsKind != 1 && fsKind != 15) {
    DbgPrintf("FAT_DIR_BLOCKS::CreateDirEntry - Invalid FSType (%lu).\n", static_cast<unsigned long>(fsKind));
    return ZK_BAD_PARAMETER;
  }
  u8* e = new (std::nothrow) u8[FAT_DIR_ENTRY_BYTES];
  if (!e) return ZK_NO_MEMORY;
  std::memset(e, 0, FAT_DIR_ENTRY_BYTES);
  std::memcpy(e, name11, 11);
  e[11] = attribute;
  PutU16(e + 26, static_cast<u16>(startCluster));
  PutU32(e + 28, size);
  if (fsKind == 15) PutU16(e + 20, static_cast<u16>(startCluster >> 16));
  *entry = e;
  return ZK_OK;
}

// Places a copy of the entry in one stored block and returns false if the block is absent or has
// no slot. Free slots are taken before deleted ones. The slot's old kind is counted down and the
// new kind up, so the block's counts still add up to its number of entries.
bool FAT_DIR_BLOCKS::AddEntry(u32 block, const u8* entry) {
  if (!entry || block == 0) return false;
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) != ZK_OK || !d) return false;
  u32* cnt = Counts(d);
  if (cnt[DIRCNT_FREE] == 0 && cnt[DIRCNT_DELETED] == 0) return false;
  // A block kept without data gets real memory before an entry can go in. It is zeroed so that the
  // other slots read as free, and the flags record that the block now owns its data.
  if (d->flags & BLK_ALL_ZERO || !d->data) {
    u8* mem = nullptr;
    if (zkGetMemory(kBlockBytes, &mem) != ZK_OK || !mem) return false;
    std::memset(mem, 0, kBlockBytes);
    d->data = mem;
    d->size = kBlockBytes;
    d->flags = static_cast<u16>((d->flags & ~BLK_ALL_ZERO) | BLK_OWNED_DATA);
  }
  u8* base = static_cast<u8*>(d->data);
  u32 slot = DIR_ENTRIES_PER_BLOCK;
  const bool useFree = cnt[DIRCNT_FREE] > 0;
  for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
    u8 b = base[i * FAT_DIR_ENTRY_BYTES];
    if (useFree ? b == 0 : b == FAT_DELETED_MARK) {
      slot = i;
      break;
    }
  }
  if (slot == DIR_ENTRIES_PER_BLOCK) return false;
  if (useFree) {
    --cnt[DIRCNT_FREE];
    --totals[DIRCNT_FREE];
  } else {
    --cnt[DIRCNT_DELETED];
    --totals[DIRCNT_DELETED];
  }
  u8* e = base + slot * FAT_DIR_ENTRY_BYTES;
  std::memcpy(e, entry, FAT_DIR_ENTRY_BYTES);
  const u8 attr = e[11];
  u32 kind;
  if (e[0] == 0) {
    DbgPrintf("AddEntry: Attempting to add a zero file entry\n");
    // An entry that begins with zero belongs to no kind. The out-of-range value makes the counting
    // below skip it.
    kind = DIRCNT_KINDS;
  } else if (e[0] == FAT_DELETED_MARK) {
    kind = DIRCNT_DELETED;   // keeps the counts true to the data
  } else if (attr != FAT_ATTR_LONG_NAME && (attr & FAT_ATTR_DIRECTORY) && e[0] != '.') {
    kind = DIRCNT_SUBDIRS;
  } else if (attr == FAT_ATTR_LONG_NAME) {
    kind = DIRCNT_LONG_NAMES;
  } else if (attr & FAT_ATTR_LABEL) {
    kind = DIRCNT_LABELS;
  } else if ((attr & FAT_ATTR_DIRECTORY) && e[0] == '.') {
    kind = DIRCNT_DOTS;
  } else {
    kind = DIRCNT_FILES;
  }
  if (kind < DIRCNT_KINDS) {
    ++cnt[kind];
    ++totals[kind];
  }
  // Keep the start-cluster list in step so a later cluster move finds this entry;
  // a full list goes on without the node, as the readers do.
  if ((kind == DIRCNT_FILES || kind == DIRCNT_SUBDIRS || kind == DIRCNT_DOTS) && startList) {
    u32 sc = EntryStartCluster(e);
    if (sc != 0) (void)startList->AddToList(sc, block, slot, kind == DIRCNT_FILES, kind != DIRCNT_FILES);
  }
  changed = 1;
  return true;
}

// Calls fn for each block of a directory in order (fixed root or chain) until fn
// returns true; the walk is bounded by the cluster count.
template <typename Fn>
static void WalkDirBlocks(FAT_VOLUME_INFO* vol, u16 form, u32 rootFirst, u16 spc, u32 firstBlock, Fn fn) {
  if (!vol) return;
  if (form == DIR_FORM_16 && firstBlock == rootFirst) {
    // From the entry count: after a root conversion the volume may still say FAT32.
    const u32 n = (static_cast<u32>(vol->rootEntries) * FAT_DIR_ENTRY_BYTES + 511) / 512;
    for (u32 i = 0; i < n; ++i)
      if (fn(rootFirst + i)) return;
    return;
  }
  // From here on firstBlock must lie in the directory's first cluster, as the walk follows the FAT
  // from there. Besides the range test, the guard and the step count end the walk if the chain
  // loops.
  u32 c = vol->SectorToCluster(firstBlock);
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 steps = 0; c >= 2 && c <= vol->MaxCluster() && steps < vol->clusterCount && passed.Visit(c);
       ++steps) {
    const u32 first = vol->ClusterToSector(c);
    for (u32 i = 0; i < spc; ++i)
      if (fn(first + i)) return;
    c = vol->GetNextCluster(c);
  }
}

// Tries the directory's blocks in order and stops at the first that takes the entry. The chain is
// not lengthened here, so ZK_ROOT_FULL comes back for any directory without a slot, not just for
// the root.
ZKSTATUS FAT_DIR_BLOCKS::AddDirectoryEntry(u32 firstBlock, const u8* entry) {
  if (!entry) return ZK_BAD_PARAMETER;
  bool placed = false;
  WalkDirBlocks(volume, entryForm, rootFirstBlock, sectorsPerCluster, firstBlock, [&](u32 b) {
    placed = AddEntry(b, entry);
    return placed;
  });
  return placed ? ZK_OK : ZK_ROOT_FULL;
}

ZKSTATUS FAT_DIR_BLOCKS::AddRootEntry(const u8* entry) { return AddDirectoryEntry(rootFirstBlock, entry); }

// Adds the blocks of a cluster that now belongs to a directory. The buffer must hold a full
// cluster. If a block is refused, those before it stay in the tree and the cluster stays marked.
ZKSTATUS FAT_DIR_BLOCKS::AddDirCluster(u32 cluster, const u8* buffer) {
  if (!dirClusters) return ZK_BAD_POINTER;
  if (!buffer || !volume || cluster < 2 || cluster > volume->MaxCluster()) return ZK_BAD_PARAMETER;
  dirClusters->SetBit(cluster);
  const u32 first = volume->ClusterToSector(cluster);
  for (u32 i = 0; i < sectorsPerCluster; ++i) {
    u8 copy[kBlockBytes];
    std::memcpy(copy, buffer + i * kBlockBytes, kBlockBytes);
    ZKSTATUS rc = AddBlock(first + i, copy, entryForm, DIR_ENTRIES_PER_BLOCK, 0, nullptr);
    if (rc != ZK_OK) return rc;
  }
  changed = 1;
  return ZK_OK;
}

ZKSTATUS FAT_DIR_BLOCKS::AddDirBlock(u32 block, const u8* data, u32 cluster) {
  if (!dirClusters) return ZK_BAD_POINTER;
  if (!data || !volume) return ZK_BAD_PARAMETER;
  // With no cluster given, it is worked out from the block number. A block below the data area
  // belongs to a fixed root, so 0 results and no cluster is marked.
  u32 c = cluster ? cluster : (block >= volume->FirstDataSect() ? volume->SectorToCluster(block) : 0);
  if (c >= 2 && c <= volume->MaxCluster()) dirClusters->SetBit(c);
  u8 copy[kBlockBytes];
  std::memcpy(copy, data, kBlockBytes);
  ZKSTATUS rc = AddBlock(block, copy, entryForm, DIR_ENTRIES_PER_BLOCK, 0, nullptr);
  if (rc == ZK_OK) changed = 1;
  return rc;
}

// With no data passed, CompressBlockData counts the block as wholly free and flags it as all zero,
// so an empty block costs no sector memory.
ZKSTATUS FAT_DIR_BLOCKS::AddEmptyBlock(u32 block) {
  ZKSTATUS rc = AddBlock(block, nullptr, entryForm, DIR_ENTRIES_PER_BLOCK, 0, nullptr);
  if (rc == ZK_OK) changed = 1;
  return rc;
}

ZKSTATUS FAT_DIR_BLOCKS::AddEmptyBlocks(u32 first, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    ZKSTATUS rc = AddEmptyBlock(first + i);
    if (rc != ZK_OK) return rc;
  }
  return ZK_OK;
}

// Counts the slots in use, deleted ones included. The walk ends at the first block with a free
// slot, as nothing follows the end of a directory: a full block of 16 and then one with 5 free
// give 16 + 11 = 27. A block that is not stored also ends it.
u32 FAT_DIR_BLOCKS::CountUsedEntries(u32 firstBlock) {
  u32 sum = 0;
  WalkDirBlocks(volume, entryForm, rootFirstBlock, sectorsPerCluster, firstBlock, [&](u32 b) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) != ZK_OK || !d) return true;
    const u32* cnt = Counts(d);
    sum += DIR_ENTRIES_PER_BLOCK - cnt[DIRCNT_FREE];
    return cnt[DIRCNT_FREE] > 0;
  });
  return sum;
}

// Takes the same walk and stops at the same place as CountUsedEntries, so the difference of the
// two is the number of entries not deleted.
u32 FAT_DIR_BLOCKS::CountDeletedEntries(u32 firstBlock) {
  u32 sum = 0;
  WalkDirBlocks(volume, entryForm, rootFirstBlock, sectorsPerCluster, firstBlock, [&](u32 b) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) != ZK_OK || !d) return true;
    const u32* cnt = Counts(d);
    sum += cnt[DIRCNT_DELETED];
    return cnt[DIRCNT_FREE] > 0;
  });
  return sum;
}

u32 FAT_DIR_BLOCKS::CountRootUsedEntries() { return CountUsedEntries(rootFirstBlock); }
u32 FAT_DIR_BLOCKS::CountRootDeletedEntries() { return CountDeletedEntries(rootFirstBlock); }

// Deleted entries keep a block from being empty, as only free slots are compared. A block that is
// not stored gives false, not true.
bool FAT_DIR_BLOCKS::IsBlockEmpty(u32 block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) != ZK_OK || !d) return false;
  return Counts(d)[DIRCNT_FREE] == DIR_ENTRIES_PER_BLOCK;
}

bool FAT_DIR_BLOCKS::IsDirCluster(u32 cluster) {
  return dirClusters && cluster < dirClusters->GetBitCount() && dirClusters->IsSet(cluster);
}

// The pointer leads into the stored block, so a change made through it changes the tree at once.
// The caller must then mark the block, or WriteDirectory will not pick it up. Blocks kept without
// data give null.
u8* FAT_DIR_BLOCKS::EntryAt(u32 block, u32 index) {
  if (index >= DIR_ENTRIES_PER_BLOCK) return nullptr;
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) != ZK_OK || !d || !d->data || (d->flags & BLK_ALL_ZERO)) return nullptr;
  return static_cast<u8*>(d->data) + index * FAT_DIR_ENTRY_BYTES;
}

void FAT_DIR_BLOCKS::MarkBlockChanged(u32 block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) == ZK_OK && d) d->flags |= BLK_CHANGED;
  changed = 1;
}

// Remembers the block of the entry handed out, so that the next step of the walk can mark it as
// changed. There is a single such memory for file walks, directory walks and searches by cluster,
// so these must not be interleaved when marking is used.
u8* FAT_DIR_BLOCKS::IterResult(ZKSTATUS rc, u32 block, u32 index) {
  if (rc != ZK_OK) return nullptr;
  u8* e = EntryAt(block, index);
  if (e) lastIteratedBlock = block;
  return e;
}

u8* FAT_DIR_BLOCKS::FirstFileEntry() {
  if (!startList && ResetStartClustList() != ZK_OK) return nullptr;
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->FirstFile(&b, &i);
  return IterResult(rc, b, i);
}

// A caller that has changed the entry it got last passes mark as true here, and the block of that
// entry is then set for writing. This also holds for the last entry of a walk: the mark is set
// before the search that finds no more.
u8* FAT_DIR_BLOCKS::NextFileEntry(bool mark) {
  if (!startList) return nullptr;
  if (mark && lastIteratedBlock != BLOCK_NONE) {
    MarkBlockChanged(lastIteratedBlock);
    lastIteratedBlock = BLOCK_NONE;
  }
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->NextFile(&b, &i);
  return IterResult(rc, b, i);
}

u8* FAT_DIR_BLOCKS::FirstDirEntry() {
  if (!startList && ResetStartClustList() != ZK_OK) return nullptr;
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->FirstDir(&b, &i);
  return IterResult(rc, b, i);
}

u8* FAT_DIR_BLOCKS::NextDirEntry(bool mark) {
  if (!startList) return nullptr;
  if (mark && lastIteratedBlock != BLOCK_NONE) {
    MarkBlockChanged(lastIteratedBlock);
    lastIteratedBlock = BLOCK_NONE;
  }
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->NextDir(&b, &i);
  return IterResult(rc, b, i);
}

// Several entries can name one cluster. A directory below the root that has three subdirectories
// is named by its parent's entry, its own "." and the ".." of each of the three, five in all.
u8* FAT_DIR_BLOCKS::FindFirstEntryByCluster(u32 cluster) {
  if (!startList && ResetStartClustList() != ZK_OK) return nullptr;
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->Find(cluster, &b, &i);
  return IterResult(rc, b, i);
}

u8* FAT_DIR_BLOCKS::FindNextEntryByCluster(u32 cluster, bool mark) {
  if (!startList) return nullptr;
  if (mark && lastIteratedBlock != BLOCK_NONE) {
    MarkBlockChanged(lastIteratedBlock);
    lastIteratedBlock = BLOCK_NONE;
  }
  u32 b = 0, i = 0;
  ZKSTATUS rc = startList->FindNext(cluster, &b, &i);
  return IterResult(rc, b, i);
}

ZKSTATUS FAT_DIR_BLOCKS::DeleteBlock(u32 block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = FindBlock(block, &d);
  if (rc != ZK_OK) return rc;
  const u32* cnt = Counts(d);
  // The counts are taken off the totals before the store deletes the block, as the descriptor
  // holding them may not be used afterwards.
  for (u32 k = 0; k < DIRCNT_KINDS; ++k) totals[k] -= cnt[k];
  totalEntries -= DIR_ENTRIES_PER_BLOCK;
  rc = BLOCK_STORE::DeleteBlock(block);
  if (rc != ZK_OK) return rc;
  if (startList) {
    startList->RemoveBlock(block);
    // The first block of a cluster may be the start of a directory, so entries naming that cluster
    // leave the list too. With data from sector 600 and 8 sectors per cluster, block 616 is such a
    // block, for cluster 4, and block 617 is not.
    if (volume && block >= volume->FirstDataSect() && sectorsPerCluster &&
        (block - volume->FirstDataSect()) % sectorsPerCluster == 0)
      startList->RemoveCluster(volume->SectorToCluster(block));
  }
  changed = 1;
  return ZK_OK;
}

// Renames a block in memory and moves its start nodes along; the disk is not touched. A target
// past the limit or already taken is only logged: the block keeps its old number and the status is
// still ZK_OK.
ZKSTATUS FAT_DIR_BLOCKS::ChangeBlockNumber(u32 oldNumber, u32 newNumber, bool keepClean) {
  if (oldNumber == newNumber) return ZK_OK;
  if (newNumber >= blockLimit) {
    DbgPrintf("ChangeBlockNumber : ulNewBlockNumber is out of range\n");
    return ZK_OK;
  }
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(newNumber, &d) == ZK_OK) {
    DbgPrintf("ChangeBlockNumber : ulNewBlockNumber is already occupied\n");
    return ZK_OK;
  }
  ZKSTATUS rc = BLOCK_STORE::ChangeBlockNumber(oldNumber, newNumber, keepClean);
  if (rc != ZK_OK) return rc;
  if (startList)
    startList->ChangeBlock(oldNumber, newNumber);
  else
    (void)ResetStartClustList();  // none made: rebuilt on demand
  changed = 1;
  return ZK_OK;
}

// Gives the blocks of cluster o the sector numbers of cluster n. With updateStart the entries
// naming o are rewritten as well, which is needed when o is the first cluster of the directory.
ZKSTATUS FAT_DIR_BLOCKS::MoveDirCluster(u32 o, u32 n, bool writeNow, bool updateStart, bool keepClean,
                                        u32* outList) {
  if (o == n) return ZK_OK;
  if (!dirClusters || !volume) return ZK_BAD_POINTER;
  if (n < dirClusters->GetBitCount()) dirClusters->SetBit(n);
  if (o < dirClusters->GetBitCount()) dirClusters->ClearBit(o);
  const u32 from = volume->ClusterToSector(o);
  const u32 to = volume->ClusterToSector(n);
  for (u32 i = 0; i < sectorsPerCluster; ++i) {
    ZKSTATUS rc = ChangeBlockNumber(from + i, to + i, keepClean);
    if (rc != ZK_OK) return rc;
  }
  // This comes after the renumbering because the moved cluster may hold an entry naming itself,
  // its ".". That entry is now found under its new block number.
  if (updateStart) return UpdateStartingCluster(o, n, false, writeNow, outList);
  return ZK_OK;
}

// Rewrites the entries that start at o to start at n, then gives the list nodes the new number. If
// outList is given it receives block and index pairs closed by a zero, so it needs room for two
// words per entry and one more.
ZKSTATUS FAT_DIR_BLOCKS::UpdateStartingCluster(u32 o, u32 n, bool strict, bool writeNow, u32* outList) {
  if (outList) outList[0] = 0;
  if (!startList && ResetStartClustList() != ZK_OK) return ZK_BAD_POINTER;
  if (!startList) return ZK_BAD_POINTER;
  u32 b = 0, idx = 0;
  if (startList->Find(o, &b, &idx) != ZK_OK) {
    // No entry names the root, and the ".." of its subdirectories holds 0. A root kept in a chain
    // is therefore recognised by its own cluster, and both records of its place follow the move.
    if (volume && rootFirstBlock >= volume->FirstDataSect() && o == volume->SectorToCluster(rootFirstBlock)) {
      rootFirstBlock = volume->ClusterToSector(n);
      volume->rootCluster = n;
      return ZK_OK;
    }
    // A cluster without an entry is normal for one in the middle of a chain, so it is an error
    // only if the caller asked for strict.
    return strict ? ZK_STATUS_4003 : ZK_OK;
  }
  // The nodes of o, in list order.
  u32 count = 1;
  {
    u32 b2 = 0, i2 = 0;
    while (startList->FindNext(o, &b2, &i2) == ZK_OK) ++count;
  }
  u32* pairs = new (std::nothrow) u32[count * 2];
  if (!pairs) return ZK_NO_MEMORY;
  u32 got = 0;
  if (startList->Find(o, &b, &idx) == ZK_OK) {
    do {
      pairs[got * 2] = b;
      pairs[got * 2 + 1] = idx;
      ++got;
    } while (got < count && startList->FindNext(o, &b, &idx) == ZK_OK);
  }
  u32 out = 0;
  ZKSTATUS rc = ZK_OK;
  for (u32 k = 0; k < got; ++k) {
    const u32 block = pairs[k * 2];
    const u32 index = pairs[k * 2 + 1];
    if (block == 0) {
      DbgPrintf("UpdateStartingCluster Error: Block Number = 0\n");
      break;
    }
    u8* e = EntryAt(block, index);
    if (!e) {
      DbgPrintf("UpdateStartingCluster Error: Block not found\n");
      break;
    }
    if (entryForm == DIR_FORM_16) {
      if (wideClustersIn16) {
        // While wide clusters are allowed, the high half goes where the 16-bit form keeps the
        // handle: for 0x12345, byte 20 gets 1 and byte 26 gets 0x2345. A smaller number clears the
        // field, so no stale half is left.
        PutU16(e + 20, static_cast<u16>(n > 0xFFFF ? n >> 16 : 0));
      } else {
        if (n > 0xFFFF) DbgPrintf("UpdateStartingCluster Error: Cluster %d too large for FAT16\n", n);
        if (GetU16(e + 26) != (o & 0xFFFF)) DbgPrintf("UpdateStartingCluster Error: Old starting cluster does not match\n");
      }
    } else {
      if (EntryStartCluster(e) != o) DbgPrintf("UpdateStartingCluster Error: Old starting cluster does not match\n");
      PutU16(e + 20, static_cast<u16>(n >> 16));
    }
    PutU16(e + 26, static_cast<u16>(n));
    if (outList) {
      outList[out++] = block;
      outList[out++] = index;
      outList[out] = 0;
    }
    // If the next pair lies in the same block, the write waits for it, so two entries in one
    // sector cost a single write. This works for pairs that stand next to each other in the list.
    const bool nextSame = k + 1 < got && pairs[(k + 1) * 2] == block;
    if (!writeNow || nextSame) {
      MarkBlockChanged(block);
    } else {
      BLOCK_DESCRIPTOR* d = nullptr;
      if (FindBlock(block, &d) == ZK_OK && d) {
        rc = WriteSectors(block, d->data, 1);
        if (rc != ZK_OK) break;
        d->flags &= static_cast<u16>(~BLK_CHANGED);
      }
    }
  }
  delete[] pairs;
  // The list is updated even after a failed write, since the entries changed in memory already
  // hold n. The write's status is the one reported.
  ZKSTATUS r = startList->ReplaceCluster(o, n);
  return rc != ZK_OK ? rc : r;
}

u32 FAT_DIR_BLOCKS::GetMaxClusterShares() {
  if (!startList && ResetStartClustList() != ZK_OK) return 100;
  return startList ? startList->GetLargestShare() + 1 : 100;
}

// Shifts the whole tree by delta sectors, as when the area before the data grows or shrinks. The
// start list holds block numbers that would all go stale, so it is thrown away and rebuilt at the
// end.
ZKSTATUS FAT_DIR_BLOCKS::OffsetBlockNumbers(s32 delta) {
  if (delta == 0) return ZK_OK;
  FreeStartClustList();
  // Renumber in the order in which no new number meets an old one.
  if (delta > 0) {
    // Going up, the highest block moves first: with blocks 10, 11 and 12 and a shift of 1, 12
    // becomes 13 before 11 takes its place.
    for (u32 b = LastBlockNumber(); b != BLOCK_NONE; b = PrevBlockNumber(b)) {
      ZKSTATUS rc = BLOCK_STORE::ChangeBlockNumber(b, b + static_cast<u32>(delta), false);
      if (rc != ZK_OK) return rc;
      if (b == 0) break;
    }
  } else {
    // Widened before the sign is turned, as the lowest 32-bit value has no positive counterpart in
    // 32 bits.
    const u32 down = static_cast<u32>(-static_cast<s64>(delta));
    for (u32 b = FirstBlockNumber(); b != BLOCK_NONE;) {
      if (b < down) return ZK_BAD_PARAMETER;
      // The following number must be fetched first, because b no longer names a block after the
      // change.
      u32 next = NextBlockNumber(b);
      ZKSTATUS rc = BLOCK_STORE::ChangeBlockNumber(b, b - down, false);
      if (rc != ZK_OK) return rc;
      b = next;
    }
  }
  rootFirstBlock = static_cast<u32>(static_cast<s64>(rootFirstBlock) + delta);
  changed = 1;
  return ResetStartClustList();
}

static void ClearHandles(FAT_DIR_BLOCKS* store, const char* who, bool* any) {
  for (u32 b = store->FirstBlockNumber(); b != BLOCK_NONE; b = store->NextBlockNumber(b)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (store->FindBlock(b, &d) != ZK_OK || !d) {
      DbgPrintf("%s Internal fatal error\n", who);
      return;
    }
    if (!d->data || (d->flags & BLK_ALL_ZERO)) continue;
    u8* base = static_cast<u8*>(d->data);
    bool blockChanged = false;
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
      u8* e = base + i * FAT_DIR_ENTRY_BYTES;
      // A long-name piece has characters of the name at these bytes, and clearing them would
      // damage it. Its attribute must match exactly to be passed over.
      if (e[11] == FAT_ATTR_LONG_NAME) continue;
      if (GetU16(e + 20) != 0) {
        PutU16(e + 20, 0);
        blockChanged = true;
      }
    }
    if (blockChanged) {
      d->flags |= BLK_CHANGED;
      *any = true;
    }
  }
}

void FAT_DIR_BLOCKS::SetDirectoryType(u16 form) {
  // The bytes that held a handle become the high half of the start cluster in the 32-bit form.
  // Left in place, a handle of 5 with a start of 0x0100 would be read as cluster 0x50100.
  if (form == DIR_FORM_32 && entryForm == DIR_FORM_16) {
    bool any = false;
    ClearHandles(this, "SetDirectoryType", &any);
    if (any) changed = 1;
  }
  if (form == DIR_FORM_16 || form == DIR_FORM_32) entryForm = form;
}

void FAT_DIR_BLOCKS::ClearOS2EAs() {
  // In the 32-bit form the same bytes are part of the start cluster, and clearing them would point
  // entries at wrong clusters.
  if (entryForm != DIR_FORM_16) return;
  bool any = false;
  ClearHandles(this, "ClearOS2EAs", &any);
  if (any) changed = 1;
}

ZKSTATUS FAT_DIR_BLOCKS::SetRootFirstBlock(u32 block) {
  BLOCK_DESCRIPTOR* d = nullptr;
  ZKSTATUS rc = FindBlock(block, &d);
  if (rc != ZK_OK) return rc;
  rootFirstBlock = block;
  return ZK_OK;
}

// Switches the tree to another volume record, which it does not own. Stored blocks keep their
// numbers, so the caller has to bring them in line with the new layout.
void FAT_DIR_BLOCKS::AdoptVolume(FAT_VOLUME_INFO* v) {
  volume = v;
  if (v) sectorsPerCluster = v->sectorsPerCluster;
}

// Rebuilds the list from the stored entries, under the same rules as CompressBlockData. A walk
// that is under way loses its place. An entry that cannot be added is logged and left out, and the
// status is still ZK_OK.
ZKSTATUS FAT_DIR_BLOCKS::ResetStartClustList() {
  delete startList;
  startList = new (std::nothrow) START_CLUST_LIST;
  if (!startList) return ZK_NO_MEMORY;
  for (u32 b = FirstBlockNumber(); b != BLOCK_NONE; b = NextBlockNumber(b)) {
    BLOCK_DESCRIPTOR* d = nullptr;
    if (FindBlock(b, &d) != ZK_OK || !d) {
      DbgPrintf("ResetStartClustList: Unable to find block %d\n", b);
      continue;
    }
    if (!d->data || (d->flags & BLK_ALL_ZERO)) continue;
    const u8* base = static_cast<const u8*>(d->data);
    for (u32 i = 0; i < DIR_ENTRIES_PER_BLOCK; ++i) {
      const u8* e = base + i * FAT_DIR_ENTRY_BYTES;
      if (e[0] == 0 || e[0] == FAT_DELETED_MARK || e[11] == FAT_ATTR_LONG_NAME || (e[11] & FAT_ATTR_LABEL))
        continue;
      u32 sc = EntryStartCluster(e);
      if (sc == 0) continue;
      const bool isDir = (e[11] & FAT_ATTR_DIRECTORY) != 0;
      if (startList->AddToList(sc, b, i, isDir ? 0 : 1, isDir ? 1 : 0) != ZK_OK)
        DbgPrintf("ResetStartClustList: Unable to add cluster %d to the starting clust list\n", sc);
    }
  }
  return ZK_OK;
}

// Dropping the list is harmless to later lookups: the First and Find methods rebuild it when it is
// missing, while the Next methods return null.
void FAT_DIR_BLOCKS::FreeStartClustList() {
  delete startList;
  startList = nullptr;
}

ZKSTATUS FAT_DIR_BLOCKS::CheckBlock(u32 block, FAT_DIR_BLOCK_CHECK* out) {
  DbgPrintf("Checking Block #%d\n", block);
  // Cleared before the search, so a caller that gets ZK_BLOCK_NOT_FOUND reads zeros and not old
  // values.
  if (out) std::memset(out, 0, sizeof *out);
  BLOCK_DESCRIPTOR* d = nullptr;
  if (FindBlock(block, &d) != ZK_OK || !d) return ZK_BLOCK_NOT_FOUND;
  if (d->blockNumber != block) {
    DbgPrintf("CheckBlock Error: Found Block %d instead of Block %d\n", d->blockNumber, block);
    return ZK_CHECK_BLOCK;
  }
  if (out) {
    out->form = d->kind;
    out->length = d->size;
    out->entries = d->entries;
    std::memcpy(out->counts, Counts(d), sizeof out->counts);
  }
  if (d->flags & BLK_ALL_ZERO) DbgPrintf("CheckBlock: Block is an All Zero Block\n");
  return ZK_OK;
}

// Fits the stored blocks to a new cluster size, taking the first block of each group as the start
// of a cluster. Growing from 4 to 8 sectors at block 800 expects 801 to 803 and adds 804 to 807 as
// empty ones. Shrinking drops new clusters that hold nothing. The FAT is not changed here.
void FAT_DIR_BLOCKS::ChangeClusterSize(u16 s2) {
  const u16 s = sectorsPerCluster;
  if (s2 == s || s2 == 0) return;
  DbgPrintf("Cluster size changing from %d sectors to %d sectors\n", s, s2);
  BLOCK_DESCRIPTOR* d = nullptr;
  if (s2 > s) {
    for (u32 b = FirstBlockNumber(); b != BLOCK_NONE;) {
      for (u32 j = 1; j < s; ++j)
        if (FindBlock(b + j, &d) != ZK_OK) DbgPrintf("ChangeClusterSize: Block %d is not present\n", b + j);
      for (u32 j = s; j < s2; ++j)
        if (FindBlock(b + j, &d) != ZK_OK) (void)AddEmptyBlock(b + j);  // no status here: a block not added is left out
      b = NextBlockNumber(b + s2 - 1);
    }
  } else {
    for (u32 b = FirstBlockNumber(); b != BLOCK_NONE;) {
      // Testing the first block is enough: a directory ends at its first free entry, so the blocks
      // after an empty one are empty too. Going from 8 to 4 sectors, 804 to 807 go if 804 is
      // empty.
      if (IsBlockEmpty(b)) {
        for (u32 j = 0; j < s2; ++j)
          if (FindBlock(b + j, &d) == ZK_OK) (void)DeleteBlock(b + j);  // one left stored is only empty
      }
      b = NextBlockNumber(b + s2 - 1);
    }
  }
  sectorsPerCluster = s2;
}

// Turns a root kept in a cluster chain into a fixed one of k sectors from sector f. The chain is
// measured first, so a loop, too small a k or too many entries is refused before a block is
// touched. Then the blocks are renumbered, their clusters freed and the rest filled with empty
// blocks.
ZKSTATUS FAT_DIR_BLOCKS::ConvertRootToFixed(u32 f, u32 k) {
  if (!volume) return ZK_BAD_POINTER;
  const u32 spc = sectorsPerCluster ? sectorsPerCluster : 1;
  u32 clusters = 0;
  u32 c = volume->SectorToCluster(rootFirstBlock);
  fatfs::FAT_CHAIN_GUARD passed;
  for (u32 n = c; n >= 2 && n <= volume->MaxCluster(); n = volume->GetNextCluster(n)) {
    if (++clusters > volume->clusterCount || !passed.Visit(n)) return ZK_INVALID_CLUSTER;   // a cyclic root chain
  }
  const u64 sectors = static_cast<u64>(clusters) * spc;
  if (k < sectors) return ZK_ROOT_FULL;
  // The entry count has to fit 16 bits. With 16 entries per sector, 4095 sectors give 65520 and
  // pass, while 4096 give 65536 and are refused.
  if (static_cast<u64>(k) * DIR_ENTRIES_PER_BLOCK > 0xFFFF) return ZK_BAD_PARAMETER;
  u32 at = f;
  for (u32 i = 0; i < clusters && c >= 2 && c <= volume->MaxCluster(); ++i) {
    // The link is read before the cluster is freed below, as freeing it overwrites the link with
    // 0.
    const u32 next = volume->GetNextCluster(c);
    const u32 first = volume->ClusterToSector(c);
    for (u32 j = 0; j < spc; ++j, ++at) {
      ZKSTATUS rc = BLOCK_STORE::ChangeBlockNumber(first + j, at, false);
      if (rc != ZK_OK) return rc;
    }
    if (dirClusters && c < dirClusters->GetBitCount()) dirClusters->ClearBit(c);
    volume->SetNextCluster(c, 0);
    c = next;
  }
  // Fills what the chain did not cover: with k at 32 and a chain of two 8-sector clusters, sectors
  // f + 16 to f + 31 are added empty.
  ZKSTATUS rc = AddEmptyBlocks(at, f + k - at);
  if (rc != ZK_OK) return rc;
  rootFirstBlock = f;
  // The form must change before the list is rebuilt, because the start clusters are read according
  // to it.
  entryForm = DIR_FORM_16;
  volume->rootEntries = static_cast<u16>(k * DIR_ENTRIES_PER_BLOCK);
  changed = 1;
  return ResetStartClustList();
}
