// Joining a second partition into a first one of the same file system on one
// disk: the second's files end up in a folder of the first, its entry goes, and
// the boot files are renumbered once the join has succeeded.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr u32 MERGE_NAME_MAX = 31;       // folder name characters (a 32-byte buffer)

// Merge kinds (low byte).
constexpr u32 MERGE_KIND_FAT = 1;
constexpr u32 MERGE_KIND_FAT32 = 15;
constexpr u32 MERGE_KIND_NTFS = 4;

// first stays, second is merged into folder `name` of it. 4 for a missing record
// or a name empty or over 31 characters, 95 for a pair that cannot be merged, 1
// for another kind; else the join's answer.
ZKSTATUS enMergePartitions(PART_INFO* first, PART_INFO* second, u32 kind, u32 option,
                           const char* name);
// 0 when the pair may be merged, else 95.
ZKSTATUS zkCanMerge(PART_INFO* first, PART_INFO* second);

// The file systems' joins (tests replace them; null puts the built-in one back).
using MERGE_JOIN = ZKSTATUS (*)(PART_INFO* first, PART_INFO* second, u32 kind, u32 option,
                                char* name);
void SetMergeJoins(MERGE_JOIN fat, MERGE_JOIN ntfs);
