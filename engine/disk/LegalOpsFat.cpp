// The occupied sectors of a FAT volume, through the file-system factory.
#include "engine/disk/LegalOpsFat.h"

#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatUsedScan.h"

ZKSTATUS LegalOpsFatOccupied(PART_INFO* pi, u32* occupied, u32* totalSectors) {
  *occupied = 0;
  *totalSectors = 0;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, 0, 0, nullptr);
  if (rc != ZK_OK || !fs) return rc != ZK_OK ? rc : ZKSTATUS(3);
  FAT_FILESYSTEM* fat = dynamic_cast<FAT_FILESYSTEM*>(fs);
  u32 used = 0;
  if (!fat) {
    rc = fs->InitIfNeeded();
  } else if (fat->initialised) {
    used = fat->volumeInfo ? fat->volumeInfo->GetUsedClusterCount() : 0;
  } else {
    // Only the count is needed: the FAT is scanned on the disk, not loaded. A later
    // user's InitIfNeeded still loads it in full.
    rc = fat->InitBoot(nullptr);
    if (rc == ZK_OK) rc = fatfs::CountUsedClustersOnDisk(fat, &used);
  }
  if (rc == ZK_OK && fat && fat->volumeInfo) {
    FAT_VOLUME_INFO* v = fat->volumeInfo;
    const u64 sum = static_cast<u64>(v->FirstDataSect()) + static_cast<u64>(used) * v->sectorsPerCluster;
    *occupied = sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(sum);
    *totalSectors = v->totalSectors;
  } else if (rc == ZK_OK) {
    rc = ZK_NOT_SUPPORTED;
  }
  CloseFileSystem(&fs);
  return rc;
}
