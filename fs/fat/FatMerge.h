// Two adjacent FAT partitions of one disk joined into one FAT volume: the target
// keeps its partition record, serial number and boot code; the second's whole root
// becomes a subdirectory of the merged root and its entry leaves the table.
// Neither volume's data is copied wholesale: it is shifted and aligned onto the new
// cluster grid and a new FAT takes over both volumes' chains in place.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
struct FAT_LAYOUT;
struct FAT_VOLUME_INFO;
class FAT_DIR_BLOCKS;
class FAT_FILESYSTEM;

// Result kinds.
constexpr u32 FATMERGE_KIND_FAT16 = 1;    // FAT12/16
constexpr u32 FATMERGE_KIND_FAT32 = 15;

// target survives; second's root becomes \NAME and its record is freed on success.
// resultKind: 1 (FAT12/16) or 15 (FAT32); newSpc: the merged volume's sectors per
// cluster, at least either volume's. name: an 8.3 name in the callers' code page, in
// a buffer of at least 14 bytes: it receives the name used (upper case; "DATA.001"
// when "DATA" exists). The merged volume starts at the lower partition's start.
// Everything that can refuse is decided before the first write: 4 for arguments
// and partitions that are not adjacent on one disk (only free space or
// extended-partition records between them), the volumes' check findings (the most
// severe above 64, as the partition check gives it), 2006/2025/2026 for a layout
// the merged size cannot hold, 502 for the name, 4 for a logical target on the
// right of a primary with no room below the merged start for the extended
// partition's start and the target's EPBR. A FAT32 target merged into FAT12/16
// gets its root chain as the fixed root (at least 512 entries).
ZKSTATUS MergeFatPartitions(PART_INFO* target, PART_INFO* second, u32 resultKind, u32 newSpc,
                            char* name);

// The steps of the merge.

// name: an 8.3 name in the DOS code page, in a buffer of at least 14 bytes. 0 when
// "\NAME" does not exist, else the first free "NAME.001" .. "NAME.999" (the number
// takes the extension's place) is written back; 502 when none is free; 4 for no
// file system or a name that is not 8.3.
ZKSTATUS zkValidateMergeDirectory(FAT_FILESYSTEM* fs, char* name);

// The merged volume's cluster (record n, starting at leftStart) that holds the
// first sector of cluster c of volume v (starting at vStart); 0, 1 and end marks
// unchanged; 0 when there is none.
u32 MapClusterShifted(const FAT_VOLUME_INFO* v, const FAT_VOLUME_INFO* n, u32 vStart, u32 leftStart, u32 c);

// Every chain that tree's entries (and v's root cluster, when set) reach, built
// into n's FAT; the entries take their new start clusters.
ZKSTATUS JoinVolumeChains(FAT_DIR_BLOCKS* tree, FAT_VOLUME_INFO* v, FAT_VOLUME_INFO* n, u32 vStart,
                          u32 leftStart);

// The new FAT, trees and boot sector of the merged volume, once both volumes' data
// lies on the merged grid: leftRoot and rightRoot are the volumes' root chains (0 for
// a fixed root that stays), the second's already a subdirectory.
ZKSTATUS MergeFatVolumes(FAT_FILESYSTEM* target, FAT_FILESYSTEM* second, const char* name, u32 leftRoot,
                         u32 rightRoot, const FAT_LAYOUT* layout, u32 kind);
