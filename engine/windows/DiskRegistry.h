// The Windows NT 4 disk registry ("Information" under SYSTEM\DISK). Minimal until
// the disk registry is built: nothing is read or written, and no fault-tolerant
// set is formed.
#pragma once
#include "engine/core/ZkTypes.h"

ZKSTATUS ntDiskInfoRebuild(u32 discardCache);
ZKSTATUS ntBuildFtSets();
