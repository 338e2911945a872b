// Completion at start-up of a FAT operation that was interrupted (partition type
// 0x3C and in-progress marks in the FAT copies).
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct TABLE_SECTOR;

// The partition starts at tableSect plus the entry's relative start. A non-zero
// status makes the record builder treat the table as bad.
ZKSTATUS ResumeInterruptedFatOperation(TABLE_SECTOR* table, DISK_INFO* di, u32 tableSect,
                                       u8 slot);
