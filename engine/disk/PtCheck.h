// Partition-table checks: the entry row and findings written while a table is
// read, the list checks after a disk's list is complete, and the partition report.
// Every line goes to the debug log at level 2.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;
struct PT_ENTRY;

// Finding numbers (engine status codes that describe the problem).
constexpr ZKSTATUS PT_NO_SECTORS = ZK_NO_SECTORS;            // "No sectors in partition"
constexpr ZKSTATUS PT_WRONG_BOUNDARY = ZK_WRONG_BOUNDARY;        // "Partition starts on wrong boundary"
constexpr ZKSTATUS PT_NOT_SECTOR_ONE = ZK_NOT_SECTOR_ONE;        // "Partition does not start with sector one"
constexpr ZKSTATUS PT_BEGINS_AFTER_END = ZK_BEGINS_AFTER_END;      // "Partition begins after end of disk"
constexpr ZKSTATUS PT_NOT_CYLINDER_END = ZK_NOT_CYLINDER_END;      // "Partition doesn't end at end of cylinder"
constexpr ZKSTATUS PT_ENDS_AFTER_END = ZK_ENDS_AFTER_END;        // "Partition ends after end of disk"
constexpr ZKSTATUS PT_SECTORS_INCONSISTENT = ZK_PROBLEM_LENGTH;  // "Partition table number of sectors is inconsistent"
constexpr ZKSTATUS PT_OVERLAP = ZK_PARTITIONS_OVERLAP;               // "Partitions overlap"
constexpr ZKSTATUS PT_LOGICAL_VS_EPBR = ZK_PROBLEM_EPBR_PLACE;       // "Start of Logical vs. EPBR is not correct"
constexpr ZKSTATUS PT_BEGIN_START = ZK_PROBLEM_BEGIN_START;           // "Partition table Begin and Start inconsistent"
constexpr ZKSTATUS PT_CHAIN_INCOMPATIBLE = ZK_CHAIN;    // "The logical drive chain is incompatible"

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
