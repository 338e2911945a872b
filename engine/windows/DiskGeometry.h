// Disk geometry, partition-table invalidation, the BIOS drive number of an NT disk,
// and the BIOS boot disk and NT system partition in the engine's records.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// buffer receives a DISK_GEOMETRY (24 bytes); 0 or the Windows error of the failed
// request; 4 when the buffer is smaller than 24 bytes.
ZKSTATUS ntGetDriveGeometry(void* handle, void* buffer, u32 bufferSize);
// Makes Windows read the disk's partition table again (the set-verify control).
ZKSTATUS ntInvalidatePartitionTable(void* handle);
// BIOS drive number 0 to 31 of NT disk diskNumber from the "\ArcName" links; -1 when
// it cannot be told; 4 when the list is missing.
s32 ntGetBiosDriveId(DISK_INFO* diskList, u32 diskNumber);
// Windows 2000 and later: marks the lowest-numbered disk as the BIOS boot disk (0x20).
// NT 4: the partition behind the "SystemPartition" value of "SYSTEM\Setup" gets
// flag 0x8000 and its disk 0x20; 184 when no lettered record matches.
ZKSTATUS ntSetSystemPartition();
// The NT system partition (a copy into *out) and its letter; 184 when none, 4 when
// out is null.
ZKSTATUS ntGetSystemPartition(PART_INFO* out, char* letter);
