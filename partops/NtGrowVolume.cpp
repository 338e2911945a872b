// Online growth of a mounted NTFS volume through the Windows controls; every
// step returns its first failure and nothing is undone.
#include "partops/NtGrowVolume.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsVersion.h"
#include "platform/Disk.h"
#include "platform/Threads.h"
#include "platform/WinError.h"

namespace {

// Grows a mounted volume in three steps, each one a device control sent through a handle opened
// for that step. First the partition entry is enlarged through the physical drive, then the new
// length is read back from Windows, and last the file system is extended to that length. The order
// matters, since the file system can only spread into sectors the partition already has. The
// engine's own record and free areas are brought up to date only after all three succeed. Windows
// errors are turned into engine codes on the way out.
bool OnNt4() { return (GetOsVersionMask() & OS_MASK_NT4) != 0; }

// Drive letters in either case from C up; A and B are refused along with everything that is not a
// letter.
bool LetterInRange(char c) { return (c >= 'c' && c <= 'z') || (c >= 'C' && c <= 'Z'); }

// The engine code of the last Windows error, logged with the caller's text.
ZKSTATUS LastError(const char* format) {
  // Read before anything else runs, because the conversion or the logging could replace the
  // thread's last error. Callers likewise come here before they close their handle.
  const u32 error = GetLastError();
  const ZKSTATUS rc = ConvertOsError(error);
  DbgPrintf(format, error, static_cast<u32>(rc));
  return rc;
}

// For letter C the result is \\.\C: with no trailing backslash, which opens the volume itself and
// not its root directory. That is six characters and the terminator, so the callers' 8-byte
// buffers hold it.
void VolumeName(char letter, char* out, size_t size) {
  std::snprintf(out, size, "\\\\.\\%c:", letter);
}

}  // namespace

ZKSTATUS ntGetStorageDeviceNumber(char letter, void* out, u32 size) {
  if (!LetterInRange(letter)) {
    DbgPrintf("ntGetStorageDeviceNumber: Invalid DriveLetter.\n");
    return ZK_BAD_PARAMETER;
  }
  if (OnNt4()) {
    DbgPrintf("ntGetStorageDeviceNumber: Invalid platform (IOCTL_STORAGE_GET_DEVICE_NUMBER "
              "not supported on NT4).\n");
    return ZK_NOT_SUPPORTED;
  }
  char name[8];
  VolumeName(letter, name, sizeof name);
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return LastError("ntGetStorageDeviceNumber: CreateFile failed = %u (%lu)\n");
  DWORD got = 0;
  ZKSTATUS rc = ZK_OK;
  if (!DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, out, size, &got, nullptr))
    rc = LastError("ntGetStorageDeviceNumber: IOCTL_STORAGE_GET_DEVICE_NUMBER failed = %u (%lu)\n");
  // Closed after the error has been fetched, as CloseHandle may set a last error of its own.
  CloseHandle(h);
  return rc;
}

ZKSTATUS ntGrowPartition(void* diskHandle, char letter, u32 sectors) {
  if (OnNt4()) {
    DbgPrintf("ntGrowPartition: Invalid platform (Grow not supported on NT4).\n");
    return ZK_NOT_SUPPORTED;
  }
  std::unique_ptr<STORAGE_DEVICE_NUMBER> number(new (std::nothrow) STORAGE_DEVICE_NUMBER{});
  if (!number) {
    DbgPrintf("ntGrowPartition: Error allocating memory for STORAGE_DEVICE_NUMBER structure.\n");
    return ZK_NO_MEMORY;
  }
  // One query supplies both the drive number for the device name and the partition number for the
  // control; it also rejects a letter out of range before any drive is opened.
  ZKSTATUS rc = ntGetStorageDeviceNumber(letter, number.get(), sizeof *number);
  if (rc != ZK_OK) return rc;
  HANDLE h = diskHandle;
  // Null and INVALID_HANDLE_VALUE both count as no handle. Only a handle opened here is closed at
  // the end; the caller's stays open.
  const bool opened = !h || h == INVALID_HANDLE_VALUE;
  if (opened) {
    char name[40];
    std::snprintf(name, sizeof name, "\\\\.\\PhysicalDrive%lu",
                  static_cast<unsigned long>(number->DeviceNumber));
    h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError("ntGrowPartition: CreateFile failed = %lu (%lu)\n");
  }
  std::unique_ptr<ZK_DISK_GROW_PARTITION> grow(new (std::nothrow) ZK_DISK_GROW_PARTITION{});
  if (!grow) {
    DbgPrintf("ntGrowPartition: Error allocating memory for ZK_DISK_GROW_PARTITION structure.\n");
    rc = ZK_NO_MEMORY;
  } else {
    grow->PartitionNumber = number->PartitionNumber;
    // The control takes the increase, not the new size. The cast comes before the multiplication
    // so that the product is formed in 64 bits.
    grow->BytesToGrow = static_cast<s64>(sectors) * SECTOR_SIZE;
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GROW_PARTITION, grow.get(), sizeof *grow, nullptr, 0, &got,
                         nullptr))
      rc = LastError("ntGrowPartition: Error %lu (%lu) calling IOCTL_DISK_GROW_PARTITION.\n");
  }
  if (opened) CloseHandle(h);
  return rc;
}

// Asks Windows for the partition's present length and converts it from bytes to whole sectors.
// *sects is written only on success.
ZKSTATUS ntGetPartitionSects(char letter, u32* sects) {
  if (!sects) {
    DbgPrintf("ntGetPartitionSects: Invalid parameters (pulPartitionSects == NULL).\n");
    return ZK_BAD_PARAMETER;
  }
  char name[8];
  VolumeName(letter, name, sizeof name);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return LastError("ntGetPartitionSects: CreateFile failed = %lu (%lu).\n");
  ZKSTATUS rc = ZK_OK;
  std::unique_ptr<PARTITION_INFORMATION> info(new (std::nothrow) PARTITION_INFORMATION{});
  if (!info) {
    DbgPrintf("ntGetPartitionSects: Error allocating memory for ZK_PARTITION_INFORMATION "
              "structure.\n");
    rc = ZK_NO_MEMORY;
  } else {
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, info.get(), sizeof *info,
                         &got, nullptr))
      rc = LastError("ntGetPartitionSects: IOCTL_DISK_GET_PARTITION_INFO failed = %lu (%lu)\n");
    else
      *sects = static_cast<u32>(info->PartitionLength.QuadPart / SECTOR_SIZE);
  }
  CloseHandle(h);
  return rc;
}

ZKSTATUS ntExtendVolume(char letter, u64 sects) {
  if (OnNt4()) {
    DbgPrintf("ntExtendVolume: Invalid platform (Grow not supported on NT4).\n");
    return ZK_NOT_SUPPORTED;
  }
  char name[8];
  VolumeName(letter, name, sizeof name);
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_WRITE_THROUGH, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("ntExtendVolume: CreateFile failed = %lu (%lu).\n");
  DbgPrintf("Extending %s to %lu sectors\n", name, static_cast<u32>(sects));
  // The control reads a 64-bit total of sectors for the whole volume, not the number added.
  s64 count = static_cast<s64>(sects);
  DWORD got = 0;
  ZKSTATUS rc = ZK_OK;
  if (!DeviceIoControl(h, FSCTL_EXTEND_VOLUME, &count, sizeof count, nullptr, 0, &got, nullptr))
    rc = LastError("ntExtendVolume: FSCTL_EXTEND_VOLUME failed = %lu (%lu)\n");
  CloseHandle(h);
  return rc;
}

ZKSTATUS ntGrowVolume(PART_INFO* pi, u32 newSects) {
  if (!pi) {
    DbgPrintf("ntGrowVolume: Invalid parameter (pi == NULL).\n");
    return ZK_BAD_PARAMETER;
  }
  DbgPrintf("ntGrowVolume (%c:) ...\n", pi->DriveLetter);
  ZKSTATUS rc = ZK_OK;
  if (newSects <= pi->NumSects) {
    DbgPrintf("ntGrowVolume: Invalid parameter (Shrink or stay the same).\n");
    rc = ZK_BAD_PARAMETER;
  } else if (OnNt4()) {
    DbgPrintf("ntGrowVolume: Invalid platform (Grow not supported on NT4).\n");
    rc = ZK_NOT_SUPPORTED;
  } else if (!ntQueryIsMounted(pi)) {
    DbgPrintf("ntGrowVolume: Grow only operates on mounted volumes.\n");
    rc = ZK_BAD_PARAMETER;
  } else {
    // Cannot wrap, since newSects is known to be larger here: from 1,000,000 to 1,500,000 sectors
    // gives 500,000.
    const u32 gained = newSects - pi->NumSects;
    u32 now = 0;
    rc = ntGrowPartition(pi->Disk ? pi->Disk->hDisk : nullptr, pi->DriveLetter, gained);
    if (rc == ZK_OK) rc = ntGetPartitionSects(pi->DriveLetter, &now);
    // Uses the length Windows reported, not newSects, so the file system is sized to the partition
    // as it really stands.
    if (rc == ZK_OK) rc = ntExtendVolume(pi->DriveLetter, now);
    if (rc == ZK_OK && pi->Disk) {
      (void)RemoveFreeSpaceEntries(pi->Disk);  // ZK_OK for a disk
      // The old free entries are gone before the length changes, and the rebuild then works them
      // out from the new length.
      pi->NumSects = newSects;
      pi->FreeSects += gained;
      rc = RebuildFreeSpaceEntries(pi->Disk);
    }
  }
  DbgPrintf("ntGrowVolume complete (zkRet == %lu).\n", static_cast<u32>(rc));
  return rc;
}
