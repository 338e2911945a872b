// Completion at start-up of a FAT operation that was interrupted (partition type
// 0x3C, or a visible FAT type, with in-progress marks in the FAT copies), and the
// finishing of an interrupted data-area shift.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct TABLE_SECTOR;

// The partition starts at tableSect plus the entry's relative start. A non-zero
// status makes the record builder treat the table as bad. An entry of a visible
// FAT type is taken on only when a marked FAT copy keeps a FAT type byte.
ZKSTATUS ResumeInterruptedFatOperation(TABLE_SECTOR* table, DISK_INFO* di, u32 tableSect,
                                       u8 slot);

// Absolute sectors on the disk; boot: the partition's boot sector (512 bytes, updated
// with the new reserved count) or none to read it. 0 and nothing changed without a
// marker of the running shift.
ZKSTATUS RecoverPartitionAlignment(DISK_INFO* di, u32 start, u32 length, u8* boot);

// The restart marker of the data-area shift, one sector.
constexpr u32 FAT_ALIGN_MARKER_TEXT_AT = 16;
constexpr u32 FAT_ALIGN_MARKER_REPEATS = 38;
void FillAlignMarker(u8* sector, u32 firstFat, u32 step, u32 shift);
// All repeats of the text, a step of 64 or 128 and a shift above the step.
bool IsAlignMarker(const u8* sector);
