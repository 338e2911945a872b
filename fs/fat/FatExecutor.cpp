#include "fs/fat/FatExecutor.h"

#include "engine/core/DbgMgr.h"
#include "fs/fat/FatFs.h"

ZKSTATUS RunFatClusterExecutor(FAT_FILESYSTEM*, FAT_BLOCKS*, u32, u32) {
  DbgPrintf("RunFatClusterExecutor: moving cluster data is not available yet\n");
  return FATFS_ERR_NOT_SUPPORTED;
}

ZKSTATUS ResizeFatVolumeTo(FAT_FILESYSTEM*, u32 newSectors) {
  DbgPrintf("ResizeFatVolumeTo: resizing a FAT volume to %lu sectors is not available yet\n",
            static_cast<unsigned long>(newSectors));
  return FATFS_ERR_NOT_SUPPORTED;
}
