// One use of a partition file class's file system: the first use opens the
// partition's logical handle, locks the partition (a lock held already is left to
// its holder), opens and initialises the file system; the last use closes them
// again, unlocking only a lock the class took itself.
#pragma once
#include <cstring>

#include "engine/core/Timer.h"
#include "engine/core/ZkTypes.h"
#include "engine/disk/LogIO.h"
#include "engine/fileaccess/FileBase.h"
#include "engine/fsbase/FsFactory.h"

// Profiling of the file-system taking under a timer of the registry.
class INIT_FS_TIMING {
 public:
  explicit INIT_FS_TIMING(const char* name) { Take(FindOrMakeTimer(GetTimerRegistry(), name)); }
  explicit INIT_FS_TIMING(TIMER_SITE& site) { Take(site.Get()); }
  ~INIT_FS_TIMING() {
    if (timer) timer->StopUnchecked();
  }
  INIT_FS_TIMING(const INIT_FS_TIMING&) = delete;
  INIT_FS_TIMING& operator=(const INIT_FS_TIMING&) = delete;

 private:
  void Take(TIMER* t) {
    timer = t;
    if (timer && IsTimingEnabled()) timer->start = ReadTimerTicks();
    else timer = nullptr;
  }
  TIMER* timer = nullptr;
};

template <class FS>
ZKSTATUS EndFileSystemUse(u8& useCount, FS*& fileSystem, s32& logHandle, u32& lockNotOurs) {
  if (useCount >= 2) {
    --useCount;
    return ZK_OK;
  }
  if (useCount == 0) return ZK_BAD_PARAMETER;
  useCount = 0;
  if (fileSystem) {
    FILESYSTEM_BASE* base = fileSystem;
    CloseFileSystem(&base);
    fileSystem = nullptr;
  }
  ZKSTATUS rc = ZK_OK;
  if (logHandle >= 0) {
    ZKSTATUS unlock = lockNotOurs ? ZK_OK : zkLogUnlock(static_cast<u32>(logHandle), 0);
    rc = zkLogClose(static_cast<u32>(logHandle));
    if (unlock != ZK_OK) rc = unlock;
    logHandle = -1;
  }
  lockNotOurs = 0;
  return rc;
}

// ZK_NO_FILE_IO when the partition's file system is not an FS.
template <class FS>
ZKSTATUS BeginFileSystemUse(TIMER_SITE& timer, PART_INFO* partition, u8& useCount,
                            FS*& fileSystem, s32& logHandle, u32& lockNotOurs) {
  INIT_FS_TIMING timing(timer);
  if (useCount) {
    ++useCount;
    return ZK_OK;
  }
  useCount = 1;
  u32 h = 0;
  ZKSTATUS rc = zkLogOpen(partition, &h);
  if (rc == ZK_OK) {
    logHandle = static_cast<s32>(h);
    rc = zkLogLock(h);
    lockNotOurs = rc == ZK_ALREADY_LOCKED ? 1 : 0;
    if (rc == ZK_ALREADY_LOCKED) rc = ZK_OK;
  }
  if (rc == ZK_OK) {
    FILESYSTEM_BASE* base = nullptr;
    rc = OpenFileSystem(partition, &base, FS_MODE_SHARED, 0, nullptr);
    if (rc == ZK_OK) {
      fileSystem = dynamic_cast<FS*>(base);
      if (!fileSystem) {
        CloseFileSystem(&base);
        rc = ZK_NO_FILE_IO;
      }
    }
  }
  if (rc == ZK_OK) rc = fileSystem->InitIfNeeded();
  // A failed first taking leaves nothing held.
  // Already failing: the first status stands.
  if (rc != ZK_OK) (void)EndFileSystemUse(useCount, fileSystem, logHandle, lockNotOurs);
  return rc;
}
