// Gates between the partition engine and the running Windows: the Windows
// pre-installation environment, where the Windows directory lives, the wrappers
// that pass partition changes on to the drive-letter layer (nothing for remote
// disks, whose partitions Windows does not see), and the step after a partition
// change.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// 1 under the Windows pre-installation environment (Windows 2000 and later only).
u32 zkIsWindowsPe();
// 1 when the drive of the Windows directory is neither fixed nor removable.
u32 zkIsWindowsOnRemoteDrive();
// 1 when the Windows directory begins with that letter (any case).
u32 zkIsWindowsDrive(char letter);

// Null partition: 4; remote disk: 0; else the drive-letter layer's answer.
ZKSTATUS zkNotifyMount(PART_INFO* pi);
// Also 53 "Lock violation" for a partition that is not log-locked.
ZKSTATUS zkNotifyDismount(PART_INFO* pi);
ZKSTATUS zkNotifyCreated(PART_INFO* pi, u8 kind, char wantedLetter);
ZKSTATUS zkNotifyDeleted(PART_INFO* pi);
// Null: 4; remote: 0; else 1 when Windows knows the partition's letter, 0 when not.
ZKSTATUS zkQueryIsMounted(PART_INFO* pi);
u32 zkWillNtMountType(u8 type, u8 kind);
// Null: 4. The letter and flag 0x800 are recorded only when the mount succeeded;
// on failure the record keeps what the drive-letter layer left.
ZKSTATUS zkAssignDriveLetter(PART_INFO* pi, char letter);
u32 zkGetAvailDriveLetters();
char zkGetFirstFreeDriveLetter();
u32 zkIsServer();
u32 zkIsAdministrator();
// Null arguments: 4. With a letter, out := 1, or 0 when Windows already holds it.
ZKSTATUS zkHasLetterToMount(PART_INFO* pi, u32* out);
ZKSTATUS zkSetOutTrue(PART_INFO* ignored, u32* out);
// After a partition change: out says whether a letter remains to be mounted; boot
// loader addresses are fixed after a move. newStart 0: no new start.
ZKSTATUS zkAfterPartitionChange(u32 event, PART_INFO* pi, u32* out, u32 oldStart, u32 newStart);
// The smallest power of two p with p * 0xFFF4 + 542 >= sectors.
u32 zkSectorsPerClusterFor(u64 sectors);
