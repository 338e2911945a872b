// New FAT layouts. The FAT size and the cluster count depend on each other, so
// the layout is worked out in passes; what is left over between the reserved area
// and the data area is then given to the FAT copies or the root directory.
#include "fs/fat/FatCalc.h"

#include <algorithm>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/core/Switches.h"
#include "fs/fat/FatGeometry.h"

namespace {

constexpr u32 kFat12MaxClusters = FAT12_CLUSTER_LIMIT - 1;   // 4,084
constexpr u32 kFat16MaxFatSectors = 256;
constexpr u32 kPasses = 4;

u32 Sub(u32 a, u32 b) { return a > b ? a - b : 0; }

u32 ClustersFor(const FAT_LAYOUT& l, u32 nF, u32 phase, bool fat32, bool cap, u32* firstData) {
  u64 fds = static_cast<u64>(nF) * l.sectorsPerFat + l.reservedSectors + l.rootSectors;
  if (phase) fds += GetAlignmentPad(phase, static_cast<u32>(std::min<u64>(fds, 0xFFFFFFFFu)),
                                    l.sectorsPerCluster);
  *firstData = static_cast<u32>(std::min<u64>(fds, 0xFFFFFFFFu));
  u32 clusters = Sub(l.totalSectors, *firstData) / l.sectorsPerCluster;
  if (cap && !fat32) clusters = std::min(clusters, FATCALC_MAX_CLUSTERS_16);
  return clusters;
}

}  // namespace

u32 CalcFatSectors(u32 clusters, u32 bps, bool fat32) {
  if (bps == 0) return 0;
  const u64 n = clusters;
  if (fat32) return static_cast<u32>((4 * n + bps + 7) / bps + 1);
  u64 bytes;
  if (n <= kFat12MaxClusters)
    bytes = (n + 3) + (n + 4) / 2;
  else
    bytes = 2 * n + 4;
  return static_cast<u32>((bytes + bps - 1) / bps);
}

u32 GetAlignmentPad(u32 phase, u32 sector, u32 spc) {
  if (spc == 0) return 0;
  if (phase >= sector) return (phase - sector) % spc;
  return (spc - (sector - phase) % spc) % spc;
}

bool FatLayoutArgumentsSound(u32 bps, u32 spc, u32 fatCount) {
  const bool powerOfTwo = spc != 0 && (spc & (spc - 1)) == 0;
  return bps == FAT_SECTOR_BYTES && powerOfTwo && spc <= 128 && fatCount >= 1 && fatCount <= 2;
}

u64 FatLayoutSmallestTotal(u32 reservedMin, u32 spc, u32 fatCount, u32 rootEntries, bool fat32) {
  const u64 reserved = std::max<u32>(reservedMin, fat32 ? 32 : 1);
  const u64 root = fat32 ? 0 : (static_cast<u64>(rootEntries) * 32 + FAT_SECTOR_BYTES - 1) / FAT_SECTOR_BYTES;
  return reserved + root + fatCount + spc;
}

void CalcFatLayout(u32 reservedMin, u32 bps, u32 totalSectors, u32 spc, u32 phase, u32 nF,
                   u32 rootEntries, bool fat32, FAT_LAYOUT* l) {
  const u32 rootMin = (rootEntries + 15) / 16;
  l->totalSectors = totalSectors;
  l->sectorsPerCluster = spc;
  l->reservedSectors = reservedMin;
  if (fat32) {
    l->rootSectors = 0;
    l->rootEntries = 0;
    l->reservedSectors = std::max<u32>(l->reservedSectors, 32);
  } else {
    l->rootSectors = static_cast<u32>((static_cast<u64>(rootEntries) * 32 + bps - 1) / bps);
    l->reservedSectors = std::max<u32>(l->reservedSectors, 1);
    l->rootEntries = (bps / 32) * l->rootSectors;
  }

  u32 clusters = Sub(totalSectors, l->reservedSectors + l->rootSectors) / spc;
  if (!fat32) clusters = std::min(clusters, FATCALC_MAX_CLUSTERS_16);
  l->sectorsPerFat = CalcFatSectors(clusters, bps, fat32);

  u32 passFat[kPasses] = {};
  u32 fds = 0;
  for (u32 pass = 0; pass < kPasses; ++pass) {
    clusters = ClustersFor(*l, nF, phase, fat32, true, &fds);
    l->sectorsPerFat = CalcFatSectors(clusters, bps, fat32);
    passFat[pass] = l->sectorsPerFat;
  }
  // The size may swing between two values: the smaller, with the data area it leaves.
  l->sectorsPerFat = std::min(passFat[2], passFat[3]);
  clusters = ClustersFor(*l, nF, phase, fat32, false, &fds);

  const u64 b = static_cast<u64>(l->sectorsPerFat) * bps;
  u64 limit;
  if ((b & ~1ull) <= 8170) {
    limit = std::min<u64>(kFat12MaxClusters, b * 2 / 3 - 2);
  } else if (fat32) {
    limit = std::min<u64>(b / 4 - 2, spc == 64 ? 0x80000000ull : FATCALC_MAX_CLUSTERS_32);
  } else {
    // A 16-bit FAT maps no more clusters than its entries: the smaller of two
    // swinging sizes may be one sector short of the count it leaves.
    limit = std::min<u64>({clusters, FATCALC_MAX_CLUSTERS_16, b / 2 - 2});
  }
  if (!fat32 && clusters > limit) {
    fds += spc * static_cast<u32>(clusters - limit);
    clusters = static_cast<u32>(limit);
  }
  l->clusters = clusters;
  l->dataSectors = spc * clusters;

  if (fat32) {
    const u32 between = Sub(fds, l->reservedSectors);
    l->sectorsPerFat = between / nF;
    l->reservedSectors += between % nF;
  } else {
    u32 extra = Sub(fds, nF * l->sectorsPerFat + l->reservedSectors + l->rootSectors);
    // A FAT12 FAT grows no further than a 12-bit table of the most FAT12 clusters:
    // a larger one reads as a FAT16 FAT to the other tools and to this object.
    const u32 most = clusters <= kFat12MaxClusters ? CalcFatSectors(kFat12MaxClusters, bps, false)
                                                   : kFat16MaxFatSectors;
    if (l->sectorsPerFat >= most) {
      l->rootSectors += extra;
    } else {
      l->rootSectors += extra % nF;
      const u32 share = extra / nF;
      const u32 grow = std::min(share, most - l->sectorsPerFat);
      l->sectorsPerFat += grow;
      l->rootSectors += (share - grow) * nF;
    }
    if (spc != 128) {
      while (l->rootSectors > 64 && l->rootSectors - spc >= std::max<u32>(32, rootMin)) {
        fds -= spc;
        l->rootSectors -= spc;
      }
    } else if (l->rootSectors > 96) {
      // Each FAT takes its share of the excess, so the sectors before the data
      // area keep their sum.
      const u32 excess = l->rootSectors - 96;
      const u32 grow = (excess + nF - 1) / nF;
      l->sectorsPerFat += grow;
      l->rootSectors -= grow * nF;
    }
    l->rootEntries = l->rootSectors * bps / 32;
  }
  l->firstDataSector = fds;
  l->totalSectors = nF * l->sectorsPerFat + l->reservedSectors + l->dataSectors + l->rootSectors;
}

ZKSTATUS FAT_VOLUME_INFO::CalcLayout(u32 reservedMin, u32 bps, u32 total, u32 spc, u32 phase,
                                     u32 nF, u32 rootEntriesWanted, bool fat32, bool align4k) {
  // Refused before any arithmetic: a zero or odd size would divide by zero or wrap
  // into a huge cluster count.
  if (!FatLayoutArgumentsSound(bps, spc, nF) || rootEntriesWanted > 0xFFFF) return ZK_BAD_PARAMETER;
  const u32 rootWanted = std::max<u32>(rootEntriesWanted, 512);
  if (total < FatLayoutSmallestTotal(reservedMin, spc, nF, rootWanted, fat32)) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "FatCalc", __LINE__);
    return ZK_INVALID_FAT_PARAMETERS;
  }
  FAT_LAYOUT* l = new (std::nothrow) FAT_LAYOUT();
  if (!l) return ZK_NO_MEMORY;
  CalcFatLayout(reservedMin, bps, total, spc, phase, nF, rootWanted, fat32, l);

  if (align4k && l->firstDataSector % 8 != 0) {
    u32 pad = 8 - l->firstDataSector % 8;
    u32 tail = Sub(total, l->firstDataSector + l->dataSectors);
    bool dropped = false;
    while (tail < pad && l->clusters > 0) {
      --l->clusters;
      l->dataSectors -= spc;
      tail += spc;
      dropped = true;
    }
    l->firstDataSector += pad;
    const u32 smaller = CalcFatSectors(l->clusters, bps, fat32);
    if (dropped && smaller < l->sectorsPerFat) {
      pad += nF * (l->sectorsPerFat - smaller);
      l->sectorsPerFat = smaller;
    }
    l->reservedSectors += pad;
    DbgLog(5, "First cluster aligned to 4K boundary\n");
  }

  bytesPerSector = static_cast<u16>(bps);
  sectorsPerCluster = static_cast<u16>(spc);
  fatCount = static_cast<u16>(nF);
  rootEntries = static_cast<u16>(std::min<u32>(l->rootEntries, 0xFFFF));
  firstFatSector = l->reservedSectors;
  sectorsPerFat = l->sectorsPerFat;
  totalSectors = total;
  rootCluster = 0;
  fatMirroring = 1;
  activeFat = 0;
  fat32Version = 0;
  fat32ExtFlags = 0;
  fsInfoSector = 1;
  backupBootSector = 6;
  const u32 firstData = FirstDataSect();
  // The volume ends where its clusters and a tail shorter than one cluster end: a
  // layout that leaves the partition's end outside it (capped or trimmed) must not
  // give the boot sector more clusters than the layout has.
  const u64 end = static_cast<u64>(firstData) + static_cast<u64>(l->clusters) * spc + spc - 1;
  if (end < totalSectors) totalSectors = static_cast<u32>(end);
  clusterCount = Sub(totalSectors, firstData) / spc;

  if (fat32)
    fatType = FAT_TYPE_32;
  else if (l->clusters <= kFat12MaxClusters)
    fatType = FAT_TYPE_12;
  else if (l->sectorsPerFat <= kFat16MaxFatSectors)
    fatType = FAT_TYPE_16;

  ZKSTATUS rc = ZK_OK;
  int line = 0;
  const u32 n = l->clusters;
  if (fatType != FAT_TYPE_32 && n > FATCALC_MAX_CLUSTERS_16)
    rc = ZK_TOO_MANY_CLUSTERS;
  else if (fatType != FAT_TYPE_32 && l->rootEntries > FATCALC_MAX_ROOT_ENTRIES)
    rc = ZK_ROOT_TOO_LARGE;
  else if (fatType == FAT_TYPE_12 && (n < 1 || n > kFat12MaxClusters))
    line = __LINE__;
  else if (fatType == FAT_TYPE_16 && (n < FAT12_CLUSTER_LIMIT || n > FATCALC_MAX_CLUSTERS_16))
    line = __LINE__;
  else if (fatType == FAT_TYPE_32 && spc == 64 && (n < FATCALC_MIN_CLUSTERS_32 || n > 0x80000000u))
    line = __LINE__;
  else if (fatType == FAT_TYPE_32 && spc != 64 &&
           (n < FATCALC_MIN_CLUSTERS_32 || (n > FATCALC_MAX_CLUSTERS_32 && !SwIsSet(SW_F4K))))
    line = __LINE__;
  if (line) {
    DbgPrintf("\nINVALID FAT PARAMS %s (%d)", "FatCalc", line);
    rc = ZK_INVALID_FAT_PARAMETERS;
  }
  delete l;
  return rc;
}
