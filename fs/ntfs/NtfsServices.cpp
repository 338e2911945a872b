// NTFS entry points of the engine core: the label is read and set (the check
// lives in NtfsCheck.cpp).
#include "fs/ntfs/NtfsServices.h"

#include <cstring>

#include "engine/fsbase/FsBase.h"
#include "engine/fsbase/FsFactory.h"
#include "fs/ntfs/NtfsFs.h"

namespace {
constexpr u32 kLabelBytesMax = 514;
}

ZKSTATUS ntfsGetVolumeLabel(PART_INFO* pi, void* buffer, u32 bufferSize) {
  if (!pi || !buffer || bufferSize < 2) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* fs = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &fs, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  // Read into a copy: the caller's buffer is untouched on failure.
  char text[kLabelBytesMax] = {};
  const u32 bytes = bufferSize < kLabelBytesMax ? bufferSize : kLabelBytesMax;
  rc = fs->Init();
  if (rc == ZK_OK) rc = fs->GetVolumeLabel(text, bytes);
  CloseFileSystem(&fs);
  if (rc == ZK_OK) {
    std::memset(buffer, 0, bufferSize);
    std::memcpy(buffer, text, bytes);
  }
  return rc;
}
ZKSTATUS ntfsSetVolumeLabel(PART_INFO* pi, const char16_t* label) {
  if (!pi) return ZK_BAD_PARAMETER;
  FILESYSTEM_BASE* base = nullptr;
  ZKSTATUS rc = OpenFileSystem(pi, &base, FS_MODE_SHARED, 0, nullptr);
  if (rc != ZK_OK) return rc;
  NTFS_FILESYSTEM* fs = dynamic_cast<NTFS_FILESYSTEM*>(base);
  if (!fs) rc = ZK_BAD_PARAMETER;
  // Mounted with the lock and no planned count: the label allocates nothing.
  if (rc == ZK_OK) rc = fs->InitVolume(0, 0, 1, 1, 2);
  if (rc == ZK_OK) rc = fs->SetVolumeLabel(label);
  CloseFileSystem(&base);
  return rc;
}

u64 TimeToNtfsTime(u32 unixSeconds) {
  return static_cast<u64>(unixSeconds) * 10000000ull + NTFS_EPOCH_OFFSET;
}
