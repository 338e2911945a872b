// Drive layout and partition information from the Windows disk driver: the
// engine's narrow channel to Windows' picture of each disk.
#pragma once
#include "engine/core/ZkTypes.h"
#include "platform/Disk.h"

// ZwDeviceIoControlFile, bound from "\ntdll.dll" in the system directory at first
// use; 4 when it cannot be bound.
ZKSTATUS ImportDeviceIoControlFromNtdll();
// One control through the bound routine: 0, the negative NT status of the driver
// unchanged, or 4 when the routine cannot be bound. got (may be null): bytes
// transferred.
ZKSTATUS ntDeviceIoControl(void* handle, u32 code, void* in, u32 inSize, void* out, u32 outSize,
                           u32* got);

// On success *layout is a new copy of exactly the returned bytes (free it with
// ntFreeDriveLayout) and *length their count. Failures: 3, 4, or the negative NT
// status of the driver unchanged; nothing to free then.
ZKSTATUS ntGetDriveLayout(void* diskHandle, DRIVE_LAYOUT_INFORMATION** layout, u32* length);
void ntFreeDriveLayout(DRIVE_LAYOUT_INFORMATION* layout);
// The extended form first; the old form when that is refused.
ZKSTATUS ntSetDriveLayout(void* diskHandle, const DRIVE_LAYOUT_INFORMATION* layout, u32 length);
void ntDumpDriveLayout(const DRIVE_LAYOUT_INFORMATION* layout);

// PARTITION_INFORMATION of the entry that starts at startSect of that disk (at most
// 32 bytes copied); 986 when no disk or entry matches.
ZKSTATUS ntGetPartitionInfoFromStartSect(u32 diskNumber, u32 startSect, void* buffer,
                                         u32 bufferSize);
ZKSTATUS ntGetPartitionNumber(u32 diskNumber, u32 startSect, u32* number);
// The volume behind a drive letter; 986 for drives that are not fixed (or removable
// disks the engine opened) and volumes that cannot be opened.
ZKSTATUS ntGetPartitionInfoFromDL(char letter, void* buffer, u32 bufferSize);
ZKSTATUS ntGetPartitionInfo(void* handle, void* buffer, u32 bufferSize);
// Disk number and start sector behind a drive letter (index 1 to 26 for A: to Z:);
// 117 when Windows cannot tell, 4 for missing out arguments.
ZKSTATUS ntGetDriveAndSector(u32 driveIndex, u32* diskNumber, u32* startSect);

constexpr u32 NT_LAYOUT_SCRATCH = 20000;
