// FAT size limits: GetGeometryLimits measures what the volume's contents need at
// every cluster size and which volume sizes each FAT kind allows then; FAT_LIMITS
// keeps size, cluster size, FAT type and root size consistent as the caller
// chooses them. All sizes are worked out in 64 bits and capped at 0xFFFFFFFF, so
// a damaged directory's sizes or a nearly full small volume cannot wrap them.
#include "fs/fat/FatLimits.h"

#include <algorithm>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Options.h"
#include "engine/core/Progress.h"
#include "engine/core/Switches.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "fs/fat/FatCalc.h"
#include "fs/fat/FatDirBlock.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatOpenFile.h"

namespace {

constexpr u32 kMax16Clusters = FATCALC_MAX_CLUSTERS_16;   // 65,524
constexpr u32 kMax12Clusters = FAT12_CLUSTER_LIMIT - 1;   // 4,084
constexpr u32 kFat32MinFatSectors = 514;
constexpr u32 kFat32MaxFatSectors = 524288;
// Stands for "no upper limit" in the max tables. Cap32 returns the same value for sums past 32
// bits, so a capped maximum counts as unlimited too and is not rounded to a cylinder.
constexpr u32 kUnbounded = 0xFFFFFFFF;

u32 Cap32(u64 v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(v); }
// Stops at 0 instead of wrapping, so system areas larger than the room leave no room rather than a
// huge one.
u64 Sub(u64 a, u64 b) { return a > b ? a - b : 0; }

ZKSTATUS Exit(ZKSTATUS rc, int line) {
  DbgPrintf("Exiting. File=\"%s\" Line=%d", "ClustSiz", line);
  return rc;
}

// Without a partition or a cylinder size the value passes unrounded. 0 also stays 0, because in
// the limit tables it means that a size is not offered.
u32 Round(const PART_INFO* pi, u32 value, u32 mode) {
  if (!pi || !pi->SectsPerCyl || value == 0) return value;
  return RoundToCylinder(pi->ToNextCyl, pi->SectsPerCyl, value, mode);
}

// Clusters of the chain from head; bounded by the cluster count, so a cycle ends.
ZKSTATUS ChainClusters(FAT_VOLUME_INFO* v, u32 head, u64* n) {
  const u32 last = v->MaxCluster();
  u64 count = 0;
  for (u32 c = head;;) {
    // A sound chain can visit each cluster once at most, so a count above clusterCount proves a
    // repeat. The test comes before the lookup, which ends a cycle after clusterCount steps.
    if (++count > v->clusterCount) return ZK_INVALID_FAT;
    const u32 next = v->GetNextCluster(c);
    if (FatIsEndOrBad(next)) break;
    // Clusters are numbered from 2 to clusterCount + 1. A link outside that range is refused
    // before it can be used as the next index.
    if (next < 2 || next > last) return ZK_INVALID_FAT;
    c = next;
  }
  *n = count;
  return ZK_OK;
}

}  // namespace

// ---- GetGeometryLimits ----

ZKSTATUS FAT_FILESYSTEM::GetGeometryLimits(FAT_LIMITS* limits, bool walk, bool cap, bool round) {
  if (!limits) return Exit(ZK_BAD_PARAMETER, __LINE__);
  FAT_VOLUME_INFO* v = volumeInfo;
  if (!v || !v->fat || v->sectorsPerCluster == 0 || v->bytesPerSector == 0)
    return Exit(ZK_BAD_PARAMETER, __LINE__);
  Progress* progress = new (std::nothrow) Progress();
  if (!progress) return Exit(ZK_NO_MEMORY, __LINE__);
  (void)progress->SetPercent(1);  // progress only: the limits take no cancel

  // The volume's figures are widened to 64 bits here so that the products below are computed in 64
  // bits.
  const u64 oldSpc = v->sectorsPerCluster;
  const u64 bps = v->bytesPerSector;
  const u64 nF = v->fatCount ? v->fatCount : 1;
  const u64 reserved = v->firstFatSector;
  const u64 root = v->RootDirSectors();
  const u64 fds = v->FirstDataSect();
  FAT_SIZE_TABLES t{};
  u64 needed[FAT_LIMIT_SIZES] = {};
  ZKSTATUS rc = ZK_OK;

  if (walk) {
    // One walk over the files fills all eight sums.
    progress->SetRange(1, 50);
    FAT_DIR_BLOCKS* own = nullptr;
    // A directory tree that is already loaded is reused and left alone. Only a tree built here is
    // held in own and deleted after the walk.
    if (!dirTree) {
      own = new (std::nothrow) FAT_DIR_BLOCKS(this, v->totalSectors);
      if (!own) rc = ZK_NO_MEMORY;
      if (rc == ZK_OK) rc = own->ReadDirectory(nullptr);
    }
    FAT_DIR_BLOCKS* tree = own ? own : dirTree;
    if (rc == ZK_OK) {
      // Directory blocks are counted as whole sectors and enter the sum for each cluster size
      // before any file is added.
      const u64 dirBytes = static_cast<u64>(tree->GetBlockCount()) * bps;
      for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) t.fileBytes[i] = dirBytes;
      const u64 files = tree->totals[DIRCNT_FILES];
      u64 seen = 0;
      for (const u8* e = tree->FirstFileEntry(); e; e = tree->NextFileEntry(false)) {
        // Bytes 28 to 31 of a FAT directory entry hold the file size, low byte first. Each byte is
        // widened before its shift so that the top one cannot reach a sign bit.
        const u64 s = static_cast<u64>(e[28]) | (static_cast<u64>(e[29]) << 8) |
                      (static_cast<u64>(e[30]) << 16) | (static_cast<u64>(e[31]) << 24);
        for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
          const u64 cb = bps << i;
          // Unused bytes in the file's last cluster. The outer remainder turns a full cluster of
          // slack into 0 when the size divides evenly. A 5,000-byte file in 4,096-byte clusters
          // leaves 904 bytes in the second one, so its slack is 3,192.
          t.slack[i] += (cb - s % cb) % cb;
          t.fileBytes[i] += s;
        }
        if (++seen % 100 == 0) (void)progress->SetPosition(seen, files > seen ? files : seen);
      }
      // File bytes plus slack give whole clusters: the 5,000-byte file with its slack of 3,192
      // makes 8,192 bytes, or two clusters of 4,096.
      for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) needed[i] = (t.slack[i] + t.fileBytes[i]) / (bps << i);
    }
    delete own;
  } else {
    // One pass over the chain heads: every chain counted once for all sizes.
    progress->SetRange(1, 20);
    // The number of chains serves the progress display only; the loop ends at FAT_NONE or past the
    // last cluster.
    const u32 heads = v->fat->GetChainCount();
    u32 done = 0;
    for (u32 c = v->fat->GetNextChainHead(2); c != FAT_NONE && rc == ZK_OK;
         c = v->fat->GetNextChainHead(c + 1)) {
      if (c > v->MaxCluster()) break;
      u64 n = 0;
      rc = ChainClusters(v, c, &n);
      if (rc != ZK_OK) {
        DbgPrintf("GetGeometryLimits: invalid chain from cluster %lu\n", c);
        break;
      }
      for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
        const u64 sc = 1ull << i;
        // Each chain is rounded up by itself, since two chains cannot share a cluster. Three
        // clusters of 4 sectors are 12 sectors, which take (12 + 7) / 8 = 2 clusters of 8. This
        // path leaves slack and fileBytes at 0, so only a walk gives slack figures.
        needed[i] += (oldSpc * n + sc - 1) / sc;
      }
      ++done;
      (void)progress->SetPosition(done, heads > done ? heads : done);
    }
    if (rc == ZK_INVALID_FAT) {
      delete progress;
      return Exit(rc, __LINE__);
    }
  }
  if (rc != ZK_OK) {
    delete progress;
    return Exit(rc, __LINE__);
  }
  progress->SetRange(50, 100);

  // "EA DATA. SF" is carried over whole: its clusters at every other size.
  u64 extra[FAT_LIMIT_SIZES] = {};
  {
    FAT_OPEN_FILE* ea = nullptr;
    rc = fatfs::OpenFile(this, "EA DATA. SF", &ea, 0);
    if (rc == ZK_OK) {
      // Clusters the file takes at the present size, rounded up. extra stays 0 for that size and
      // is added to the FAT12/16 minimum for the others.
      const u64 k = (static_cast<u64>(ea->FileSize()) + oldSpc * bps - 1) / (oldSpc * bps);
      for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
        const u64 c = 1ull << i;
        if (c != oldSpc) extra[i] = (std::max(c, oldSpc) / std::min(c, oldSpc)) * k;
      }
    }
    delete ea;
    // A volume without this file is normal, so "not found" is cleared below and extra stays 0.
    // Other errors end the measurement.
    if (rc != ZK_OK && rc != ZK_FILE_NOT_FOUND) {
      delete progress;
      return Exit(rc, __LINE__);
    }
    rc = ZK_OK;
  }

  DbgPrintf("GetGeometryLimits: Analyzing cluster chains\r\n");
  // Bad clusters cannot hold data, so they are taken off before asking how many larger clusters
  // would fit.
  const u64 usable = Sub(v->clusterCount, v->GetBadClusterCount());
  const u64 freeClusters = v->GetFreeClusterCount();
  // Partitions of these two types are offered no FAT32 sizes.
  const bool no32 = pi && (pi->Type == 0x12 || pi->Type == 0xDE);
  // Filled before the main loop, because that loop can stop early while the cluster needs are
  // wanted for every size.
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) t.needed[i] = Cap32(needed[i]);
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    const u64 c = 1ull << i;
    DbgPrintf("\nusSPC = %u", static_cast<u32>(c));
    const u64 n = needed[i];
    // m is the most sectors the system area (boot sectors, FATs and root) could take: its present
    // extent plus the free space that remains at this cluster size. It bounds the FAT sizes below.
    u64 m;
    if (c > oldSpc) {
      // Present clusters are joined in groups of c / oldSpc. With 4-sector clusters and 10,000
      // usable ones, 5,000 clusters of 8 fit; if the data needs 3,000, the other 2,000 add 16,000
      // sectors to the room.
      const u64 fit = usable / (c / oldSpc);
      if (n > fit) break;   // this and every larger size stay 0
      m = (fit - n) * c + fds;
      DbgPrintf("\n(1)ulMaxFSSects = %lu", Cap32(m));
    } else {
      m = fds + freeClusters * oldSpc;
      DbgPrintf("\n(2)ulMaxFSSects = %lu", Cap32(m));
    }
    // With noEaFile set, fixed figures replace the measured room, here and in both FAT sizes
    // below, so free space no longer limits them.
    if (noEaFile) m = c == 64 ? 0x1000000 : 0x80000;

    u64 min16 = 0, max16 = 0;
    if (n <= kMax16Clusters) {
      const u64 x = n + extra[i];
      // Two FAT copies of 2-byte entries, with two entries more than there are clusters because
      // numbering starts at 2. For 1,000 clusters of data, 2,004 bytes take 4 sectors a copy. The
      // result is not allowed below the present start of the data area.
      const u64 s = std::max(reserved + root + 2 * ((2 * (x + 2) + bps - 1) / bps), fds);
      min16 = x * c + s;
      u64 fat = noEaFile ? 256 : std::min<u64>(Sub(m, reserved + root) / nF, 256);
      // Below 16 sectors the FAT is sized as FAT12, at 1.5 bytes an entry: 9 sectors of 512 bytes
      // hold 3,072 entries. 16 sectors of 2-byte entries hold 4,096, the first whole-sector size
      // above the FAT12 limit of 4,084.
      const u64 entries = fat < 16 ? std::min<u64>(fat * bps * 2 / 3, kMax12Clusters)
                                   : std::min<u64>(fat * bps / 2, kMax16Clusters);
      max16 = entries * c + nF * fat + reserved + root;
    }

    u64 min32 = 0, max32 = 0;
    // What one FAT copy may take once 32 reserved sectors and the root's sectors are set aside.
    u64 fat = Sub(m, root + 32) / nF;
    if (c > oldSpc) fat += c / oldSpc;
    if (noEaFile) fat = c == 64 ? 0x1000000 : 0x80000;
    DbgPrintf("\nulFatSects = %lu", Cap32(fat));
    if (fat >= kFat32MinFatSectors && c <= 64 && !no32) {
      // The smallest FAT32 layout has 514 FAT sectors of 4-byte entries, which is 65,792 clusters
      // with 512-byte sectors. Data that needs more clusters raises both the cluster count and the
      // FAT size.
      u64 e = kFat32MinFatSectors * (bps / 4), f = kFat32MinFatSectors;
      if (n > e) {
        e = n;
        f = (4 * n + bps - 1) / bps;
      }
      // With 8-sector clusters, two FATs and no root sectors this is 32 + 1,028 + 526,336 =
      // 527,396 sectors.
      min32 = root + 32 + nF * f + c * e;
      if (c == 64) {
        max32 = kUnbounded;
      } else {
        const u64 tf = std::min<u64>(fat, kFat32MaxFatSectors);
        max32 = root + 32 + nF * tf + c * tf * (bps / 4);
      }
      DbgPrintf("\n(pre)ulFat32Max[%lu] = %lu", i, Cap32(max32));
    }
    t.min16[i] = Cap32(min16);
    t.max16[i] = Cap32(max16);
    t.min32[i] = Cap32(min32);
    t.max32[i] = Cap32(max32);
    // Minimums go up and maximums down, so that rounding narrows a range instead of widening it.
    // An unlimited maximum is left alone to keep its meaning.
    if (round) {
      t.min16[i] = Round(pi, t.min16[i], ROUND_UP);
      t.min32[i] = Round(pi, t.min32[i], ROUND_UP);
      if (t.max16[i] != kUnbounded) t.max16[i] = Round(pi, t.max16[i], ROUND_DOWN);
      if (t.max32[i] != kUnbounded) t.max32[i] = Round(pi, t.max32[i], ROUND_DOWN);
      DbgPrintf("\n(round)ulFat32Max[%lu] = %lu", i, t.max32[i]);
    }
    // A range that is empty or has crossed over in rounding is cleared as a pair. Later code takes
    // a cluster size as offered only when both values are non-zero.
    if (t.min16[i] > t.max16[i] || !t.min16[i] || !t.max16[i]) t.min16[i] = t.max16[i] = 0;
    if (t.min32[i] > t.max32[i] || !t.min32[i] || !t.max32[i]) t.min32[i] = t.max32[i] = 0;
    DbgPrintf("\nend loop: ulFat32Max[%lu] = %lu", i, t.max32[i]);
  }

  // No size below what the data alone takes with the smallest system areas.
  const u32 oldIndex = Log2OfClusterSize(v->sectorsPerCluster);
  // Sectors the data takes at the present cluster size. Shifted right by i below, it becomes the
  // cluster count at 2^i sectors each.
  const u64 h = needed[oldIndex < FAT_LIMIT_SIZES ? oldIndex : 0] * oldSpc;
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    const u32 perCluster = Cap32(h >> i);
    const u64 b16 = std::max<u64>(fds, oldSpc + root + nF * CalcFatSectors(perCluster, static_cast<u32>(bps), false) + 1) + h;
    const u64 b32 = std::max<u64>(fds, nF * CalcFatSectors(perCluster, static_cast<u32>(bps), true) + oldSpc + 32) + h;
    // Lifts a minimum to the bound, or drops the pair when even its maximum lies below the bound.
    // Pairs that are already 0 stay so. A raised minimum is not rounded to a cylinder again;
    // RoundInside copes with such bounds.
    auto raise = [](u32& lo, u32& hi, u64 b) {
      if (hi != 0 && hi < b) {
        lo = hi = 0;
      } else if (lo != 0 && lo < b) {
        lo = Cap32(b);
      }
    };
    raise(t.min16[i], t.max16[i], b16);
    raise(t.min32[i], t.max32[i], b32);
  }
  (void)progress->SetPercent(100);
  (void)progress->Done();
  delete progress;

  u32 inUse = 0;
  rc = CountRootEntries(&inUse, false);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  // A FAT32 root is an ordinary cluster chain with no fixed entry count, so 0 is passed for it.
  rc = limits->Init(&t, v->totalSectors, v->sectorsPerCluster, v->bytesPerSector, inUse,
                    v->fatType == FAT_TYPE_32 ? 0 : v->rootEntries, pi, cap);
  if (rc != ZK_OK) return Exit(rc, __LINE__);
  return ZK_OK;
}

// ---- FAT_LIMITS ----

FAT_LIMITS::FAT_LIMITS()
    : t{}, requestedSize(0), preferredClusterBytes(0), oldRoot(0), newRoot(0), minRoot(0),
      oldType(2), newType(2), chosenType(2), rootInUse(0), bytesPerSector(0), clusterIndex(0) {}

// Takes a copy of the tables, removes cluster sizes that may not be offered, and derives the
// overall size range. The setters rely on the values set here, so this must succeed before they
// are used.
ZKSTATUS FAT_LIMITS::Init(const FAT_SIZE_TABLES* tables, u32 total, u32 spc, u32 bps, u32 inUse,
                          u32 rootEntries, PART_INFO* pi, bool cap) {
  if (!tables || !pi || bps == 0 || spc == 0) return ZK_BAD_PARAMETER;
  t = *tables;
  size = total;
  rootInUse = inUse;
  bytesPerSector = bps;
  oldClusterBytes = spc * bps;
  const bool has64K = oldClusterBytes == 65536;
  const bool allow64K = g_EnginePreferences && g_EnginePreferences->Allow64KClusters();
  // Index 7 is 128 sectors, or 64 KB with 512-byte sectors. It stays on offer when the preferences
  // allow it or the volume already uses it; FAT32 loses it in either case.
  if (!allow64K && !has64K) t.min16[7] = t.max16[7] = 0;
  t.min32[7] = t.max32[7] = 0;

  // The types are 1 for FAT12, 2 for FAT16 and 3 for FAT32. They come from the partition's kind
  // and type byte, not from the cluster count.
  oldType = pi->Kind == PK_FAT32 ? 3 : (pi->Type == 0x01 || pi->Type == 0x11) ? 1 : 2;
  const u32* mins = MinTable(oldType);
  const u32* maxs = MaxTable(oldType);
  u32 lo = 0, hi = 0;
  // The range runs from the smallest minimum to the largest maximum over all offered cluster
  // sizes. One cluster size need not cover all of it, which is why the setters ask Admits as well.
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    if (mins[i] && maxs[i]) {
      lo = lo ? std::min(lo, mins[i]) : mins[i];
      hi = std::max(hi, maxs[i]);
    }
  }
  // The partition's own maximum may cut the range, but not below its lower end.
  if (cap && hi > pi->MaxSize) hi = std::max(pi->MaxSize, lo);
  if (!hi) lo = hi = total;   // no size is offered: the volume keeps its own
  newClusterBytes = oldClusterBytes;
  clusterIndex = IndexOf(oldClusterBytes);
  newType = chosenType = oldType;
  PARTITION_LIMITS::Init(pi, lo, hi, total);
  oldRoot = newRoot = rootEntries;
  requestedSize = total;
  preferredClusterBytes = oldClusterBytes;
  // Takes the smallest size from 512 bytes to 16 KB that is offered or already in use. A volume
  // with 8 KB clusters where 4 KB is offered prefers 4 KB, yet newClusterBytes keeps 8 KB until a
  // setter applies the preference.
  for (u32 i = 0; i < 6; ++i) {
    const u32 bytes = 512u << i;
    if (bytes == oldClusterBytes || (mins[i] && maxs[i])) {
      preferredClusterBytes = bytes;
      break;
    }
  }
  const u32 perSector = bps / 32;
  // At least 512 entries, and otherwise those in use rounded up to full sectors: 600 entries at 16
  // to a sector become 608.
  minRoot = std::max<u32>(512, (inUse + perSector - 1) / perSector * perSector);
  return ZK_OK;
}

// Gives the first index whose size is not below bytes, or the last index for anything larger:
// 3,000 gives index 3, which is 4,096. Callers that need an exact size must compare it themselves.
u32 FAT_LIMITS::IndexOf(u32 bytes) const {
  u32 i = 0;
  while (i + 1 < FAT_LIMIT_SIZES && (512u << i) < bytes) ++i;
  return i;
}

// Tells whether a volume of n sectors can have this type and cluster size. FAT12 and FAT16 share
// one pair of tables, so FAT12 also needs a trial layout to show which type the cluster count
// gives.
bool FAT_LIMITS::Admits(u8 type, u32 i, u32 n) const {
  if (i >= FAT_LIMIT_SIZES) return false;
  const u32 lo = MinTable(type)[i], hi = MaxTable(type)[i];
  if (!lo || !hi || n < lo || n > hi) return false;
  if (type != 1) return true;
  // The FAT12/16 pairs serve both types: FAT12 only while the size leaves it at
  // most 4,084 clusters.
  FAT_VOLUME_INFO layout;
  return layout.CalcLayout(1, bytesPerSector, n, 1u << i, 0, 2, 512, false, false) == ZK_OK &&
         layout.fatType == FAT_TYPE_12;
}

// Tries the nearest cylinder first, then the bound that was passed, rounded inwards, and last that
// bound itself. With lo not above hi the result stays in the range, even when no cylinder boundary
// lies inside it.
u32 FAT_LIMITS::RoundInside(u32 n, u32 lo, u32 hi) const {
  const u32 r = Round(partition, n, ROUND_NEAREST);
  if (r >= lo && r <= hi) return r;
  // Off the range: the bound, rounded inwards when that stays inside.
  if (r > hi) {
    const u32 down = Round(partition, hi, ROUND_DOWN);
    return down >= lo && down <= hi ? down : hi;
  }
  const u32 up = Round(partition, lo, ROUND_UP);
  return up >= lo && up <= hi ? up : lo;
}

void FAT_LIMITS::PlaceSize(u32 n, u32 round) {
  // std::clamp requires a lower bound that is not above the upper one, so a crossed pair is evened
  // out first.
  const u32 lo = std::min(minimum, maximum);
  u32 s = std::clamp(n, lo, maximum);
  if (round) s = RoundInside(s, lo, maximum);
  newSize = s;
  // When the end is to stay in place, a new size moves the start. Each later change of newSize has
  // to repeat this step.
  if (mode == LIMITS_KEEP_END) newStart = end > newSize ? end - newSize : 0;
}

void FAT_LIMITS::FollowRoot() {
  const u32 perSector = bytesPerSector ? bytesPerSector / 32 : 16;
  u32 n = minRoot;
  // The old entry count survives only when size and cluster size are unchanged and a cluster holds
  // at least 512 entries of 32 bytes, which means 16 KB or more. Call this after both values are
  // set.
  if (newSize == size && newClusterBytes == oldClusterBytes && newClusterBytes / 32 >= 512) n = oldRoot;
  newRoot = (n + perSector - 1) / perSector * perSector;
}

// The size leads here and the cluster size gives way. The unrounded request is kept, so a later
// change of cluster size or type starts from what the caller asked for and not from a clamped
// result.
void FAT_LIMITS::SetSize(u32 n, u32 round) {
  if (!partition) {
    DbgPrintf("FAT_LIMITS::SetSize - NULL pi pointer.\n");
    return;
  }
  PlaceSize(n, round);
  requestedSize = n;
  newClusterBytes = preferredClusterBytes;
  clusterIndex = IndexOf(newClusterBytes);
  newType = chosenType;
  FollowRoot();
  if (Admits(newType, clusterIndex, newSize)) return;
  static constexpr u32 k16Order[] = {2048, 4096, 8192, 16384, 32768, 65536, 512, 1024};
  static constexpr u32 k32Order[] = {4096, 8192, 16384, 32768};
  const bool is32 = newType == 3;
  const u32* order = is32 ? k32Order : k16Order;
  const u32 count = is32 ? 4 : 8;
  // Takes the first cluster size in order of preference that admits the size. A FAT12 choice falls
  // back to FAT16, while chosenType and preferredClusterBytes stay, so the next SetSize tries the
  // caller's choices again.
  for (u32 k = 0; k < count; ++k) {
    const u32 i = IndexOf(order[k]);
    if (!Admits(is32 ? 3 : 2, i, newSize)) continue;
    if (!is32) newType = 2;
    newClusterBytes = is32 && SwIsSet(SW_F4K) ? 4096 : order[k];
    clusterIndex = IndexOf(newClusterBytes);
    FollowRoot();
    return;
  }
}

// The reverse of SetSize: the cluster size leads and the volume size moves into its range.
void FAT_LIMITS::SetClusterSize(u32 bytes) {
  const u32 was = newClusterBytes;
  newClusterBytes = preferredClusterBytes = bytes;
  clusterIndex = IndexOf(bytes);
  PlaceSize(requestedSize, 1);
  newType = chosenType;
  FollowRoot();
  if (Admits(newType, clusterIndex, newSize)) return;
  const u32 lo = MinTable(newType)[clusterIndex], hi = MaxTable(newType)[clusterIndex];
  // A cluster size that is not offered, or is not exactly one of the table's sizes, is undone. The
  // one in force before the call then also becomes the preferred one.
  if (!lo || !hi || (512u << clusterIndex) != bytes) {
    newClusterBytes = preferredClusterBytes = was;
    clusterIndex = IndexOf(was);
    FollowRoot();
    return;
  }
  const u32 n = newSize < lo ? lo : hi;
  newSize = RoundInside(n, lo, hi);
  if (mode == LIMITS_KEEP_END) newStart = end > newSize ? end - newSize : 0;
  FollowRoot();
}

// Changes the type, then moves the size into that type's overall range and looks for a cluster
// size that admits it. Types outside 1 to 3 are ignored.
void FAT_LIMITS::SetFatType(u8 type) {
  if (type < 1 || type > 3) return;
  const u8 was = newType;
  newType = chosenType = type;
  PlaceSize(requestedSize, 1);
  newClusterBytes = preferredClusterBytes;
  clusterIndex = IndexOf(newClusterBytes);
  const u32* mins = MinTable(type);
  const u32* maxs = MaxTable(type);
  u32 lo = 0, hi = 0;
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    if (mins[i] && maxs[i]) {
      lo = lo ? std::min(lo, mins[i]) : mins[i];
      hi = std::max(hi, maxs[i]);
    }
  }
  // No cluster size is offered for this type, so the former type returns.
  if (!hi) {
    newType = chosenType = was;
    FollowRoot();
    return;
  }
  if (newSize < lo || newSize > hi) {
    newSize = RoundInside(newSize < lo ? lo : hi, lo, hi);
    if (mode == LIMITS_KEEP_END) newStart = end > newSize ? end - newSize : 0;
  }
  FollowRoot();
  if (Admits(type, clusterIndex, newSize)) return;
  static constexpr u32 k32Order[] = {4096, 8192, 16384, 32768, 2048};
  static constexpr u32 k16Order[] = {2048, 4096, 8192, 16384, 32768, 65536};
  const u32* order = type == 3 ? k32Order : k16Order;
  const u32 count = type == 3 ? 5 : 6;
  // Only newClusterBytes takes the substitute; the preferred size is kept for later calls.
  for (u32 k = 0; k < count; ++k) {
    if (!Admits(type, IndexOf(order[k]), newSize)) continue;
    newClusterBytes = order[k];
    clusterIndex = IndexOf(order[k]);
    FollowRoot();
    return;
  }
  newType = chosenType = was;
}

void FAT_LIMITS::SetFatTypeAndRootEntries(u8 type, u32 entries) {
  if (type >= 1 && type <= 3) newType = chosenType = type;
  const u32 perSector = bytesPerSector ? bytesPerSector / 32 : 16;
  // Raised to the minimum that holds the entries in use, then to a full sector: 520 entries at 16
  // to a sector become 528.
  newRoot = (std::max(entries, minRoot) + perSector - 1) / perSector * perSector;
}

bool FAT_LIMITS::IsChanged() {
  // FAT32 has no fixed root size, so a FAT32 volume is compared with 0 entries.
  return newSize != size || newType != oldType || GetNewRootEntries() != (oldType == 3 ? 0 : oldRoot) ||
         newClusterBytes != oldClusterBytes;
}

// Returns the smallest offered cluster size in bytes, or 0 when there is none, in which case index
// is not written.
u32 FAT_LIMITS::FirstClusterSize(bool fat32, u32* index) const {
  const u32* mins = fat32 ? t.min32 : t.min16;
  const u32* maxs = fat32 ? t.max32 : t.max16;
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i) {
    if (mins[i] && maxs[i]) {
      if (index) *index = i;
      return bytesPerSector << i;
    }
  }
  return 0;
}

// Bit i stands for clusters of 2^i sectors: offers of 4 and 8 sectors give 0x0C.
u32 FAT_LIMITS::AllowedClusterSizeMask() const {
  u32 mask = 0;
  for (u32 i = 0; i < FAT_LIMIT_SIZES; ++i)
    if (MinTable(newType)[i] && MaxTable(newType)[i]) mask |= 1u << i;
  return mask;
}

bool FAT_LIMITS::GetClusterSizeFigures(u32 i, u32* slackSectors, u32* allSectors, u32* mn, u32* mx) const {
  if (i >= FAT_LIMIT_SIZES || !slackSectors || !allSectors || !mn || !mx || !bytesPerSector) return false;
  *slackSectors = Cap32(t.slack[i] / bytesPerSector);
  *allSectors = Cap32((t.slack[i] + t.fileBytes[i]) / bytesPerSector);
  // For FAT32 the caller's mn and mx are only widened, so they must hold values before the call
  // and can gather a range over several sizes. For the other types they are overwritten.
  if (newType == 3) {
    if (t.min32[i]) *mn = std::min(*mn, t.min32[i]);
    if (t.max32[i]) *mx = std::max(*mx, t.max32[i]);
  } else {
    *mn = t.min16[i];
    *mx = t.max16[i];
  }
  return true;
}

// Gives the bounds that the FAT format alone sets for a cluster size, without regard to a volume's
// contents. Clusters of 128 sectors get 0 for both FAT32 values.
ZKSTATUS GetFatSizeBounds(const PART_INFO* pi, u32 spc, u32* min16, u32* max16, u32* min32, u32* max32) {
  if (!pi || !min16 || !max16 || !min32 || !max32) return ZK_BAD_PARAMETER;
  if (spc == 0 || (spc & (spc - 1)) != 0 || spc > 128) return ZK_BAD_PARAMETER;
  // Two FATs, a 512-entry root and one reserved sector (32 on FAT32).
  const u64 lo16 = 1 + 32 + 2ull * CalcFatSectors(FAT12_CLUSTER_LIMIT, 512, false) + u64{FAT12_CLUSTER_LIMIT} * spc;
  const u64 hi16 = 1 + 32 + 2ull * CalcFatSectors(kMax16Clusters, 512, false) + u64{kMax16Clusters} * spc;
  // With 64-sector clusters the total passes 32 bits, so Cap32 brings it to 0xFFFFFFFF before it
  // is rounded.
  const u64 most32 = spc == 64 ? 0x80000000ull : FATCALC_MAX_CLUSTERS_32;
  const u64 lo32 = std::max<u64>(66597, 32 + 2ull * CalcFatSectors(FATCALC_MIN_CLUSTERS_32, 512, true) +
                                            u64{FATCALC_MIN_CLUSTERS_32} * spc);
  const u64 hi32 = 32 + 2ull * CalcFatSectors(Cap32(most32), 512, true) + most32 * spc;
  *min16 = Round(pi, Cap32(lo16), ROUND_UP);
  *max16 = Round(pi, Cap32(hi16), ROUND_DOWN);
  *min32 = spc > 64 ? 0 : Round(pi, Cap32(lo32), ROUND_UP);
  *max32 = spc > 64 ? 0 : Round(pi, Cap32(hi32), ROUND_DOWN);
  return ZK_OK;
}
