// New FAT layouts: how large each FAT copy, the reserved area and the fixed root
// directory must be for a volume of a given size and cluster size, where the data
// area begins and how many clusters it holds.
#pragma once
#include "engine/core/ZkTypes.h"

struct FAT_VOLUME_INFO;

// FAT12/16 cluster-count ceiling of a layout (FAT16 above 65,524 is not made).
constexpr u32 FATCALC_MAX_CLUSTERS_16 = 65524;
constexpr u32 FATCALC_MIN_CLUSTERS_32 = 65537;
constexpr u32 FATCALC_MAX_CLUSTERS_32 = 67108864;        // 2^26; 2^31 with 64 sectors per cluster
constexpr u32 FATCALC_MAX_ROOT_ENTRIES = 1536;

struct FAT_LAYOUT {
  u32 totalSectors;       // in: the partition; out: what the layout occupies
  u32 sectorsPerFat;
  u32 rootEntries;
  u32 rootSectors;
  u32 firstDataSector;
  u32 dataSectors;
  u32 sectorsPerCluster;
  u32 clusters;
  u32 reservedSectors;
};

// Sectors one FAT copy needs for `clusters` data clusters (12-bit entries up to
// 4,084 clusters, 16-bit above; 32-bit with the flag, plus one spare sector).
u32 CalcFatSectors(u32 clusters, u32 bytesPerSector, bool fat32);
// Smallest p >= 0 with sector + p = phase modulo sectorsPerCluster.
u32 GetAlignmentPad(u32 phase, u32 sector, u32 sectorsPerCluster);
// The whole layout. The arguments must be sound (see CalcLayout, which checks them):
// 512-byte sectors, a power of two of 1 to 128 sectors per cluster, 1 or 2 FATs and
// a total that holds the system areas and a cluster.
void CalcFatLayout(u32 reservedMin, u32 bytesPerSector, u32 totalSectors, u32 sectorsPerCluster,
                   u32 phase, u32 fatCount, u32 rootEntries, bool fat32, FAT_LAYOUT* layout);
// True when CalcFatLayout may be run on these values.
bool FatLayoutArgumentsSound(u32 bytesPerSector, u32 sectorsPerCluster, u32 fatCount);
// Sectors below which no layout fits: reserved area, root directory, one sector per
// FAT copy and one cluster.
u64 FatLayoutSmallestTotal(u32 reservedMin, u32 sectorsPerCluster, u32 fatCount, u32 rootEntries,
                           bool fat32);
