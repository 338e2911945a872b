// Disk registry, not yet built: Windows 2000 and later keep no disk registry, and
// NT 4 gets no update and no fault-tolerant sets yet.
#include "engine/windows/DiskRegistry.h"

ZKSTATUS ntDiskInfoRebuild(u32) { return ZK_OK; }
ZKSTATUS ntBuildFtSets() { return ZK_OK; }
