// Volume locks between processes: the engine's logical lock of a partition takes an
// fcntl write lock (an open-file-description lock) on the partition's byte range of
// its disk entry, so two runs never write one volume at once. The locks keep a file
// descriptor of their own, so closing disk handles never drops them; they go with
// the process. Within this process locks never refuse each other (the engine keeps
// its own "already locked" state); overlapping ranges stay held until both go.
#pragma once
#include "platform/WinTypes.h"

namespace platform {

// Answers of LockVolumeRange.
enum class VolumeLockResult : u8 {
  Locked = 0,      // the range is ours until UnlockVolumeRange
  Busy = 1,        // another process holds a lock on part of the range
  Mounted = 2,     // a block device whose partition the host has mounted (or holds)
  BadArgument = 3, // no such disk entry, or a range outside the disk
  Failed = 4,      // the host refused (the Windows error is in GetLastError)
};

// Locks bytes [startSector * 512, (startSector + sectors) * 512) of ZK_DISKS entry
// `disk`. On success *lockId receives a non-zero id for UnlockVolumeRange. Never
// waits for another process.
VolumeLockResult LockVolumeRange(u32 disk, u64 startSector, u64 sectors, u32* lockId);
// Releases a lock; false for an unknown id.
bool UnlockVolumeRange(u32 lockId);
// Whether the host has mounted (or a holder uses) the block-device partition that
// covers this range of ZK_DISKS entry `disk`. Always false for image files.
bool HostHoldsRange(u32 disk, u64 startSector, u64 sectors);

}  // namespace platform
