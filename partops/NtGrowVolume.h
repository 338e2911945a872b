// Growth of an NTFS volume that Windows has mounted: Windows extends the
// partition entry and the file system itself, without a lock or a dismount.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The input of the grow-partition control (16 bytes): partition number, zero,
// bytes to grow.
#pragma pack(push, 1)
struct ZK_DISK_GROW_PARTITION {
  u32 PartitionNumber;
  u32 Reserved;
  s64 BytesToGrow;
};
#pragma pack(pop)
static_assert(sizeof(ZK_DISK_GROW_PARTITION) == 16, "grow-partition input is 16 bytes");

constexpr u32 IOCTL_DISK_GROW_PARTITION = 0x0007C0D0;

// 4 for no record, no growth or a partition Windows has not mounted; 1 on NT 4.
// After success the record has the new length and the disk's free areas follow.
ZKSTATUS ntGrowVolume(PART_INFO* pi, u32 newSects);
// diskHandle: the physical drive, or null to open the letter's own.
ZKSTATUS ntGrowPartition(void* diskHandle, char letter, u32 sectors);
ZKSTATUS ntGetStorageDeviceNumber(char letter, void* out, u32 size);
ZKSTATUS ntGetPartitionSects(char letter, u32* sects);
ZKSTATUS ntExtendVolume(char letter, u64 sects);
