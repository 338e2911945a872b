// The flat image of a FAT12/16 volume: its boot-sector geometry in a fixed record
// and the whole FAT expanded to 16-bit entries.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr u32 FLAT_MAX_CLUSTER_BYTES = 65536;

struct FLAT_FAT_IMAGE {
  // Filled by the check-disk walk (FatCheckDisk.h): one bit per cluster reached
  // (8,192 bytes, zkGetMemory), and the EA handle bitmap while a walk runs.
  u8* clusterBitmap;
  u8* eaBitmap;
  u16* fatImage;        // zkGetMemory; the caller releases it with zkFreeMemory
  u32 fatEntries;       // entries the image holds
  u8 bootSector[512];
  u8 clusterMask;       // sectors per cluster - 1
  u8 clusterShift;      // log2 of sectors per cluster
  u8 fatBits;           // 12 or 16
  u32 firstRootSector;
  u32 firstDataSector;
  u16 highestCluster;
  u16 clusterBytes;     // 0 stands for 65,536
};

ZKSTATUS ReadFlatFatGeometry(PART_INFO* pi, FLAT_FAT_IMAGE* rec);
ZKSTATUS LoadFlatFat(PART_INFO* pi, FLAT_FAT_IMAGE* rec);
// Unpacks entries 0 .. highest of a packed FAT12 into dest. Reads at most srcBytes
// of src and writes at most destEntries entries; entries the source does not hold
// are not written. Answers the end of what was written.
u16* UnpackFat12(u16* dest, const u8* src, u32 highest, u32 srcBytes, u32 destEntries);
// Releases the image and the cluster bitmap of rec.
void FreeFlatFat(FLAT_FAT_IMAGE* rec);
