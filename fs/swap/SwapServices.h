// Entry points of the Linux swap file system: those the engine core calls (label,
// usage, check) and the format and resize workers.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/disk/Disk.h"

struct PART_INFO;
class FILESYSTEM_BASE;

// Swap space reserved at the start of the partition: the header page.
constexpr u32 SWAP_HEADER_SECTS = 8;

// swapResize flags.
constexpr u32 SWAP_RESIZE_TEST_NEW = 0x1;   // read-test the new sectors

// What swapGetInfo reports of a mounted area.
struct SWAP_INFO {
  u32 StartSect;
  u32 LastSect;
  CHS_ADDRESS StartChs;
  CHS_ADDRESS LastChs;
  u32 Sectors;
  u32 DiskCylinders;
  u32 DiskHeads;
  u32 DiskSectorsPerTrack;
  u32 SectsPerUnit;
  u32 BadSects;     // 8 per bad page
  u32 FreeSects;    // the rest, less the header page
};

// The record's label (the header signature), at most destSize - 1 characters.
ZKSTATUS swapGetVolumeLabel(PART_INFO* pi, char* dest, u32 destSize);
// File count 0, free = NumSects - 8 (0 for a partition smaller than that).
ZKSTATUS swapGetUsedSects(PART_INFO* pi, u32* freeSects);
// 0 for a header the kernel accepts; 102 for a mismatch, 56 for a page count past
// the partition. info: a SWAP_INFO to fill, or none.
ZKSTATUS swapCheck(PART_INFO* pi, void* info);
ZKSTATUS swapGetInfo(FILESYSTEM_BASE* fs, SWAP_INFO* info);
ZKSTATUS swapGetPartitionInfo(PART_INFO* pi, SWAP_INFO* info);
// A fresh version-1 header; testAll read-tests the whole partition, else its first
// 8 sectors.
ZKSTATUS swapFormat(PART_INFO* pi, u32 testAll);
// The partition's table entry and header to newSects; fs may be null.
ZKSTATUS swapResize(PART_INFO* pi, u32 newSects, FILESYSTEM_BASE** fs, u32 flags);
