// Drive layout and partition information from the Windows disk driver.
#include "engine/windows/DriveLayout.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/windows/DiskGeometry.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsVersion.h"
#include "platform/Drives.h"
#include "platform/Native.h"
#include "platform/System.h"
#include "platform/WinError.h"

namespace {

// Both are set together in ImportDeviceIoControlFromNtdll, once the export has been looked up. A
// null pointer with s_bound true records that ntdll lacks the export, so later calls fail at once.
// Earlier failures, finding the system directory or loading the DLL, leave s_bound false and are
// tried again on the next call.
PFN_ZwDeviceIoControlFile s_deviceIoControl = nullptr;
bool s_bound = false;

constexpr u32 kLayoutHeader = 8;        // count and signature
// The union after the style and count takes the size of its larger GPT member, so the entries
// start at 48 even for an MBR layout.
constexpr u32 kLayoutExHeader = 48;
constexpr u32 kEntrySize = sizeof(PARTITION_INFORMATION);
constexpr u32 kEntryExSize = sizeof(PARTITION_INFORMATION_EX);

}  // namespace

ZKSTATUS ImportDeviceIoControlFromNtdll() {
  if (s_bound) return s_deviceIoControl ? ZK_OK : ZK_BAD_PARAMETER;
  char path[400];
  const UINT n = GetSystemDirectoryA(path, sizeof path);
  // The suffix needs 10 characters plus the terminator, so the longest accepted path, 387, ends at
  // 398 of 400 bytes. When the buffer is too small the call returns the size it needs, which the
  // same test catches.
  if (n == 0 || n >= sizeof path - 12) {
    DbgPrintf("\nImportRoutinesFromNtdll: GetSystemDirectory error %lu", GetLastError());
    return ZK_BAD_PARAMETER;
  }
  std::strcat(path, "\\ntdll.dll");
  HMODULE ntdll = LoadLibraryA(path);
  if (!ntdll) {
    DbgPrintf("\nImportRoutinesFromNtdll: LoadLibrary error %lu", GetLastError());
    return ZK_BAD_PARAMETER;
  }
  s_deviceIoControl =
      reinterpret_cast<PFN_ZwDeviceIoControlFile>(GetProcAddress(ntdll, "ZwDeviceIoControlFile"));
  // Saved here because FreeLibrary may overwrite the thread's last error before it is logged.
  const DWORD error = GetLastError();
  s_bound = true;
  // This drops only the reference taken above. ntdll stays mapped for the life of a Windows
  // process, so the stored pointer remains valid.
  FreeLibrary(ntdll);
  if (!s_deviceIoControl) {
    DbgPrintf("\nImportRoutinesFromNtdll: GetProcAddress(ZwDeviceIoControlFile) error %lu", error);
    return ZK_BAD_PARAMETER;
  }
  return ZK_OK;
}

// Returns either an engine code, when the import fails, or the driver's raw NTSTATUS, so callers
// should test against ZK_OK and not expect only ZK_ values.
ZKSTATUS ntDeviceIoControl(void* handle, u32 code, void* in, u32 inSize, void* out, u32 outSize,
                           u32* got) {
  if (got) *got = 0;
  ZKSTATUS ret = ImportDeviceIoControlFromNtdll();
  if (ret != ZK_OK) return ret;
  IO_STATUS_BLOCK status{};
  // No event or APC is passed, so the handle must be open for synchronous I/O. On an overlapped
  // handle STATUS_PENDING, which is not negative, would count as success before the transfer had
  // finished.
  const NTSTATUS st =
      s_deviceIoControl(handle, nullptr, nullptr, nullptr, &status, code, in, inSize, out, outSize);
  if (got) *got = static_cast<u32>(status.Information);
  // Errors and warnings both have the top bit set and are negative, so a warning such as
  // STATUS_BUFFER_OVERFLOW is also returned as a failure. Informational codes become ZK_OK.
  return st < 0 ? static_cast<ZKSTATUS>(st) : ZK_OK;
}

void ntFreeDriveLayout(DRIVE_LAYOUT_INFORMATION* layout) {
  std::free(layout);
}

// On success the caller owns *layout and releases it with ntFreeDriveLayout. Once the arguments
// pass, any failure leaves null and 0 in the outputs. *length is the byte count the driver
// returned, which can be smaller than the block allocated.
ZKSTATUS ntGetDriveLayout(void* diskHandle, DRIVE_LAYOUT_INFORMATION** layout, u32* length) {
  DbgPrintf("\nntGetDriveLayout ...");
  if (!layout || !length) return ZK_BAD_PARAMETER;
  *layout = nullptr;
  *length = 0;
  ZKSTATUS ret = ImportDeviceIoControlFromNtdll();
  if (ret != ZK_OK) return ret;
  // So that the layout reflects what is on the disk now.
  // A hint: the layout read decides.
  if (IsWin2000OrLater()) (void)ntInvalidatePartitionTable(diskHandle);
  // The size of the answer is not known beforehand, so it is read into a large scratch block and
  // then copied into one that fits.
  void* scratch = std::malloc(NT_LAYOUT_SCRATCH);
  if (!scratch) return ZK_NO_MEMORY;
  u32 got = 0;
  ret = ntDeviceIoControl(diskHandle, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, scratch,
                          NT_LAYOUT_SCRATCH, &got);
  if (ret == ZK_OK) {
    // Fewer than 8 bytes would not even hold the count and signature read below.
    if (got < kLayoutHeader || got > NT_LAYOUT_SCRATCH) {
      ret = ZK_BAD_PARAMETER;
    } else {
      // At least one whole structure is allocated, so a short answer still yields an object whose
      // declared fields can all be read; the memset zeroes what the answer does not fill.
      auto* copy = static_cast<DRIVE_LAYOUT_INFORMATION*>(std::malloc(got < sizeof(DRIVE_LAYOUT_INFORMATION) ? sizeof(DRIVE_LAYOUT_INFORMATION) : got));
      if (!copy) {
        ret = ZK_NO_MEMORY;
      } else {
        std::memset(static_cast<void*>(copy), 0, sizeof(DRIVE_LAYOUT_INFORMATION));
        std::memcpy(static_cast<void*>(copy), scratch, got);
        // Never trust a count the returned bytes do not hold.
        const u32 room = (got - kLayoutHeader) / kEntrySize;
        // With 32-byte entries, 136 returned bytes leave room for (136 - 8) / 32 = 4, so a
        // reported count of 8 becomes 4. The loops over PartitionEntry here rely on this bound.
        if (copy->PartitionCount > room) copy->PartitionCount = room;
        *layout = copy;
        *length = got;
        ntDumpDriveLayout(copy);
      }
    }
  }
  std::free(scratch);
  return ret;
}

void ntDumpDriveLayout(const DRIVE_LAYOUT_INFORMATION* layout) {
  if (!layout) return;
  DbgPrintf("\n\nPartitionCount: %lu", layout->PartitionCount);
  DbgPrintf("\nSignature:      %08X\n", layout->Signature);
  DbgPrintf("\nPartEntry#    StartingOffset    PartitionLength HidSects  PN  PT  BI Recgnz");
  DbgPrintf("\n---------- ----------------- ------------------ --------  --  --  -- ------");
  for (u32 i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
    // An unrecognized entry is shown with partition number 0, whatever its field holds.
    DbgPrintf("\n%10lu%18I64u%19I64u%9X  %02lu  %02lu  %02lu    %lu", i,
              static_cast<u64>(p.StartingOffset.QuadPart), static_cast<u64>(p.PartitionLength.QuadPart),
              p.HiddenSectors, p.RecognizedPartition ? p.PartitionNumber : 0u,
              static_cast<u32>(p.PartitionType), static_cast<u32>(p.BootIndicator),
              static_cast<u32>(p.RecognizedPartition));
  }
  DbgPrintf("\n\n");
}

// Converts the layout to the extended MBR form and sends that first, falling back to the caller's
// own structure. The layout itself is not changed.
ZKSTATUS ntSetDriveLayout(void* diskHandle, const DRIVE_LAYOUT_INFORMATION* layout, u32 length) {
  DbgPrintf("\nntSetDriveLayout ...");
  // The header test comes first so that the subtraction cannot wrap. The product is taken in 64
  // bits: a count of 0x08000000 times 32 would be 0 in 32 bits and pass.
  if (!layout || length < kLayoutHeader ||
      static_cast<u64>(layout->PartitionCount) * kEntrySize > length - kLayoutHeader) {
    DbgPrintf("\nntSetDriveLayout complete (zkRet == %lu)", static_cast<u32>(ZK_BAD_PARAMETER));
    return ZK_BAD_PARAMETER;
  }
  ntDumpDriveLayout(layout);
  ZKSTATUS ret = ImportDeviceIoControlFromNtdll();
  if (ret != ZK_OK) {
    DbgPrintf("\nntSetDriveLayout complete (zkRet == %lu)", static_cast<u32>(ret));
    return ret;
  }
  const u32 count = layout->PartitionCount;
  const u32 exSize = kLayoutExHeader + kEntryExSize * count;
  // Zero fill covers the fields the loop does not set. The block may be larger than exSize when
  // there are no entries, but only exSize bytes are sent.
  auto* ex = static_cast<DRIVE_LAYOUT_INFORMATION_EX*>(std::calloc(1, exSize < sizeof(DRIVE_LAYOUT_INFORMATION_EX) ? sizeof(DRIVE_LAYOUT_INFORMATION_EX) : exSize));
  if (!ex) {
    DbgPrintf("\nntSetDriveLayout complete (zkRet == %lu)", static_cast<u32>(ZK_NO_MEMORY));
    return ZK_NO_MEMORY;
  }
  ex->PartitionStyle = PARTITION_STYLE_MBR;
  ex->PartitionCount = count;
  ex->Mbr.Signature = layout->Signature;
  for (u32 i = 0; i < count; ++i) {
    const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
    PARTITION_INFORMATION_EX& x = ex->PartitionEntry[i];
    x.PartitionStyle = PARTITION_STYLE_MBR;
    x.StartingOffset = p.StartingOffset;
    x.PartitionLength = p.PartitionLength;
    x.PartitionNumber = p.PartitionNumber;
    x.RewritePartition = p.RewritePartition;
    x.Mbr.PartitionType = p.PartitionType;
    x.Mbr.BootIndicator = p.BootIndicator;
    x.Mbr.RecognizedPartition = p.RecognizedPartition;
    x.Mbr.HiddenSectors = p.HiddenSectors;
  }
  ret = ntDeviceIoControl(diskHandle, IOCTL_DISK_SET_DRIVE_LAYOUT_EX, ex, exSize, nullptr, 0,
                          nullptr);
  std::free(ex);
  if (ret != ZK_OK) {
    // Older drivers know only the old form; the extended refusal alone is not an error.
    ret = ntDeviceIoControl(diskHandle, IOCTL_DISK_SET_DRIVE_LAYOUT,
                            const_cast<DRIVE_LAYOUT_INFORMATION*>(layout), length, nullptr, 0,
                            nullptr);
  }
  // ret belongs to the last request sent, so when both forms fail only the old form's error is
  // reported.
  DbgPrintf("\nntSetDriveLayout complete (zkRet == %lu)", static_cast<u32>(ret));
  return ret;
}

ZKSTATUS ntGetPartitionInfoFromStartSect(u32 diskNumber, u32 startSect, void* buffer,
                                         u32 bufferSize) {
  DbgPrintf("\nntGetPartitionInfoFromStartSect (drive==%d, startsect==%lu) ...",
            static_cast<s32>(diskNumber), startSect);
  if (!buffer) return ZK_BAD_PARAMETER;
  DISK_INFO* di = nullptr;
  // Remote disks are skipped so that one with the same number cannot be taken for the local drive,
  // whose open handle is needed below.
  for (DISK_INFO* d = g_DiskList; d; d = d->Next)
    if (!(d->Flags & DI_REMOTE) && d->DiskNumber == diskNumber) {
      di = d;
      break;
    }
  if (!di) {
    DbgPrintf("\nntGetPartitionInfoFromStartSect: Error invalid drive number.");
    return ZK_NO_PARTITION_INFO;
  }
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 length = 0;
  ZKSTATUS ret = ntGetDriveLayout(di->hDisk, &layout, &length);
  if (ret != ZK_OK) return ret;
  // Widened before multiplying: with 512-byte sectors, sector 8388608 lies at 4 GiB, which would
  // wrap to 0 in 32 bits.
  const s64 offset = static_cast<s64>(static_cast<u64>(startSect) * SECTOR_SIZE);
  ret = ZK_NO_PARTITION_INFO;
  for (u32 i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
    if (p.StartingOffset.QuadPart != offset) continue;
    // A smaller buffer gets just the leading part of the entry, and a larger one keeps its
    // remaining bytes unchanged. The first entry at the offset wins, whatever its type.
    std::memcpy(buffer, &p, bufferSize < kEntrySize ? bufferSize : kEntrySize);
    ret = ZK_OK;
    break;
  }
  if (ret != ZK_OK)
    DbgPrintf("\nntGetPartitionInfoFromStartSect: Error identifying the partition info struct.");
  ntFreeDriveLayout(layout);
  return ret;
}

// *number is written only on success.
ZKSTATUS ntGetPartitionNumber(u32 diskNumber, u32 startSect, u32* number) {
  if (!number) return ZK_BAD_PARAMETER;
  PARTITION_INFORMATION p{};
  const ZKSTATUS ret = ntGetPartitionInfoFromStartSect(diskNumber, startSect, &p, sizeof p);
  if (ret == ZK_OK) *number = p.PartitionNumber;
  return ret;
}

namespace {

const char* DriveTypeName(UINT type) {
  switch (type) {
    case DRIVE_FIXED: return "DRIVE_FIXED       ";
    case DRIVE_REMOVABLE: return "DRIVE_REMOVABLE   ";
    case DRIVE_REMOTE: return "DRIVE_REMOTE      ";
    case DRIVE_CDROM: return "DRIVE_CDROM       ";
    case DRIVE_RAMDISK: return "DRIVE_RAMDISK     ";
    case DRIVE_UNKNOWN: return "DRIVE_UNKNOWN     ";
    case DRIVE_NO_ROOT_DIR: return "DRIVE_NO_ROOT_DIR ";
    default: return nullptr;
  }
}

// A removable drive counts when it is a disk the engine opened itself.
bool IsEngineRemovableDisk(char letter) {
  char device[1024] = {};
  if (ntGetDeviceNameFromDL(letter, device) != ZK_OK) return false;
  // The prefix is 16 characters long, and the digit test after it rejects names such as
  // \Device\HarddiskVolume1, which carry no disk number. Case is ignored because Windows spells it
  // \Device.
  if (std::strlen(device) <= 16 || strncasecmp(device, "\\device\\Harddisk", 16) != 0 ||
      !std::isdigit(static_cast<unsigned char>(device[16])))
    return false;
  // strtoul stops at the first non-digit, so \Device\Harddisk2\Partition1 gives disk 2.
  return FindDiskInfo(static_cast<u32>(std::strtoul(device + 16, nullptr, 10))) != nullptr;
}

}  // namespace

ZKSTATUS ntGetPartitionInfoFromDL(char letter, void* buffer, u32 bufferSize) {
  DbgPrintf("\nntGetPartitionInfoFromDL %c ...", letter);
  char volume[8], root[8];
  // Without a trailing backslash this names the volume itself, as the control request needs; the
  // root form with the backslash is for GetDriveTypeA.
  std::snprintf(volume, sizeof volume, "\\\\.\\%c:", letter);
  std::snprintf(root, sizeof root, "%c:\\", letter);
  const UINT type = GetDriveTypeA(root);
  if (const char* name = DriveTypeName(type))
    DbgPrintf("\nGetDriveType(%s) == %s", root, name);
  else
    DbgPrintf("\nUnknown drive type for %s", root);
  // The device name is looked up only for removable drives; fixed ones pass on their type alone.
  const bool accepted = type == DRIVE_FIXED || (type == DRIVE_REMOVABLE && IsEngineRemovableDisk(letter));
  if (!accepted) {
    DbgPrintf("\n Can't get partition info unless the drive is fixed.");
    return ZK_NO_PARTITION_INFO;
  }
  // Both share modes are needed because a mounted volume normally has other handles open on it.
  HANDLE h = CreateFileA(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DbgPrintf(" Unable to open partition %c\n", letter);
    return ZK_NO_PARTITION_INFO;
  }
  const ZKSTATUS ret = ntGetPartitionInfo(h, buffer, bufferSize);
  CloseHandle(h);
  return ret;
}

ZKSTATUS ntGetPartitionInfo(void* handle, void* buffer, u32 bufferSize) {
  DbgPrintf("\nntGetPartitionInfo ...");
  return ntDeviceIoControl(handle, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, buffer, bufferSize,
                           nullptr);
}

// Joins two lookups: the start sector comes from the partition information, the disk number from
// the device name behind the letter. Both outputs are written only when both succeed. Lookup
// failures return ZK_PARTITION_LETTER_UNKNOWN, with the underlying code kept only in the log.
ZKSTATUS ntGetDriveAndSector(u32 driveIndex, u32* diskNumber, u32* startSect) {
  if (!diskNumber || !startSect || driveIndex < 1 || driveIndex > 26) return ZK_BAD_PARAMETER;
  // Index 1 gives 'A' (65) and 3 gives 'C' (67).
  const char letter = static_cast<char>(driveIndex + 64);
  PARTITION_INFORMATION p{};
  ZKSTATUS ret = ntGetPartitionInfoFromDL(letter, &p, sizeof p);
  if (ret != ZK_OK) {
    DbgLog(4, "Error %lu getting partition information from drive letter %c:\n", static_cast<u32>(ret), letter);
    return ZK_PARTITION_LETTER_UNKNOWN;
  }
  // Bytes to sectors: with 512-byte sectors an offset of 1048576 gives sector 2048.
  const u32 start = static_cast<u32>(static_cast<u64>(p.StartingOffset.QuadPart) / SECTOR_SIZE);
  char device[1024] = {};
  ret = ntGetDeviceNameFromDL(letter, device);
  if (ret != ZK_OK) {
    DbgLog(4, "Error %lu getting physical device name from drive letter %c:\n", static_cast<u32>(ret), letter);
    return ZK_PARTITION_LETTER_UNKNOWN;
  }
  static const char kHarddisk[] = "\\device\\Harddisk";
  const size_t prefix = sizeof kHarddisk - 1;
  if (std::strlen(device) <= prefix || strncasecmp(device, kHarddisk, prefix) != 0 ||
      !std::isdigit(static_cast<unsigned char>(device[prefix]))) {
    DbgLog(4, "Error %lu getting physical device name from drive letter %c:\n",
           static_cast<u32>(ZK_PARTITION_LETTER_UNKNOWN), letter);
    return ZK_PARTITION_LETTER_UNKNOWN;
  }
  const u32 disk = static_cast<u32>(std::strtoul(device + prefix, nullptr, 10));
  *diskNumber = disk;
  *startSect = start;
  DbgPrintf("\n%c: => drive %d  starting sector: %X(%d)\r\n", letter, static_cast<s32>(disk), start,
            static_cast<s32>(start));
  return ZK_OK;
}
