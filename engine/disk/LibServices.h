// Library services: restart and the reboot-manager glue (RestartServices.cpp), the
// boot-time batch (BootBatch.cpp), sector tests, overwriting a partition, the
// anti-virus position files, the standard MBR, cylinder rounding
// (PartitionServices.cpp) and small Windows queries (WindowsQueries.cpp).
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// One-sector reads: the read status (4 for no disk, 715 without a buffer).
ZKSTATUS TestReadSector0(DISK_INFO* di);
ZKSTATUS TestReadSector(DISK_INFO* di, u32 sector);

// 0, or 186 "Unable to prepare machine for reboot. Exit code %lu."
ZKSTATUS zkReboot();
// Paths go between double quotes into a boot-time command line: a path (or the
// program name) holding '"' is refused with 4.
ZKSTATUS zkBootAndProcessBatch(const char* batchPath, const char* logPath, const char* debugPath);
ZKSTATUS ScheduleAutochk();
ZKSTATUS zkOverwritePartition(PART_INFO* pi);
ZKSTATUS zkRemoveAvDataFiles();
ZKSTATUS RemoveAvDataFilesOnPartition(PART_INFO* pi);
// "QRMSYS??.DAT" (any case); a name holding a path separator is never one.
bool IsAvDataFileName(const char* name);
// 0, 119 "A drive has been formatted since starting", or the read status.
ZKSTATUS CheckFormattedSinceStart(PART_INFO* pi);
ZKSTATUS WriteMbrIfMissing(DISK_INFO* di, u32* written);
// mode 0 rounds down, 2 to the nearer cylinder, any other up.
u32 RoundSectorToCylinder(const DISK_INFO* di, u32 sector, u32 mode);
u32 zkGetLaunchPath(char* buffer, u32 size);
bool DriveIsLocal(char letter);
ZKSTATUS Letter2SerialNum(char letter, u32* serial);
ZKSTATUS RewritePrimaryEntries(DISK_INFO* di);

// Reboot-manager glue.
bool zkIsRebootNeeded();
void zkResetRebootManager();
u32 zkGetRebootFlag();
void zkSetRebootFlag(u32 value);
u32 zkFlagRebootNeeded(u32 options);

// Pieces of the boot-time batch, apart for the tests: whether a value may go
// between quotes on a boot-time command line, and the new first entry (0, or 4
// for a refused value or one that does not fit in size bytes).
bool IsSafeBootValue(const char* value);
ZKSTATUS BuildBootBatchEntry(char* out, u32 size, const char* program, const char* batchPath,
                             const char* winDir, const char* logPath, const char* debugPath,
                             bool autoConvFalse, u32 osMask, const char* shortName);
