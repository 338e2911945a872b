// The end of one use of a partition file class's file system: the last use closes
// the file system and the partition's logical handle, unlocking the partition
// only when the class locked it itself.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/disk/LogIO.h"
#include "engine/fsbase/FsFactory.h"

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
