// Partition-table checks: the entry row and findings written while a table is
// read, the list checks after a disk's list is complete, and the partition report.
// Every line goes to the debug log at level 2.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;
struct PT_ENTRY;

// Writes the entry's report row and findings; never fails. The entry's start is
// already absolute.
void CheckTableEntry(DISK_INFO* di, PT_ENTRY* entry, PART_INFO* pi);
// 0, or (without ignore) the first error code found (113 or 114). Recomputes the
// permitted operations of every record of the disk.
ZKSTATUS CheckPartitionList(DISK_INFO* di, u32 ignore);
// True when the CHS (cylinder c, head h, sector s) of an entry of this type stands
// for a position beyond the CHS range rather than for the given sector.
u32 IsChsPlaceholder(u32 c, u32 h, u32 s, const DISK_INFO* di, u8 type, u32 sector);
// The partition report of one disk.
void ReportDiskPartitions(DISK_INFO* di);
// "%lu.%d" megabytes of a sector count, in one static buffer.
const char* FormatMegabytes(u32 sectors);
// The report's type name ("Unallocated", "FAT16B", "Type %02X" ...), in one static
// buffer; withNumber 0 gives an empty text for an unnamed type.
const char* GetPartitionTypeName(const PART_INFO* pi, u32 withNumber);
