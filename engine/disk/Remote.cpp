// Remote disks, not yet built: the connection's transfers fail and there is never a
// remote disk to clear.
#include "engine/disk/Remote.h"

ZKSTATUS REMOTE_DISK_CONNECTION::ReceiveAll(void*, u32, u32) { return 202; }
ZKSTATUS REMOTE_DISK_CONNECTION::SendAll(const void*, u32, u32) { return 203; }
ZKSTATUS REMOTE_DISK_CONNECTION::IoControl(u32, u32*) { return 4; }

ZKSTATUS ClearRemoteDisks() { return ZK_OK; }
