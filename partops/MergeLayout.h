// The partition-table side that the FAT and NTFS merges share.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Both on one disk, the left ending before the right starts, and between them only
// free space, or the extended partition's own records when one of the two is logical
// (a partition of any kind between them would be covered).
bool MergeNeighbours(PART_INFO* left, PART_INFO* right);

// Exactly one of the two was logical: the extended partition takes in a logical
// target's merged range (from extStart when the target was on the right), or gives
// up a logical second's sectors (starting where the merged volume ends, or ending
// where it starts), or goes when no logical partition is left in it.
ZKSTATUS FitExtendedAfterMerge(PART_INFO* target, bool targetWasLeft, u32 newStart, u32 end, u32 extStart);

// A logical target on the right of a primary: where the extended partition starts
// so that it takes in the merged start. The target's EPBR goes a track below the
// merged start; the extended start, with the chain's head there, lies below that:
// on the cylinder below the merged start, or when that is taken or in the first
// track (on 1 MiB layouts it is sector 0), a track below the EPBR. 0: no room.
u32 ExtendedStartBelow(PART_INFO* target, PART_INFO* second, u32 newStart);
