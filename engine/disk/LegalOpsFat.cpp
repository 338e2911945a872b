// The occupied sectors of a FAT volume, through the file-system factory.
#include "engine/disk/LegalOpsFat.h"

#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

ZKSTATUS LegalOpsFatOccupied(PART_INFO* pi, u32* occupied, u32* totalSectors) {
  *occupied = 0;
  *totalSectors = 0;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (rc != ZK_OK || !fs) return rc != ZK_OK ? rc : 3;
  rc = fs->InitIfNeeded();
  FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  if (rc == ZK_OK && fat && fat->volumeInfo) {
    FAT_VOLUME_INFO* v = fat->volumeInfo;
    const u64 sum = static_cast<u64>(v->FirstDataSect()) +
                    static_cast<u64>(v->GetUsedClusterCount()) * v->sectorsPerCluster;
    *occupied = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(sum);
    *totalSectors = v->totalSectors;
  } else if (rc == ZK_OK) {
    rc = 1;   // "This operation is not supported"
  }
  CloseFileSystem(&fs);
  return rc;
}
