// While an extended partition's start moves, its new head record carries a mark
// (bytes 0-3), the old start (4-7) and its own sector (8-11): a start-up after a
// cut between the entry's move and the links' rewrite reads the links that still
// count from the old start.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;

constexpr u32 PT_EXT_MOVE_MARK = 0x564D5845;   // "EXMV"

// Marks the head record at `head` with the old start; oldStart 0 clears the mark.
ZKSTATUS MarkMovedExtendedHead(DISK_INFO* di, u32 head, u32 oldStart);
