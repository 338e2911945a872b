// Completion at start-up of an interrupted FAT operation.
// Not built yet: the in-progress marks are not examined and nothing is repaired;
// the entry is taken as it stands (a record of kind 14).
#include "fs/fat/FatRecover.h"

ZKSTATUS ResumeInterruptedFatOperation(TABLE_SECTOR*, DISK_INFO*, u32, u8) { return 0; }
