// Two adjacent FAT partitions of one disk joined into one FAT volume: the target
// keeps its partition record, serial number and boot code; the second's whole root
// becomes a subdirectory of the merged root and its entry leaves the table.
// Neither volume's data is copied wholesale: it is shifted and aligned onto the new
// cluster grid and a new FAT takes over both volumes' chains in place.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Status codes of the merge (3 and 4 as everywhere).
constexpr ZKSTATUS FATMERGE_ERR_NOT_ADJACENT = 4;   // not one disk, or a partition between
constexpr ZKSTATUS FATMERGE_ERR_NAME_EXISTS = 502;  // "Name already exists in directory"
constexpr ZKSTATUS FATMERGE_ERR_ROOT_FULL = 2009;   // "Could not find free directory entry in root."

// Result kinds.
constexpr u32 FATMERGE_KIND_FAT16 = 1;    // FAT12/16
constexpr u32 FATMERGE_KIND_FAT32 = 15;

// target survives; second's root becomes \NAME. resultKind: 1 (FAT12/16) or 15
// (FAT32); newSpc: the merged volume's sectors per cluster. name: an 8.3 name in the
// callers' code page, in a buffer of at least 14 bytes: it receives the name used
// (upper case, the DOS form; "DATA.001" when "DATA" exists). Everything that can
// refuse (adjacency, the volumes' checks, the layout, the name) is decided before
// the first write.
ZKSTATUS MergeFatPartitions(PART_INFO* target, PART_INFO* second, u32 resultKind, u32 newSpc,
                            char* name);
