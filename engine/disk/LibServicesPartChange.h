// Partition changes that the running system sees only after a restart.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Events: 3 and 4 created, 5 deleted, 9 unsafe, 11 moved, 100 hidden or unhidden.
// The NT family records nothing; the answer is the OS version mask.
u32 zkRecordPartitionChange(u32 event, PART_INFO* pi, u32 callerWord);
