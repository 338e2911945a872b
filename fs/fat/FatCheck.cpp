// The FAT check. It reads the volume, reports what it finds to the engine's error
// list and writes nothing. Every chain walk ends at its first return to a cluster
// it has passed, so cyclic chains end the walk instead of hanging it.
#include "fs/fat/FatCheck.h"

#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "engine/core/DbgMgr.h"
#include "engine/core/ErrorList.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/fsbase/UsageBitmap.h"
#include "fs/fat/FatChainGuard.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatDirIo.h"
#include "fs/fat/FatEaCheck.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatNameIndex.h"
#include "fs/fat/FatName.h"
#include "fs/fat/FatNamespaceWalk.h"
#include "engine/core/MessageIds.h"

namespace {

constexpr u32 kSector = 512;

// Clusters reached by walking chains from directory entries; a used cluster
// outside it after the lost-chain pass lies on a cycle no entry reaches.
thread_local USAGE_BITMAP* t_reached = nullptr;

ZKSTATUS Report(u32 code, u32 severity) {
  if (!g_ErrorList) return ZK_NO_MEMORY;
  return g_ErrorList->ReportError(code, severity, nullptr);
}

ZKSTATUS ReportWithNumber(u32 code, u32 severity, u32 value) {
  if (!g_ErrorList) return ZK_NO_MEMORY;
  char16_t text[12];
  char digits[12];
  u32 n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < 11);
  for (u32 i = 0; i < n; ++i) text[i] = static_cast<char16_t>(digits[n - 1 - i]);
  text[n] = 0;
  return g_ErrorList->ReportError1(code, severity, text, nullptr);
}

u32 LastCluster(FAT_VOLUME_INFO* v) { return v->clusterCount + 1; }

bool IsEndOrBad(u32 next) { return next == 0 || next >= FAT_BAD_CLUSTER_SET; }

// Counts the clusters of the chain from s, marking each one reached, up to its
// end, a link out of the volume or its first return to a cluster it passed (a
// cycle). *free: a cluster of the chain is marked free in the FAT, so the next
// allocation would hand it to another file. *looped: the chain came back.
u32 CountChain(FAT_VOLUME_INFO* v, u32 s, bool* free = nullptr, bool* looped = nullptr) {
  const u32 last = LastCluster(v);
  u32 n = 0;
  u32 c = s;
  fatfs::FAT_CHAIN_GUARD passed;
  while (c >= 2 && c <= last && n <= v->clusterCount) {
    if (!passed.Visit(c)) {
      if (looped) *looped = true;
      break;
    }
    ++n;
    if (t_reached) t_reached->SetBit(c);
    u32 next = v->fat->GetNextCluster(c);
    if (next == 0 && free) *free = true;
    if (IsEndOrBad(next)) break;
    c = next;
  }
  return n;
}

void EntryName(const u8* e, char* out12) {
  std::memcpy(out12, e, 11);
  out12[11] = 0;
}

ZKSTATUS CompareFatCopies(FAT_FILESYSTEM* fs, Progress* progress) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  if (v->fatCount < 2) return ZK_OK;
  const u32 h = static_cast<u32>(fs->handle);
  const u64 fatBytes = static_cast<u64>(v->bytesPerSector) * v->sectorsPerFat;
  const u32 fatSectors = static_cast<u32>(fatBytes / kSector);
  const u32 chunkSectors = FATCHK_COMPARE_CHUNK / kSector;
  u8* first = nullptr;
  u8* other = nullptr;
  if (zkGetMemory(FATCHK_COMPARE_CHUNK, &first) != ZK_OK || !first ||
      zkGetMemory(FATCHK_COMPARE_CHUNK, &other) != ZK_OK || !other) {
    (void)zkFreeMemory(&first);  // a free: it only logs a bad pointer
    (void)zkFreeMemory(&other);
    return ZK_NO_MEMORY;
  }
  std::vector<bool> reported(v->fatCount, false);
  ZKSTATUS rc = ZK_OK;
  const u64 total = static_cast<u64>(fatSectors) * (v->fatCount - 1);
  u64 done = 0;
  for (u32 at = 0; at < fatSectors && rc == ZK_OK; at += chunkSectors) {
    const u32 n = fatSectors - at < chunkSectors ? fatSectors - at : chunkSectors;
    rc = zkLogRead(h, v->firstFatSector + at, first, n);
    for (u32 i = 1; i < v->fatCount && rc == ZK_OK; ++i) {
      const u64 start = v->firstFatSector + static_cast<u64>(i) * v->sectorsPerFat + at;
      rc = zkLogRead(h, static_cast<u32>(start), other, n);
      if (rc != ZK_OK) break;
      if (!reported[i] && std::memcmp(first, other, static_cast<size_t>(n) * kSector) != 0) {
        reported[i] = true;
        DbgLog(4, "FAT %ld does not match the primary FAT\r\n", static_cast<long>(i));
        // Mirrored copies that differ refuse every write: that fails the check.
        rc = Report(ZK_FAT_COPIES_DIFFER, v->fatMirroring ? FATCHK_SEV_ERROR : FATCHK_SEV_WARNING);
        if (rc != ZK_OK) break;
      }
      done += n;
      ZKSTATUS prc = progress->SetPosition(done, total);
      if (prc != ZK_OK) rc = prc;
    }
  }
  (void)zkFreeMemory(&first);
  (void)zkFreeMemory(&other);
  return rc;
}

ZKSTATUS CheckChains(FAT_FILESYSTEM* fs, USAGE_BITMAP* map, Progress* progress) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_BLOCKS* fat = v->fat;
  const u32 last = LastCluster(v);
  ZKSTATUS rc = ZK_OK;
  for (u32 i = fat->GetNextUsedCluster(2); i != FAT_NONE && i <= last && rc == ZK_OK;
       i = fat->GetNextUsedCluster(i + 1)) {
    const u32 e = fat->GetNextCluster(i);
    if (e >= FAT_END_OF_CHAIN) continue;
    if (e == FAT_BAD_CLUSTER_SET) {
      map->SetBit(i);
      continue;
    }
    if (e == 0) continue;
    if (e == 1 || e > last) {
      DbgLog(4, "Invalid cluster entry #%ld = %ld\n", static_cast<long>(i), static_cast<long>(e));
      rc = Report(ZK_INVALID_CLUSTER, FATCHK_SEV_ERROR);
      continue;
    }
    if (map->IsSet(e)) {
      DbgLog(4, "Cluster #%ld is cross-linked at %ld\n", static_cast<long>(i), static_cast<long>(e));
      rc = Report(ZK_CROSS_LINKED, FATCHK_SEV_HALT);
      if (rc != ZK_OK) break;
    }
    map->SetBit(e);
    if (fat->GetNextCluster(e) == FAT_BAD_CLUSTER_SET) {
      DbgLog(4, "Bad cluster at %ld is linked to %ld\n", static_cast<long>(e), static_cast<long>(i));
      rc = Report(ZK_LINK_TO_BAD, FATCHK_SEV_HALT);
    }
    if (rc == ZK_OK && (i & 0xFFF) == 0) rc = progress->SetPosition(i, last);
  }
  return rc;
}

// The directory walk over the tree's blocks: file and subdirectory entries up to
// the first free entry of each block; dot entries name their own or the parent
// directory and are left out.
ZKSTATUS WalkTree(FAT_FILESYSTEM* fs, FAT_DIR_BLOCKS* tree, USAGE_BITMAP* map, Progress* progress) {
  u8 block[kSector];
  ZKSTATUS rc = ZK_OK;
  const u32 blocks = tree->GetBlockCount();
  u32 walked = 0;
  for (u32 b = tree->FirstBlockNumber(); b != BLOCK_NONE && rc == ZK_OK; b = tree->NextBlockNumber(b)) {
    if (tree->GetBlockData(b, block, kSector) != ZK_OK) {
      DbgLog(4, "Corrupt FAT_DIR_BLOCKS structure (Block %d missing)\n", static_cast<int>(b));
      continue;
    }
    for (u32 k = 0; k < DIR_ENTRIES_PER_BLOCK && rc == ZK_OK; ++k) {
      const u8* e = block + k * 32;
      if (e[0] == 0) break;
      if (e[0] == 0xE5 || e[0] == '.') continue;
      const u8 attr = e[11];
      if ((attr & 0x0F) == 0x0F || (attr & FAT_ATTR_LABEL)) continue;
      rc = FatCheckEntry(fs, e, map, (attr & FAT_ATTR_DIRECTORY) != 0);
    }
    ++walked;
    if (rc == ZK_OK) rc = progress->SetPosition(walked, blocks);
  }
  if (rc == ZK_OK && fs->volumeInfo->fatType == FAT_TYPE_32) {
    u8 root[32] = {'R', 'O', 'O', 'T'};
    root[11] = FAT_ATTR_DIRECTORY;
    SetEntryStartCluster(root, fs->volumeInfo->rootCluster, FAT_TYPE_32);
    rc = FatCheckEntry(fs, root, map, true);
  }
  return rc;
}

ZKSTATUS ReportLostChains(FAT_FILESYSTEM* fs, USAGE_BITMAP* map) {
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  FAT_BLOCKS* fat = v->fat;
  const u32 last = LastCluster(v);
  ZKSTATUS rc = ZK_OK;
  for (u32 i = fat->GetNextUsedCluster(2); i != FAT_NONE && i <= last && rc == ZK_OK;
       i = fat->GetNextUsedCluster(i + 1)) {
    if (map->IsSet(i) || fat->GetNextCluster(i) == 0) continue;
    DbgLog(4, "A lost cluster chain was found, starting with #%ld\r\n", static_cast<long>(i));
    rc = ReportWithNumber(ZK_LOST_CLUSTERS, FATCHK_SEV_ERROR, i);
    CountChain(v, i);
  }
  // Chains that close on themselves have every cluster linked from another, so
  // none of them is a head above; one that no entry reaches is lost as well.
  for (u32 i = fat->GetNextUsedCluster(2); i != FAT_NONE && i <= last && rc == ZK_OK;
       i = fat->GetNextUsedCluster(i + 1)) {
    const u32 e = fat->GetNextCluster(i);
    if (e == 0 || e == FAT_BAD_CLUSTER_SET || !t_reached || t_reached->IsSet(i)) continue;
    DbgLog(4, "A lost cluster chain was found, starting with #%ld\r\n", static_cast<long>(i));
    rc = ReportWithNumber(ZK_LOST_CLUSTERS, FATCHK_SEV_ERROR, i);
    CountChain(v, i);
  }
  return rc;
}

// Characters no 8.3 name holds (as fsck.fat sees them): controls, DEL and
// *?<>|"\/: anywhere, and a blank followed by another character inside the name or
// the extension.
bool BadShortName(const u8* e) {
  // The OS/2 extended-attribute files carry a blank inside their names.
  if (std::memcmp(e, "EA DATA  SF", 11) == 0 || std::memcmp(e, "WP ROOT  SF", 11) == 0) return false;
  for (u32 i = 0; i < 11; ++i) {
    const u8 c = e[i];
    if ((c < 0x20 && !(i == 0 && c == 0x05)) || c == 0x7F) return true;
    if (std::strchr("*?<>|\"\\/:", c) && c != 0) return true;
  }
  for (u32 part = 0; part < 2; ++part) {
    const u32 from = part ? 8 : 0, to = part ? 11 : 8;
    bool blank = false;
    for (u32 i = from; i < to; ++i) {
      if (e[i] == ' ') blank = true;
      else if (blank) return true;
    }
  }
  return false;
}

bool IsDotName(const u8* e, bool twoDots) {
  return std::memcmp(e, twoDots ? "..         " : ".          ", 11) == 0;
}

// What refuses writes to the volume (a geometry that does not fit, mirrored copies
// that differ) is a finding unless the check already reported its cause: a failing
// finding of that code, or the bad "." or ".." entries that moved directories
// look like.
ZKSTATUS ReportWriteRefusal(FAT_FILESYSTEM* fs, u32 listedBefore) {
  const ZKSTATUS why = fs->WriteRefusal();
  if (why == ZK_OK) return ZK_OK;
  if (!g_ErrorList) return ZK_NO_MEMORY;
  const bool byDirectories = fs->RefusedForDirectories();
  const u32 count = g_ErrorList->GetCount();
  for (u32 i = listedBefore; i < count; ++i) {
    ERROR_OBJECT* rec = nullptr;
    if (g_ErrorList->Retrieve(&rec, i) != ZK_OK || !rec) continue;
    if (rec->code == why && rec->severity > FATCHK_SEV_WARNING) return ZK_OK;
    if (byDirectories && rec->code == ZK_SUBDIRECTORY_CORRUPTED) return ZK_OK;
  }
  DbgLog(4, "Writes to the volume are refused (%ld)\r\n", static_cast<long>(why));
  return Report(why, FATCHK_SEV_ERROR);
}

class REACHED_SCOPE {
 public:
  explicit REACHED_SCOPE(USAGE_BITMAP* m) { t_reached = m; }
  ~REACHED_SCOPE() { t_reached = nullptr; }
};

}  // namespace

ZKSTATUS FatCheckDirectoryEntries(FAT_FILESYSTEM* fs) {
  if (!fs || !fs->volumeInfo || !fs->volumeInfo->fat) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 root = fatfs::RootDirectory(v);
  struct DIR_AT {
    u32 cluster;
    u32 parent;   // 0 for the root
  };
  std::vector<DIR_AT> pending{{root, 0}};
  std::set<u32> entered;
  u8 sector[FAT_SECTOR_BYTES];
  ZKSTATUS rc = ZK_OK;
  while (!pending.empty() && rc == ZK_OK) {
    const DIR_AT d = pending.back();
    pending.pop_back();
    // A directory named twice or an entry naming an ancestor is looked at once.
    if (!entered.insert(d.cluster).second) continue;
    const bool isRoot = d.cluster == root;
    bool dotBad = false, duplicate = false, orphan = false, badName = false;
    std::set<std::string> names;
    u32 pieces = 0, expect = 0;
    u8 sum = 0;
    u32 index = 0;
    bool ended = false;
    fatfs::FAT_DIR_CURSOR cur(fs, d.cluster);
    u32 s = 0;
    while (!ended && cur.Next(&s)) {
      if (fatfs::ReadDirSectors(fs, sector, s, 1) != ZK_OK) break;
      for (u32 k = 0; k < DIR_ENTRIES_PER_BLOCK; ++k, ++index) {
        const u8* e = sector + k * 32;
        if (e[0] == 0) {
          ended = true;
          break;
        }
        if (e[0] == 0xE5) {
          orphan = orphan || pieces != 0;
          pieces = 0;
          continue;
        }
        if ((e[11] & 0x3F) == 0x0F) {
          const u32 ordinal = e[0] & 0x1F;
          if (e[0] & 0x40) {
            orphan = orphan || pieces != 0;
            pieces = 1;
            expect = ordinal;
            sum = e[13];
          } else if (pieces == 0 || ordinal + 1 != expect || e[13] != sum) {
            orphan = true;
            pieces = 0;
          } else {
            ++pieces;
            expect = ordinal;
          }
          continue;
        }
        if (pieces) orphan = orphan || expect != 1 || LfnChecksum(e) != sum;
        pieces = 0;
        const u32 start = GetEntryStartCluster(e, v->fatType);
        if (!isRoot && index < 2) {
          // "." names the directory itself, ".." its parent (0 for the root).
          const bool dir = (e[11] & FAT_ATTR_DIRECTORY) != 0;
          const bool parentOk = start == d.parent || (d.parent == 0 && start == v->rootCluster);
          if (!IsDotName(e, index == 1) || !dir || (index == 0 ? start != d.cluster : !parentOk))
            dotBad = true;
          continue;
        }
        if (e[11] & FAT_ATTR_LABEL) continue;
        if (e[0] == '.' && (IsDotName(e, false) || IsDotName(e, true))) continue;
        badName = badName || BadShortName(e);
        duplicate = duplicate || !names.insert(std::string(reinterpret_cast<const char*>(e), 11)).second;
        if ((e[11] & FAT_ATTR_DIRECTORY) && fatfs::IsDataCluster(v, start))
          pending.push_back({start, isRoot ? 0 : d.cluster});
      }
    }
    orphan = orphan || pieces != 0;
    if (!isRoot && index < 2 && cur.status == ZK_OK) dotBad = true;
    const u32 where = isRoot ? 0 : d.cluster;
    if (dotBad) {
      DbgLog(4, "Directory at cluster %ld has bad '.' or '..' entries\n", static_cast<long>(where));
      rc = Report(ZK_SUBDIRECTORY_CORRUPTED, FATCHK_SEV_WARNING);
    }
    if (rc == ZK_OK && duplicate) {
      DbgLog(4, "Directory at cluster %ld holds one name twice\n", static_cast<long>(where));
      rc = Report(ZK_DUPLICATE_NAME, FATCHK_SEV_ERROR);
    }
    if (rc == ZK_OK && orphan) {
      DbgLog(4, "Directory at cluster %ld holds long-name pieces without their entry\n", static_cast<long>(where));
      rc = Report(ZK_DIRECTORY_ENTRY_CORRUPT, FATCHK_SEV_WARNING);
    }
    if (rc == ZK_OK && badName) {
      DbgLog(4, "Directory at cluster %ld holds a short name with characters no short name holds\n",
             static_cast<long>(where));
      rc = Report(ZK_DIRECTORY_ENTRY_CORRUPT, FATCHK_SEV_WARNING);
    }
  }
  return rc;
}

ZKSTATUS FatCheckEntry(FAT_FILESYSTEM* fs, const u8* e, USAGE_BITMAP* map, bool isDir) {
  if (!fs || !e || !map || !fs->volumeInfo || !fs->volumeInfo->fat) return ZK_BAD_PARAMETER;
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  const u32 last = LastCluster(v);
  const u32 s = GetEntryStartCluster(e, v->fatType);
  const u32 size = GetU32(e + 28);
  char name[12];
  EntryName(e, name);
  ZKSTATUS rc = ZK_OK;
  bool validStart = false;

  if (s != 0) {
    if (!isDir && size == 0) {
      rc = Report(ZK_SIZE_MISMATCH, FATCHK_SEV_ERROR);
      if (rc != ZK_OK) return rc;
    }
    fs->stats.reachedChains++;
    if (s == 1 || s > last) {
      DbgLog(4, "Invalid starting cluster, file %.11s cluster %ld\n", name, static_cast<long>(s));
      rc = Report(ZK_INVALID_CLUSTER, FATCHK_SEV_ERROR);
      if (rc != ZK_OK) return rc;
    } else {
      validStart = true;
      if (map->IsSet(s)) {
        // The head of the chain that reaches s; a cycle has none, the walk stops
        // after as many links as the FAT has clusters.
        u32 head = s;
        u32 links = 0;
        for (u32 guard = 0; guard <= v->clusterCount; ++guard) {
          u32 prev = v->fat->GetPrevCluster(head);
          if (prev < 2 || prev > last || prev == s) break;
          head = prev;
          ++links;
        }
        DbgLog(4, "Starting cluster %d for %.11s is cross-linked\n", static_cast<int>(s), name);
        if (fs->dirTree) {
          u32 guard = 0;
          for (u8* other = fs->dirTree->FindFirstEntryByCluster(head); other && guard < 100000;
               other = fs->dirTree->FindNextEntryByCluster(head, false), ++guard) {
            if (other[0] == '.') continue;
            char otherName[12];
            EntryName(other, otherName);
            DbgLog(4, "  Cross-linked with %.11s (link %d)\n", otherName, static_cast<int>(links));
          }
        }
        rc = Report(ZK_CROSS_LINKED, FATCHK_SEV_ERROR);
        if (rc != ZK_OK) return rc;
      }
      map->SetBit(s);
    }
  }

  const u32 clusterBytes = static_cast<u32>(v->bytesPerSector) * v->sectorsPerCluster;
  // A chain through a cluster the FAT calls free loses the entry's data to the next
  // allocation: reported as an invalid cluster.
  auto reportFree = [&](bool free) -> ZKSTATUS {
    if (!free) return ZK_OK;
    DbgLog(4, "The chain of %.11s holds a free cluster\n", name);
    return Report(ZK_INVALID_CLUSTER, FATCHK_SEV_ERROR);
  };
  if (isDir) {
    fs->stats.dirs++;
    if (e[11] & 0x02) fs->stats.hiddenDirs++;
    if (validStart) {
      bool free = false;
      fs->stats.dirClusters += CountChain(v, s, &free);
      return reportFree(free);
    }
    return ZK_OK;
  }
  fs->stats.files++;
  if (e[11] & 0x02) fs->stats.hiddenFiles++;
  if (size == 0) return ZK_OK;
  u32 n = clusterBytes ? size / clusterBytes : 0;
  if (clusterBytes && size % clusterBytes) {
    fs->stats.slackBytes += static_cast<u64>(n + 1) * clusterBytes - size;
    ++n;
  }
  fs->stats.fileClusters += n;
  if (s != 0) {
    if (!validStart) return ZK_OK;   // already reported as invalid
    bool free = false, looped = false;
    const u32 have = CountChain(v, s, &free, &looped);
    rc = reportFree(free);
    if (rc != ZK_OK) return rc;
    // A chain that loops has no length a size could match.
    if (have == n && !looped) return ZK_OK;
    if (have < n)
      DbgLog(4, "File %.11s size is too large for cluster allocation\n", name);
    else
      DbgLog(4, "File %.11s size is too small for cluster allocation\n", name);
    return Report(ZK_SIZE_MISMATCH, FATCHK_SEV_ERROR);
  }
  DbgLog(4, "File %.11s has a starting cluster of zero\n", name);
  return Report(ZK_SIZE_MISMATCH, FATCHK_SEV_ERROR);
}

ZKSTATUS FatCheck(FAT_FILESYSTEM* fs) {
  if (!fs) return ZK_BAD_PARAMETER;
  (void)fs->UnInit();  // always ZK_OK: drops the loaded state
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return ZK_NO_MEMORY;
  progress->SetTextById(MSG_CHECKING_CURRENT_INTEGRITY);
  // Only this check's findings name a cause.
  const u32 listedBefore = g_ErrorList ? g_ErrorList->GetCount() : 0;
  ZKSTATUS rc = fs->InitBoot();
  USAGE_BITMAP* map = nullptr;
  USAGE_BITMAP* reached = nullptr;
  FAT_DIR_BLOCKS* ownTree = nullptr;
  const bool skipEa = g_EnginePreferences && g_EnginePreferences->SkipEaCheck();

  if (rc == ZK_OK) {
    progress->SetRange(0, 5);
    rc = CompareFatCopies(fs, progress);
  }
  if (rc == ZK_OK) {
    progress->SetRange(5, 10);
    rc = fs->ReadFat();
    if (rc == ZK_OK && SwIsSet(SW_AFC)) rc = fs->AlignDataStart(8);
  }
  FAT_VOLUME_INFO* v = fs->volumeInfo;
  if (rc == ZK_OK) {
    progress->SetRange(10, 15);
    map = new (std::nothrow) USAGE_BITMAP();
    reached = new (std::nothrow) USAGE_BITMAP();
    if (!map || !reached || map->Create(v->clusterCount + 2, false) != ZK_OK ||
        reached->Create(v->clusterCount + 2, false) != ZK_OK)
      rc = ZK_NO_MEMORY;
  }
  REACHED_SCOPE scope(reached);
  if (rc == ZK_OK) rc = CheckChains(fs, map, progress);
  if (rc == ZK_OK) {
    fs->stats.expectedChains = v->fat->GetChainCount() + 1;
    fs->stats.reachedChains = 1;
    progress->SetRange(15, skipEa ? 100 : 97);
    if (!fs->dirTree) {
      ownTree = new (std::nothrow) FAT_DIR_BLOCKS(fs, v->totalSectors);
      if (!ownTree) rc = ZK_NO_MEMORY;
      if (rc == ZK_OK) rc = ownTree->ReadDirectory(nullptr);
      if (rc == ZK_OK) fs->dirTree = ownTree;
    }
  }
  if (rc == ZK_OK) {
    rc = WalkTree(fs, fs->dirTree, map, progress);
    for (u32 i = 0; i < 5; ++i) fs->stats.tree[i] = 0;
    fs->stats.tree[0] = fs->dirTree->totalEntries;
    fs->stats.tree[1] = fs->dirTree->totals[DIRCNT_FILES];
    fs->stats.tree[2] = fs->dirTree->totals[DIRCNT_SUBDIRS];
    fs->stats.tree[3] = fs->dirTree->totals[DIRCNT_DELETED];
    fs->stats.tree[4] = fs->dirTree->totals[DIRCNT_FREE];
  }
  if (rc == ZK_OK) rc = FatCheckDirectoryEntries(fs);
  if (rc == ZK_OK) rc = ReportLostChains(fs, map);
  if (rc == ZK_OK) rc = ReportWriteRefusal(fs, listedBefore);
  if (rc == ZK_OK && !skipEa) {
    progress->SetRange(97, 100);
    DbgLog(4, "CheckEas\r\n");
    ZKSTATUS ea = FatCheckEas(fs);
    if (ea != ZK_OK) {
      DbgLog(4, "EA error\r\n");
      rc = Report(ea, FATCHK_SEV_ERROR);
    }
  }
  (void)progress->Done();  // the check is over: its findings stand
  delete progress;
  if (fs->dirTree == ownTree) fs->dirTree = nullptr;
  fatfs::DropNameIndex(fs);   // the check may have changed directories through its tree
  delete ownTree;
  delete map;
  delete reached;
  return rc;
}
