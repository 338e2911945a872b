// fatGetVolumeLabel: opens the partition's file system, reads only what the label
// needs, and closes it again.
#include "fs/fat/FatVolumeLabel.h"

#include <vector>

#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/fat/FatFs.h"
#include "fs/fat/FatGeometry.h"

ZKSTATUS fatGetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize) {
  if (!pi || !buffer || bufferSize == 0) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  FAT_FILESYSTEM* fs = dynamic_cast<FAT_FILESYSTEM*>(base);
  if (!fs) {
    CloseFileSystem(&base);
    return ZK_NOT_SUPPORTED;
  }
  // A shared object already in use keeps its volume record (and loaded FAT).
  if (!fs->volumeInfo) rc = fs->InitBoot(nullptr);
  if (rc == ZK_OK) rc = fs->GetVolumeLabel(buffer, bufferSize);
  CloseFileSystem(&base);
  return rc;
}

const char* fatBootSectorRefusal(PART_INFO* pi) {
  if (!pi) return nullptr;
  u32 h = 0;
  if (zkLogOpen(pi, &h) != ZK_OK) return nullptr;
  std::vector<u8> sector(pi->BytesPerSect > FAT_SECTOR_BYTES ? pi->BytesPerSect : FAT_SECTOR_BYTES);
  const char* why = nullptr;
  if (zkLogRead(h, 0, sector.data(), 1) == ZK_OK) {
    FAT_VOLUME_INFO info;
    (void)info.ParseBootSector(sector.data(), &why);  // only the reason is wanted
  }
  (void)zkLogClose(h);  // the handle is open: it closes
  return why;
}
