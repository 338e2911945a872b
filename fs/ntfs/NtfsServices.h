// Entry points of the NTFS file system that the engine core calls.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Seconds between 1601-01-01 and 1970-01-01, in 100-ns units.
constexpr u64 NTFS_EPOCH_OFFSET = 116444736000000000ull;

// The volume label as UTF-16 text (the engine passes 514 bytes); the buffer is
// untouched on failure.
ZKSTATUS ntfsGetVolumeLabel(PART_INFO* pi, void* buffer, u32 bufferSize);
// label: UTF-16, or none to remove it.
ZKSTATUS ntfsSetVolumeLabel(PART_INFO* pi, const char16_t* label);
// Free sectors, records in use (into the partition record's file count) and
// $LogFile's sectors (left as they were when it cannot be opened).
ZKSTATUS ntfsEstimateFilesAndFreeSects(PART_INFO* pi, u32* freeSects, u32* logFileSects);

#pragma pack(push, 1)
struct NTFS_PARTITION_FIGURES {
  u32 firstSector;
  u32 lastSector;
  u32 firstCylinder;
  u16 firstHead;
  u16 firstSect;
  u32 lastCylinder;
  u16 lastHead;
  u16 lastSect;
  u32 volumeSectors;
  u32 diskCylinders;
  u16 diskHeads;
  u16 diskSectorsPerTrack;
  u16 recordBytes;
  u8 majorVersion;
  u8 minorVersion;
  u8 unused1[2];
  u32 usedSectors;   // total - bad - free
  u32 freeSectors;
  u32 badSectors;
  u32 totalSectors;   // the boot sector's, low 32 bits
  u16 bytesPerSector;
  u8 sectorsPerCluster;
  u8 unused2;
  u32 mftCluster;
};
#pragma pack(pop)
static_assert(sizeof(NTFS_PARTITION_FIGURES) == 66, "66 bytes");

// Geometry and usage figures of one NTFS partition; 1524 for a volume of 2^32
// sectors or more.
ZKSTATUS ntfsGetPartitionFigures(PART_INFO* pi, NTFS_PARTITION_FIGURES* out);
// work: the NTFS_CHECK_SUMMARY to fill (116 bytes), or none; mode 0 checks only,
// 1 offers the repairs (NtfsCheck.cpp).
ZKSTATUS ntfsCheck(PART_INFO* pi, void* work, u32 mode);

// Seconds since 1970 to 100-ns units since 1601.
u64 TimeToNtfsTime(u32 unixSeconds);
