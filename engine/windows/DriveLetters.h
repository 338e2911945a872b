// Drive letters, mount points and volumes: keeps Windows' volumes and letters in
// step with partitions the engine creates, deletes, hides or resizes, and answers
// questions about letters, devices and volumes.
#pragma once
#include "engine/core/ZkTypes.h"
#include "platform/Native.h"

struct PART_INFO;

// ---- queries ----
// Letter mask (bit i: 'A' + i) of the "\DosDevices\X:" values under
// "SYSTEM\MountedDevices"; 0xFFFFFFFF when the key cannot be opened.
u32 GetNumberOfMountPoints();
u32 ntGetAvailDriveLetters();
// First letter C to Z that GetLogicalDrives does not list, else '*'.
char ntGetFirstFreeDriveLetter();
u32 ntQueryIsMounted(PART_INFO* pi);
u32 ntQueryWillAutoMount(u8 type);
u32 ntWillNtMountType(u8 type, u8 kind);
// out: 1,024 bytes.
ZKSTATUS ntGetDeviceNameFromDL(char letter, char* out);
// out must be empty with a buffer of at least 512 bytes (else 1).
NTSTATUS ntQuerySymbolicLinkW(const char* linkName, PUNICODE_STRING out);
// out: 1,024 bytes of ANSI text.
NTSTATUS ntQuerySymbolicLink(const char* linkName, char* out);
// 0 with the letter, 1 when none fits.
u32 ntGetDriveLetterFromDevice(const char* deviceName, char* letter);
ZKSTATUS ntGetFTDiskInfoFromVolume(const char* volumeName, char* linkName, u32* disk,
                                   u32* partition);
// "\Device\Harddisk%d\Partition%d" opened natively; null when it cannot be opened
// or its partition information cannot be had.
HANDLE ntOpenPartitionDevice(u32 diskNumber, u32 partitionNumber, void* partitionInfo);
// Length of partition 0 (the whole disk) in bytes; 0 when it cannot be had.
u64 ntGetDiskLengthBytes(u32 diskNumber);

// ---- changes ----
// partitionNumber 0xFFFFFFFF (-1): found in the disk's layout by start offset.
ZKSTATUS ntCreateSymbolicLink(PART_INFO* pi, u32 partitionNumber);
ZKSTATUS ntDefineDriveLetter(char letter, u32 diskNumber, u32 partitionNumber);
ZKSTATUS ntDeleteSymbolicLink(char letter);
ZKSTATUS ntRemoveAllDriveLetters();
ZKSTATUS ntAssignDriveLetter(PART_INFO* pi, char letter);
ZKSTATUS ntNotifyMount(PART_INFO* pi, u32 partitionNumber);
ZKSTATUS ntNotifyDismount(PART_INFO* pi, u32 force);
ZKSTATUS ntNotifyCreated(PART_INFO* pi, u8 kind, char wantedLetter);
ZKSTATUS ntNotifyDeleted(PART_INFO* pi);

constexpr u32 NT_NO_PARTITION_NUMBER = 0xFFFFFFFF;
constexpr u32 NT_NO_LETTER_MASK = 0xFFFFFFFF;
// Waits of the mount-point retries and the poll for a letter the system assigns.
constexpr u32 NT_RETRY_FIRST_WAIT_MS = 2000;
constexpr u32 NT_RETRY_MAX_ATTEMPTS = 4;
constexpr u32 NT_MOUNT_POLL_LIMIT_MS = 30000;
constexpr u32 NT_MOUNT_POLL_STEP_MS = 200;
