// fatGetVolumeLabel: opens the partition's file system, reads only what the label
// needs, and closes it again.
#include "fs/fat/FatVolumeLabel.h"

#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"

ZKSTATUS fatGetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize) {
  if (!pi || !buffer || bufferSize == 0) return FATFS_ERR_ARGUMENT;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  FAT_FILESYSTEM* fs = dynamic_cast<FAT_FILESYSTEM*>(base);
  if (!fs) {
    CloseFileSystem(&base);
    return FS_ERR_NOT_SUPPORTED;
  }
  // A shared object already in use keeps its volume record (and loaded FAT).
  if (!fs->volumeInfo) rc = fs->InitBoot(nullptr);
  if (rc == ZK_OK) rc = fs->GetVolumeLabel(buffer, bufferSize);
  CloseFileSystem(&base);
  return rc;
}
