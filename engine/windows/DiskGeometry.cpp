// Disk geometry, the re-read of a disk's partition table, BIOS drive numbers and
// the NT system partition.
#include "engine/windows/DiskGeometry.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsVersion.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Registry.h"
#include "platform/WinError.h"

// Sends the geometry request straight to the opened disk handle. A null or short buffer is turned
// away before Windows is asked. A failed request hands back GetLastError as it stands, not through
// ConvertOsError as ntSetSystemPartition does with registry errors.
ZKSTATUS ntGetDriveGeometry(void* handle, void* buffer, u32 bufferSize) {
  DbgPrintf("ntGetDriveGeometry ...\n");
  ZKSTATUS ret = ZK_OK;
  if (!buffer || bufferSize < sizeof(DISK_GEOMETRY)) {
    ret = ZK_BAD_PARAMETER;
  } else {
    DWORD got = 0;
    if (!DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buffer, bufferSize,
                         &got, nullptr))
      ret = GetLastError();
  }
  DbgPrintf("ntGetDriveGeometry complete (ret = %lu).\n", static_cast<u32>(ret));
  return ret;
}

// The control takes no input and gives no output, so the status of ntDeviceIoControl is the whole
// answer.
ZKSTATUS ntInvalidatePartitionTable(void* handle) {
  DbgPrintf("\nntInvalidatePartitionTable ...");
  const ZKSTATUS ret = ntDeviceIoControl(handle, IOCTL_DISK_INTERNAL_SET_VERIFY, nullptr, 0,
                                         nullptr, 0, nullptr);
  DbgPrintf("\nntInvalidatePartitionTable complete (zkRet == %lu, %08X)", static_cast<u32>(ret), static_cast<u32>(ret));
  return ret;
}

// Works in two passes over the numbers 0 to 31: first it looks for a link whose target is this
// disk, and only when none is found does it pick a free number. An answer of the second pass is
// therefore an assumption that no firmware name has confirmed.
s32 ntGetBiosDriveId(DISK_INFO* diskList, u32 diskNumber) {
  if (!diskList) return 4;
  char number[16];
  std::snprintf(number, sizeof number, "%u", diskNumber);
  const size_t numberLength = std::strlen(number);
  static const char kHarddisk[] = "\\Device\\Harddisk";
  char link[96];
  char target[1024];
  for (u32 i = 0; i < 32; ++i) {
    char index[16];
    std::snprintf(index, sizeof index, "%u", i);
    std::snprintf(link, sizeof link, "\\ArcName\\multi(0)disk(0)rdisk(%s)", index);
    target[0] = 0;
    if (ntQuerySymbolicLink(link, target) != 0) continue;
    const size_t prefix = sizeof kHarddisk - 1;
    if (std::strlen(target) >= prefix + numberLength &&
        strncasecmp(target, kHarddisk, prefix) == 0 &&
        strncasecmp(target + prefix, number, numberLength) == 0) {
      DbgPrintf("\n%s  ==>  \\Device\\Harddisk%s", link, target + prefix);
      return static_cast<s32>(i);
    }
  }
  // No firmware name: the first number that neither an earlier disk nor a link
  // already stands for.
  bool taken[32] = {};
  u32 counted = 0;
  // Records are counted by their place in the list, so this marks the numbers of the first
  // diskNumber records. With disks 0, 1 and 2 listed and diskNumber 2, the numbers 0 and 1 are
  // taken; if rdisk(2) has no link, the loop below returns 2.
  for (DISK_INFO* di = diskList; di && counted < diskNumber; di = di->Next, ++counted)
    if (di->DiskNumber < 32) taken[di->DiskNumber] = true;
  for (u32 i = 0; i < 32; ++i) {
    if (taken[i]) continue;
    std::snprintf(link, sizeof link, "\\ArcName\\multi(0)disk(0)rdisk(%u)", i);
    target[0] = 0;
    if (ntQuerySymbolicLink(link, target) == 0) continue;
    DbgPrintf("\nntGetBiosDriveId: No ArcName for this drive, used next available drive number(%d)",
              static_cast<s32>(i));
    return static_cast<s32>(i);
  }
  DbgPrintf("\nntGetBiosDriveId: Unable to determine the BIOS drive order.");
  return -1;
}

// Marks the engine's records only and writes nothing to disk or registry. Flags are added with OR;
// marks that other records already carry are not cleared. A system that is neither Windows 2000 or
// later nor NT 4 gets ZK_OK with nothing marked.
ZKSTATUS ntSetSystemPartition() {
  if (IsWin2000OrLater()) {
    DISK_INFO* boot = nullptr;
    for (DISK_INFO* di = g_DiskList; di; di = di->Next)
      if (!(di->Flags & DI_REMOTE) && (!boot || di->DiskNumber < boot->DiskNumber)) boot = di;
    if (boot) {
      boot->Flags |= DI_BIOS_BOOT;
      DbgLog(4, "ntSetSystemPartition: complete, disk #%d is a boot disk\n",
             static_cast<s32>(boot->DiskNumber));
    }
    return ZK_OK;
  }
  if (!(GetOsVersionMask() & OS_MASK_NT4)) return ZK_OK;

  HKEY key = nullptr;
  LSTATUS err = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Setup", 0, KEY_ALL_ACCESS, &key);
  if (err != ERROR_SUCCESS) {
    DbgLog(4, "ntSetSystemPartition: error %lu - Unable to open the registry key \"System\\ Setup\".\n",
           static_cast<u32>(err));
    return ConvertOsError(static_cast<u32>(err));
  }
  DWORD type = 0, size = 0;
  err = RegQueryValueExA(key, "SystemPartition", nullptr, &type, nullptr, &size);
  char* value = nullptr;
  if (err == ERROR_SUCCESS) {
    // One byte more than the value, zeroed below, so strcmp finds an end even when the registry
    // data has no closing zero.
    value = new (std::nothrow) char[size + 1];
    if (!value) {
      RegCloseKey(key);
      return ZK_NO_MEMORY;
    }
    std::memset(value, 0, size + 1);
    err = RegQueryValueExA(key, "SystemPartition", nullptr, &type,
                           reinterpret_cast<LPBYTE>(value), &size);
  }
  RegCloseKey(key);
  if (err != ERROR_SUCCESS) {
    DbgLog(4, "ntSetSystemPartition: error %lu - Unable reading the registry SystemPartition value.\n",
           static_cast<u32>(err));
    delete[] value;
    return ConvertOsError(static_cast<u32>(err));
  }

  ZKSTATUS ret = ZK_NO_SYSTEM_PARTITION;
  // Turns the device name back into a letter by comparing each letter's DOS device target with the
  // value, case included. The walk ends at the first equal target even when no record has that
  // letter, and ret then stays ZK_NO_SYSTEM_PARTITION.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const char name[3] = {letter, ':', '\0'};
    char device[100] = {};
    if (!QueryDosDeviceA(name, device, sizeof device)) continue;
    if (std::strcmp(device, value) != 0) continue;
    PART_INFO* pi = FindPartInfoByLetter(letter);
    if (pi) {
      pi->Flags |= PI_NT_SYSTEM;
      if (pi->Disk) pi->Disk->Flags |= DI_BIOS_BOOT;
      ret = ZK_OK;
    } else {
      DbgLog(4, "ntSetSystemPartition: The system pi has no drive letter.\n");
    }
    break;
  }
  DbgLog(4, "ntSetSystemPartition: complete (zkRet == %lu)  %s\n", static_cast<u32>(ret), value);
  delete[] value;
  return ret;
}

ZKSTATUS ntGetSystemPartition(PART_INFO* out, char* letter) {
  if (!out) {
    DbgLog(4, "ntGetSystemPartition: error - invalid argument piOut == NULL, engine has not been initialized.\n");
    return ZK_BAD_PARAMETER;
  }
  // Cleared before the search, so a caller that gets ZK_NO_SYSTEM_PARTITION holds a zeroed record
  // and PI_NO_LETTER instead of old contents.
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (letter) *letter = PI_NO_LETTER;
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    // Both marks are needed: a partition with PI_NT_SYSTEM on a disk without DI_BIOS_BOOT is not
    // found.
    if (!(di->Flags & DI_BIOS_BOOT)) continue;
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      if (!(pi->Flags & PI_NT_SYSTEM)) continue;
      // A plain byte copy: its Next and Disk pointers still lead into the engine's live list.
      std::memcpy(static_cast<void*>(out), pi, sizeof *out);
      if (letter) *letter = pi->DriveLetter;
      DbgPrintf("\nntGetSystemPartition complete (zkRet == %lu)  %c:", static_cast<u32>(ZK_OK), pi->DriveLetter);
      return ZK_OK;
    }
  }
  DbgPrintf("\nntGetSystemPartition complete (zkRet == %lu)  %c:", static_cast<u32>(ZK_NO_SYSTEM_PARTITION),
            PI_NO_LETTER);
  return ZK_NO_SYSTEM_PARTITION;
}
