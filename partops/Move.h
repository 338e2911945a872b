// Moving a partition to a new start on its disk: the entry typed 0x3C over the old
// and the new range while the data mover copies the volume, then the final entry
// with the type that fits its new place, the check before and after, and the boot
// configuration brought along (LILO, the BCD store and mounted devices, grub).
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// enMove flags (bit 0 and the mover's own bits pass to the data mover).
constexpr u32 ENMOVE_FLAG_TEST_BAD = 0x1;
constexpr u32 ENMOVE_FLAG_EXACT = 0x4;   // the new start is taken as it is, not rounded

constexpr u32 MOVE_CHANGE_MOVED = 11;          // zkRecordPartitionChange after a locked move
constexpr u8 MOVE_GUARD_TYPE = 0x3C;

// A start above this is a caller's error and is taken as 0.
constexpr u32 MOVE_MAX_START = 0xF0000000u;

// pi moves to newStart (rounded to its cylinder alignment unless flag bit 2 is
// set) within enGetMoveInfo's room. 0; 508 when the start stays, 1 over the extended
// partition, 7 for a declined question; after the point of no return the data
// mover's failure, with the partition at its new place all the same.
ZKSTATUS enMove(PART_INFO* pi, u32 newStart, u32 flags);
ZKSTATUS zkMove(PART_INFO* pi, u32 newStart, u32 flags);
// *state: 4 while the old range holds the volume, 1 once it need not or cannot.
ZKSTATUS MovePrimaryPartition(PART_INFO* pi, u32 newStart, u32* state, u32 flags);
ZKSTATUS MoveLogicalPartition(PART_INFO* pi, u32 newStart, u32* state, u32 flags);
// The kind's check; sets the checked-clean flag on success. 1 for a kind that
// cannot be moved.
ZKSTATUS CheckPartitionForMove(PART_INFO* pi);
// Keeps start, length, slot, type and kind in the record for the undo paths.
void SavePartitionEntry(PART_INFO* pi);
// The type byte a primary takes at its new place (past: its end lies past the
// sector of cylinder 1024). fat16Small / fat12: what the boot sector shows, for 0x0E
// and 0x1E.
u8 TypeAfterPrimaryMove(u8 savedType, bool past, bool fat12, bool fat16Small);
u8 TypeAfterLogicalMove(u8 savedType);
