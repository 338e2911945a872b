// How an NTFS volume's clusters are used, as the NTFS check fills it on success
// (the 116-byte work record of ntfsCheck). Byte figures are cluster counts times
// the cluster size.
#pragma once
#include "engine/core/ZkTypes.h"

#pragma pack(push, 1)
struct NTFS_CHECK_SUMMARY {
  u64 UserDataBytes;
  u64 UserSlackBytes;
  u64 DirectoryBytes;
  u64 SystemBytes;
  u64 UsedBytes;
  u64 FreeBytes;
  u64 BadClusterBytes;
  u64 VolumeBytes;
  u32 UserFileClusters;
  u32 DirectoryClusters;
  u32 SystemClusters;
  u32 CompressedHoles;       // clusters of compressed or sparse runs without disk space
  u32 UsedClusters;
  u32 FreeClusters;
  u32 BadClusters;
  u32 TotalClusters;
  u32 FileCount;
  u32 SystemRecordCount;
  u32 DirectoryCount;
  u32 CompressedRecordCount;
  u32 SmallestIndexBlock;    // bytes; starts at 4096
};
#pragma pack(pop)
static_assert(sizeof(NTFS_CHECK_SUMMARY) == 116, "the NTFS check summary is 116 bytes");
