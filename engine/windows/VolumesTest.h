// Test seam of the drive-letter layer: the mount-point and DOS-device routines and
// the wait between retries can be replaced, so that the retry rules are exercised
// without a mount manager and without waiting. Null members keep the real ones.
#pragma once
#include "engine/core/ZkTypes.h"
#include "platform/Drives.h"

struct VOLUME_TEST_HOOKS {
  PFN_GetVolumeNameForVolumeMountPointA getVolumeName;
  PFN_SetVolumeMountPointA setMountPoint;
  PFN_DeleteVolumeMountPointA deleteMountPoint;
  BOOL (*defineDosDevice)(DWORD flags, LPCSTR deviceName, LPCSTR targetPath);
  void (*sleep)(u32 ms);
  u32 (*letterMask)();  // the mount-point letter mask (GetNumberOfMountPoints)
};
// Null: the real routines again.
void ntTestSetVolumeHooks(const VOLUME_TEST_HOOKS* hooks);
