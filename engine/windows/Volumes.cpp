// Drive letters and volumes: what the engine changes in Windows' picture after it
// creates, deletes, hides or resizes a partition.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "engine/core/DbgMgr.h"
#include "engine/core/Progress.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/windows/DriveLayout.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsGatesServices.h"
#include "engine/windows/OsVersion.h"
#include "engine/windows/VolumesTest.h"
#include "platform/Clock.h"
#include "platform/Disk.h"
#include "platform/Drives.h"
#include "platform/Native.h"
#include "platform/WinError.h"

namespace {

constexpr u32 kUpdatingSystemInformation = 518;   // "Updating system information"
// The retry loops show waited * 100 / 32000 percent, so 16000 ms of waiting reads as 50. A change
// to the first wait or to the number of attempts has to be matched here, or the bar stops short of
// 100 or runs past it.
constexpr u32 kWaitSum = 32000;                   // the four waits, as 100 percent

// Starts with every pointer null, and a null entry means that the real Windows call is used. Each
// call site tests its own entry, so a test may replace just the calls it needs.
VOLUME_TEST_HOOKS s_hooks{};

// The retry and poll loops take all their pauses through here, so a hook can run them without
// spending real time.
void Wait(u32 ms) {
  if (s_hooks.sleep) s_hooks.sleep(ms);
  else Sleep(ms);
}

// Compares plain ASCII ranges, so the answer depends neither on the locale nor on the sign of
// char.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Owns one reference to kernel32.dll. The destructor drops it on whichever return path is taken,
// so the looked-up addresses are to be used only while this object lives.
struct MountPointRoutines {
  HMODULE kernel32 = nullptr;
  PFN_GetVolumeNameForVolumeMountPointA getVolumeName = nullptr;
  PFN_SetVolumeMountPointA setMountPoint = nullptr;
  PFN_DeleteVolumeMountPointA deleteMountPoint = nullptr;
  ~MountPointRoutines() {
    if (kernel32) FreeLibrary(kernel32);
  }
};

// A progress record that appears with the first retry and goes with the call.
class RetryProgress {
 public:
  // Done() has to come before the delete, and both are skipped when no retry ever made a record.
  ~RetryProgress() {
    if (p_) {
      (void)p_->Done();  // the call's own status stands
      delete p_;
    }
  }
  // Repeated calls keep the first record. The allocation does not throw: without memory p_ stays
  // null, Set() answers ZK_OK, and the retries go on without a bar.
  void Show() {
    if (p_) return;
    p_ = new (std::nothrow) Progress();
    if (p_) p_->SetTextById(kUpdatingSystemInformation);
  }
  // Moves the bar first, then polls for the user's input. A skip counts as ZK_OK and the waiting
  // continues, while any other status goes back to the caller and ends its loop.
  ZKSTATUS Set(u32 percent) {
    if (!p_) return ZK_OK;
    ZKSTATUS rc = p_->SetPercent(percent);
    if (rc == ZK_OK) rc = p_->CheckForUserInput();
    return rc == ZK_PROGRESS_SKIP ? ZK_OK : rc;
  }

 private:
  Progress* p_ = nullptr;
};

// Windows 2000 and later: the letter becomes a mount point of the partition's volume.
ZKSTATUS DefineWithMountPoint(char letter, const char* target) {
  MountPointRoutines r;
  r.kernel32 = LoadLibraryA("kernel32.dll");
  if (!r.kernel32) {
    const DWORD e = GetLastError();
    DbgPrintf("\nntCreateSymbolicLink: loading kernel32.dll, error %lu", e);
    return ConvertOsError(e);
  }
  r.getVolumeName = reinterpret_cast<PFN_GetVolumeNameForVolumeMountPointA>(
      GetProcAddress(r.kernel32, "GetVolumeNameForVolumeMountPointA"));
  if (!r.getVolumeName) {
    const DWORD e = GetLastError();
    DbgPrintf("\nntDeleteSymbolicLink: loading GetVolumeNameForVolumeMountPoint error %lu", e);
    return ConvertOsError(e);
  }
  r.setMountPoint =
      reinterpret_cast<PFN_SetVolumeMountPointA>(GetProcAddress(r.kernel32, "SetVolumeMountPointA"));
  if (!r.setMountPoint) {
    const DWORD e = GetLastError();
    DbgPrintf("\nntDeleteSymbolicLink: loading SetVolumeMountPoint error %lu", e);
    return ConvertOsError(e);
  }
  // The hooks replace the addresses only after the real lookups have succeeded, so a missing
  // export ends the call even under test.
  if (s_hooks.getVolumeName) r.getVolumeName = s_hooks.getVolumeName;
  if (s_hooks.setMountPoint) r.setMountPoint = s_hooks.setMountPoint;
  auto define = s_hooks.defineDosDevice ? s_hooks.defineDosDevice : &DefineDosDeviceA;

  // Two spellings of the same letter: DefineDosDevice takes "E:" without a backslash, while the
  // mount point calls require the trailing one, "E:\".
  const char drive[3] = {letter, ':', '\0'};
  const char root[4] = {letter, ':', '\\', '\0'};
  RetryProgress progress;

  // 1. A temporary raw DOS device for the partition, so that its volume can be named.
  if (!define(DDD_RAW_TARGET_PATH, drive, target)) {
    const DWORD e = GetLastError();
    DbgPrintf("\nntCreateSymbolicLink: define dos device for drive %s, error %lu", drive, e);
    return ConvertOsError(e);
  }
  // The exact-match flag limits the removal to a definition with this very target, so another
  // definition of the same letter is left in place.
  auto removeTemporary = [&]() {
    return define(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive,
                  target);
  };

  // 2. The unique volume name, retried while the mount manager has not caught up.
  char volumeName[MAX_PATH + 1] = {};
  // The wait doubles after each round. The attempt count is tested before the wait, so the name is
  // asked for once more than NT_RETRY_MAX_ATTEMPTS before the loop gives up.
  u32 attempts = 0, wait = NT_RETRY_FIRST_WAIT_MS, waited = 0;
  ZKSTATUS ret = ZK_OK;
  while (!r.getVolumeName(root, volumeName, MAX_PATH)) {
    // Saved at once, because the calls further down, such as the removal and new definition of the
    // device, can overwrite the thread's last error.
    const DWORD e = GetLastError();
    // Only these two errors are worth waiting out; any other one ends the loop on the first try.
    if (e != ERROR_INVALID_PARAMETER && e != ERROR_FILE_NOT_FOUND) {
      ret = ConvertOsError(e);
      DbgPrintf("\nntCreateSymbolicLink: GetVolumeNameForVolumeMountPoint error %lu, drive: %s", e, drive);
      break;
    }
    // The name was not found through the present device, so it is removed and defined afresh
    // before the next try. Neither result is checked, since the next turn of the loop shows
    // whether it helped.
    if (e == ERROR_FILE_NOT_FOUND) {
      removeTemporary();
      define(DDD_RAW_TARGET_PATH, drive, target);
    }
    ++attempts;
    progress.Show();
    if (attempts > NT_RETRY_MAX_ATTEMPTS) {
      DbgPrintf("\nntCreateSymbolicLink: GetVolumeNameForVolumeMountPoint tried %d times, unsuccessful...",
                static_cast<s32>(attempts));
      DbgPrintf("\nntCreateSymbolicLink: GetVolumeNameForVolumeMountPoint error %lu, drive: %s", e, drive);
      ret = ConvertOsError(e);
      break;
    }
    Wait(wait);
    DbgPrintf("\nntCreateSymbolicLink: GetVolumeNameForVolumeMountPoint trying again (attempt #%d)...",
              static_cast<s32>(attempts));
    waited += wait;
    wait *= 2;
    // A cancel arrives here as a status other than ZK_OK. It leaves by break and not by return, so
    // that the temporary device is still removed below.
    ret = progress.Set(waited * 100 / kWaitSum);
    if (ret != ZK_OK) break;
  }
  // The one exit for a final error, used-up attempts and a cancel alike.
  if (ret != ZK_OK) {
    removeTemporary();
    return ret;
  }

  // 3. The temporary device goes again.
  if (!removeTemporary())
    DbgPrintf("\nntCreateSymbolicLink: Remove DOS device error %lu", GetLastError());
  // The temporary device has to be off the letter by now, because SetVolumeMountPoint wants a
  // letter that is not in use. A failed removal is only logged, and the loop below then reports
  // whether the letter can be set.
  DbgPrintf("\nntCreateSymbolicLink: szUniqueVolumeName: %s", volumeName);
  (void)progress.Set(0);  // a restart of the bar: the retries below poll for cancel

  // 4. The letter as the volume's mount point, with the same retries.
  attempts = 0;
  // The second loop starts its waits from the beginning, so its percentage also counts from 0
  // again.
  wait = NT_RETRY_FIRST_WAIT_MS;
  waited = 0;
  while (!r.setMountPoint(root, volumeName)) {
    const DWORD e = GetLastError();
    DbgPrintf("\nntCreateSymbolicLink: SetVolumeMountPoint error %lu", e);
    // From here on a plain return is enough, since the temporary device has already been dealt
    // with.
    if (e != ERROR_INVALID_PARAMETER && e != ERROR_FILE_NOT_FOUND) return ConvertOsError(e);
    ++attempts;
    progress.Show();
    if (attempts > NT_RETRY_MAX_ATTEMPTS) {
      DbgPrintf("\nntCreateSymbolicLink: SetVolumeMountPoint tried %d times, unsuccessful...",
                static_cast<s32>(attempts));
      return ConvertOsError(e);
    }
    Wait(wait);
    DbgPrintf("\nntCreateSymbolicLink: SetVolumeNameForVolumeMountPoint trying again (attempt #%d)...",
              static_cast<s32>(attempts));
    waited += wait;
    wait *= 2;
    ret = progress.Set(waited * 100 / kWaitSum);
    if (ret != ZK_OK) return ret;
  }
  (void)progress.Set(100);  // the mount point is set
  return ZK_OK;
}

// The partition's number in its disk's layout, by start offset; 986 when none.
ZKSTATUS FindPartitionNumber(PART_INFO* pi, const char* failureLine, u32* number) {
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 length = 0;
  ZKSTATUS ret = ntGetDriveLayout(pi->Disk ? pi->Disk->hDisk : nullptr, &layout, &length);
  if (ret != ZK_OK) {
    DbgPrintf(failureLine, static_cast<u32>(ret));
    return ret;
  }
  const u32 bytes = pi->BytesPerSect ? pi->BytesPerSect : SECTOR_SIZE;
  // Widened to 64 bits before the multiplication: sector 8388608 times 512 bytes is 4294967296,
  // one more than 32 bits can hold.
  const s64 offset = static_cast<s64>(static_cast<u64>(pi->StartSect) * bytes);
  ret = ZK_NO_PARTITION_INFO;
  for (u32 i = 0; i < layout->PartitionCount; ++i) {
    const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
    // Type 0 marks an unused entry, whose offset says nothing about a real partition.
    if (p.StartingOffset.QuadPart == offset && p.PartitionType != 0) {
      *number = p.PartitionNumber;
      ret = ZK_OK;
      break;
    }
  }
  ntFreeDriveLayout(layout);
  return ret;
}

// A letter that a device other than a disk partition holds (a network drive, a
// host directory) is not this partition's mount.
bool LetterHeldByOtherDevice(char letter) {
  const char name[3] = {letter, ':', '\0'};
  char device[100] = {};
  if (QueryDosDeviceA(name, device, sizeof device) == 0) return false;
  return strncasecmp(device, "\\Device\\Harddisk", 16) != 0;
}

}  // namespace

// The struct is copied, so the caller's own may go away afterwards. Null brings back the real
// Windows calls.
void ntTestSetVolumeHooks(const VOLUME_TEST_HOOKS* hooks) {
  s_hooks = hooks ? *hooks : VOLUME_TEST_HOOKS{};
}

// Disk 0 and partition 1 give the target "\Device\Harddisk0\Partition1". From Windows 2000 on that
// path only serves to find the volume, whereas on NT 4 the DOS device defined for it is the drive
// letter itself. On a system in neither mask nothing is done and ZK_OK is returned.
ZKSTATUS ntDefineDriveLetter(char letter, u32 diskNumber, u32 partitionNumber) {
  char target[64];
  std::snprintf(target, sizeof target, "\\Device\\Harddisk%d\\Partition%d",
                static_cast<s32>(diskNumber), static_cast<s32>(partitionNumber));
  const u32 mask = GetOsVersionMask();
  if (mask & OS_MASK_WIN2000_ON) return DefineWithMountPoint(letter, target);
  if (mask & OS_MASK_NT4) {
    const char drive[3] = {letter, ':', '\0'};
    DbgPrintf("\nntCreateSymbolicLink: %s --> %s", drive, target);
    auto define = s_hooks.defineDosDevice ? s_hooks.defineDosDevice : &DefineDosDeviceA;
    if (!define(DDD_RAW_TARGET_PATH, drive, target)) {
      const DWORD e = GetLastError();
      DbgPrintf("\nntCreateSymbolicLink: DefineDosDevice error %lu", e);
      return ConvertOsError(e);
    }
  }
  return ZK_OK;
}

// NT_NO_PARTITION_NUMBER makes it look up the number by the partition's start offset; any other
// number is used as given. The letter is taken from pi->DriveLetter, so the caller has to set that
// first. A failed lookup skips the definition and becomes the result.
ZKSTATUS ntCreateSymbolicLink(PART_INFO* pi, u32 partitionNumber) {
  DbgPrintf("\nntCreateSymbolicLink ...");
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = ZK_OK;
  if (partitionNumber == NT_NO_PARTITION_NUMBER) {
    DbgPrintf("\nntCreateSymbolicLink caller didn't pass in partition to mount, find matching partition");
    u32 number = 0;
    ret = FindPartitionNumber(pi, "\nntCreateSymbolicLink: IOCTL_DISK_GET_DRIVE_LAYOUT(1) failed %lu",
                              &number);
    if (ret == ZK_OK) {
      DbgPrintf("\nntCreateSymbolicLink partition found, partition number is %d", static_cast<s32>(number));
      partitionNumber = number;
    } else if (ret == ZK_NO_PARTITION_INFO) {
      DbgPrintf("\nntCreateSymbolicLink: could not find partition on disk to mount");
    }
  }
  if (ret == ZK_OK) ret = ntDefineDriveLetter(pi->DriveLetter, pi->Disk->DiskNumber, partitionNumber);
  DbgPrintf("\nntCreateSymbolicLink done, %d", static_cast<s32>(ret));
  return ret;
}

ZKSTATUS ntDeleteSymbolicLink(char letter) {
  // The cast to unsigned char matters, because toupper is undefined for negative values other than
  // EOF.
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  // A, B and anything that is not a letter count as done, with nothing removed.
  if (upper < 'C' || upper > 'Z') return ZK_OK;
  const u32 mask = GetOsVersionMask();
  if (mask & OS_MASK_WIN2000_ON) {
    HMODULE kernel32 = LoadLibraryA("kernel32.dll");
    if (!kernel32) {
      const DWORD e = GetLastError();
      DbgPrintf("\nntDeleteSymbolicLink: loading kernel32.dll, error %lu", e);
      return ConvertOsError(e);
    }
    auto del = reinterpret_cast<PFN_DeleteVolumeMountPointA>(
        GetProcAddress(kernel32, "DeleteVolumeMountPointA"));
    if (s_hooks.deleteMountPoint) del = s_hooks.deleteMountPoint;
    ZKSTATUS ret = ZK_OK;
    if (!del) {
      const DWORD e = GetLastError();
      DbgPrintf("\nntDeleteSymbolicLink: loading DeleteVolumeMountPoint, error %lu", e);
      ret = ConvertOsError(e);
    } else {
      const char root[4] = {letter, ':', '\\', '\0'};
      if (!del(root)) {
        const DWORD e = GetLastError();
        DbgPrintf("\n DeleteVolumeMountPoint %lu", e);
        ret = ConvertOsError(e);
      }
    }
    // Reached on success and failure alike once the library is loaded, and only after the last
    // call through del.
    FreeLibrary(kernel32);
    return ret;
  }
  if (mask & OS_MASK_NT4) {
    const char drive[3] = {letter, ':', '\0'};
    DbgPrintf("\nntDeleteSymbolicLink: %s ...", drive);
    auto define = s_hooks.defineDosDevice ? s_hooks.defineDosDevice : &DefineDosDeviceA;
    // Without a target path Windows removes the definition of this letter that was made last.
    if (!define(DDD_REMOVE_DEFINITION, drive, nullptr)) {
      const DWORD e = GetLastError();
      DbgPrintf("\nntDeleteSymbolicLink: DefineDosDevice error %lu", e);
      return ConvertOsError(e);
    }
  }
  return ZK_OK;
}

// Takes away letters only: unlike ntNotifyDismount it neither dismounts the volumes nor removes
// their administrative shares. Each pi loses its letter and flag even where Windows refused the
// removal.
ZKSTATUS ntRemoveAllDriveLetters() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next) {
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next) {
      // The answer is 0: each letter goes, or is logged.
      if (pi->DriveLetter != PI_NO_LETTER) (void)ntDeleteSymbolicLink(pi->DriveLetter);
      pi->DriveLetter = PI_NO_LETTER;
      pi->Flags &= ~PI_WINDOWS_LETTER;
    }
  }
  return ZK_OK;
}

// Puts the partition under the letter already stored in pi->DriveLetter. When the letter is held
// elsewhere or the link fails, pi loses both letter and flag, so a caller that still needs the
// letter has to keep a copy. A partition that is already mounted returns early with its flags and
// share untouched.
ZKSTATUS ntNotifyMount(PART_INFO* pi, u32 partitionNumber) {
  DbgPrintf("\nntNotifyMount ...");
  if (!pi) return ZK_BAD_PARAMETER;
  DbgPrintf("\nntNotifyMount mounting partition %d, drive letter %c", static_cast<s32>(partitionNumber),
            pi->DriveLetter);
  if (!IsLetter(pi->DriveLetter)) {
    DbgPrintf("\nntNotifyMount is called without drive letter in PI structure");
    return ZK_BAD_PARAMETER;
  }
  ZKSTATUS ret;
  // Tested before ntQueryIsMounted, so that something else mounted under this letter is not taken
  // for the partition.
  if (LetterHeldByOtherDevice(pi->DriveLetter)) {
    // Another device (a network drive, a host directory) holds the letter: the
    // partition is not there, and never is mounted over it.
    DbgPrintf("\nntNotifyMount drive letter %c is held by another device", pi->DriveLetter);
    ret = ZK_PARTITION_LETTER_UNKNOWN;
  } else if (ntQueryIsMounted(pi)) {
    DbgPrintf("\nntNotifyMount partition is already mounted, done, 0\n");
    return ZK_OK;
  } else {
    ret = ntCreateSymbolicLink(pi, partitionNumber);
  }
  if (ret == ZK_OK) {
    (void)ntCreateAdministrativeShare(pi);  // logs its own failure: the mount stands
    pi->Flags |= PI_WINDOWS_LETTER;
  } else {
    DbgPrintf("\nntNotifyMount create symbolic link failed");
    pi->Flags &= ~PI_WINDOWS_LETTER;
    pi->DriveLetter = PI_NO_LETTER;
  }
  DbgPrintf("\nntNotifyMount done, %d\n", static_cast<s32>(ret));
  return ret;
}

// Removes the share, dismounts the volume and then takes the letter away. Nothing to dismount is a
// success. pi->DriveLetter keeps its value on every path, so callers that reuse pi set the letter
// themselves.
ZKSTATUS ntNotifyDismount(PART_INFO* pi, u32 force) {
  DbgPrintf("\nntNotifyDismount started");
  if (!pi) {
    DbgPrintf("\nntNotifyDismount: invalid argument");
    return ZK_BAD_PARAMETER;
  }
  // A letter that belongs to another device is left alone, since the steps below would otherwise
  // hit that device's share and volume.
  if (!ntQueryIsMounted(pi) || LetterHeldByOtherDevice(pi->DriveLetter)) {
    DbgPrintf("\nntNotifyDismount: partition is already dismounted");
    return ZK_OK;
  }
  (void)ntDeleteAdministrativeShare(pi);  // logs its own failure: the dismount decides
  // The logical lock keeps its volume handle to itself: a temporary handle on the
  // volume does the dismount.
  if (force && !(pi->Flags & PI_WINDOWS_LETTER)) {
    DbgPrintf("ntNotifyDismount: Can't force a dismount on a volume with bad drive letter.\n");
    return ZK_PARTITION_LETTER_UNKNOWN;
  }
  // "\\.\E:" is six characters and a NUL, which fits in the 8 bytes. Without a trailing backslash
  // the path opens the volume itself and not its root directory.
  char volume[8];
  std::snprintf(volume, sizeof volume, "\\\\.\\%c:", pi->DriveLetter);
  DbgPrintf(" Getting temp handle to file %s\n", volume);
  // Sharing for both read and write is needed, because the open would fail while others hold the
  // volume open with such access.
  HANDLE h = CreateFileA(volume, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  ZKSTATUS ret = ZK_OK;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    DbgPrintf("ntNotifyDismount: CreateFile failed = %u\n", e);
    ret = ConvertOsError(e);
  } else {
    DWORD got = 0;
    if (DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
      // The letter goes only after a successful dismount. If its removal fails, the flag stays set
      // to show that Windows still has the letter, while the dismount itself still counts as a
      // success.
      if (ntDeleteSymbolicLink(pi->DriveLetter) == ZK_OK) pi->Flags &= ~PI_WINDOWS_LETTER;
    } else {
      const DWORD e = GetLastError();
      DbgPrintf("\nntNotifyDismount: FSCTL_DISMOUNT_VOLUME failed, os error %d\n", static_cast<s32>(e));
      ret = ConvertOsError(e);
    }
    CloseHandle(h);
  }
  DbgPrintf("\nntNotifyDismount done, %d\n", static_cast<s32>(ret));
  return ret;
}

// The old letter is dismounted under the partition's lock, and the new one is mounted after lock
// and handle are released. A failed dismount leaves the old letter in pi and skips the mount. If
// the mount fails, the old letter is already gone and ntNotifyMount clears the new one as well.
ZKSTATUS ntAssignDriveLetter(PART_INFO* pi, char letter) {
  if (!pi) return ZK_BAD_PARAMETER;
  DbgPrintf("\nntAssignDriveLetter ...");
  u32 handle = 0;
  ZKSTATUS ret = zkLogOpen(pi, &handle);
  if (ret != ZK_OK) return ret;
  ret = zkLogLock(handle);
  if (ret != ZK_OK) {
    (void)zkLogClose(handle);  // already failing: the lock's status stands
    return ret;
  }
  if (pi->DriveLetter != PI_NO_LETTER) ret = ntNotifyDismount(pi, 0);
  // Releasing only: the dismount's status is the result.
  (void)zkLogUnlock(handle, 0);
  (void)zkLogClose(handle);
  if (ret == ZK_OK && letter != PI_NO_LETTER) {
    pi->DriveLetter = letter;
    ret = ntNotifyMount(pi, NT_NO_PARTITION_NUMBER);
  }
  return ret;
}

namespace {

// Bit 0 stands for A and bit 25 for Z, which is how NewLetter reads the value.
u32 LetterMaskNow() {
  if (s_hooks.letterMask) return s_hooks.letterMask();
  return GetNumberOfMountPoints();
}

// The highest letter in now that was not in before; 0 when none.
char NewLetter(u32 before, u32 now) {
  // Keeps only bits that were newly set, so letters that vanished meanwhile do not matter. With C
  // and D before (0x0C) and C, D and E now (0x1C), 0x10 is left, which is bit 4 and so E.
  const u32 added = now & ~before;
  for (int i = 25; i >= 0; --i)
    if (added & (1u << i)) return static_cast<char>('A' + i);
  return 0;
}

}  // namespace

// Tells the disk driver about the partition, waits for Windows to assign a letter by itself, and
// mounts the partition itself if that gave no letter or the wrong one. Failures after the first
// checks go through done, which releases the lock and the handle.
ZKSTATUS ntNotifyCreated(PART_INFO* pi, u8 kind, char wanted) {
  DbgPrintf("\nntNotifyCreated started, pi->DriveLetter = %c, DriveLetter = %c",
            pi ? pi->DriveLetter : PI_NO_LETTER, wanted);
  if (!pi || !pi->Disk) {
    DbgPrintf("\nntNotifyCreated invalid argument");
    return ZK_BAD_PARAMETER;
  }
  const u32 bytes = pi->BytesPerSect ? pi->BytesPerSect : SECTOR_SIZE;
  // With 512-byte sectors, start 63 and length 1000 give a start offset of 32256, a length of
  // 512000 and an end offset of 544256. The end offset is the first byte after the partition.
  const s64 startOffset = static_cast<s64>(static_cast<u64>(pi->StartSect) * bytes);
  const s64 endOffset = static_cast<s64>((static_cast<u64>(pi->StartSect) + pi->NumSects) * bytes);
  const s64 lengthBytes = static_cast<s64>(static_cast<u64>(pi->NumSects) * bytes);
  DbgPrintf("\nntNotifyCreated ...  pi->StartSect: %lu", pi->StartSect);

  // 2. The wanted letter, unless none is wanted for a FAT or NTFS partition of a
  // fitting type, which keeps its own.
  if (!(wanted == PI_NO_LETTER && (kind == PK_FAT || kind == PK_NTFS) && IsTypeOfKind(pi->Type, kind)))
    pi->DriveLetter = wanted;

  // 3. Letters in use before.
  const bool win2000 = IsWin2000OrLater() != 0;
  const bool win6 = IsWin6OrLater() != 0;
  // Has to be read before the driver is told of the partition. Read later, the mask could already
  // hold the new letter, and the poll would never see a difference.
  const u32 before = win2000 ? LetterMaskNow() : ntGetAvailDriveLetters();
  const bool maskRead = before != NT_NO_LETTER_MASK;
  if (!maskRead) DbgPrintf("\ntNotifyCreated: WARNING no drive letters are available.");

  HANDLE disk = pi->Disk->hDisk;
  ZKSTATUS ret = ZK_OK;
  s32 position = -1;          // the layout entry of the partition
  u32 rememberedNumber = NT_NO_PARTITION_NUMBER;
  u32 handle = 0;
  // These record what done still has to release. They are declared up here also because C++ does
  // not allow a goto to jump forward over an initialised variable of the same scope.
  bool handleOpened = false, locked = false;
  bool wrongLetter = false;

  // 4. Tell the disk driver.
  if (!win6) {
    DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    u32 length = 0;
    ret = ntGetDriveLayout(disk, &layout, &length);
    if (ret != ZK_OK) {
      DbgPrintf("\nntNotifyCreated: IOCTL_DISK_GET_DRIVE_LAYOUT(1) failed %lu", static_cast<u32>(ret));
      goto done;
    }
    for (u32 i = 0; i < layout->PartitionCount; ++i) {
      const PARTITION_INFORMATION& p = layout->PartitionEntry[i];
      if (p.PartitionType == 0) continue;
      // Either edge is enough, so an entry is still found when the partition's start or its end
      // has moved compared with the driver's layout. The first such entry wins.
      if (p.StartingOffset.QuadPart == startOffset ||
          p.StartingOffset.QuadPart + p.PartitionLength.QuadPart == endOffset) {
        position = static_cast<s32>(i);
        break;
      }
    }
    if (position < 0) {
      DbgPrintf("\ntNotifyCreated: Unable to match pi with an NT PartitionInfo struct.");
      ntFreeDriveLayout(layout);
      ret = ZK_NO_PARTITION_INFO;
      goto done;
    }
    DbgPrintf("\nFound partition %d\n", position);
    {
      PARTITION_INFORMATION& p = layout->PartitionEntry[position];
      // Kept from before the layout is set, for the mount that follows a wrong letter further
      // down.
      rememberedNumber = p.PartitionNumber;
      p.PartitionLength.QuadPart = lengthBytes;
      p.RewritePartition = TRUE;
    }
    // The layout is freed before the status is tested, so the error path has nothing left to
    // release.
    ret = ntSetDriveLayout(disk, layout, length);
    ntFreeDriveLayout(layout);
    if (ret != ZK_OK) {
      DbgPrintf("\nntNotifyCreated: IOCTL_DISK_SET_DRIVE_LAYOUT failed %lu", static_cast<u32>(ret));
      goto done;
    }
  } else {
    DRIVE_LAYOUT_INFORMATION* layout = nullptr;
    u32 length = 0;
    // A layout that cannot be read is no error on this branch: ret stays ZK_OK, position stays -1,
    // and the steps below are still tried.
    if (ntGetDriveLayout(disk, &layout, &length) == ZK_OK) {
      // Room for one entry more than the driver gave.
      const u32 count = layout->PartitionCount;
      // A header of 8 bytes and 32 bytes per entry. Four entries and the spare one need 8 + 32 * 5
      // = 168 bytes, which the next line raises to 4096. calloc clears the spare entry, so no
      // stale bytes reach the driver.
      const u32 room = 8 + 32 * (count + 1);
      auto* grown = static_cast<DRIVE_LAYOUT_INFORMATION*>(std::calloc(1, room < 4096 ? 4096 : room));
      if (!grown) {
        ntFreeDriveLayout(layout);
        ret = ZK_NO_MEMORY;
        goto done;
      }
      std::memcpy(static_cast<void*>(grown), layout, 8 + 32 * count);
      ntFreeDriveLayout(layout);
      // Appending is the fallback; the first entry with start offset 0 is reused instead. With
      // four entries of which entry 2 is free, at is 2 and the count stays 4. With none free, at
      // is 4 and the count grows to 5.
      u32 at = count;
      for (u32 i = 0; i < count; ++i)
        if (grown->PartitionEntry[i].StartingOffset.QuadPart == 0) {
          at = i;
          break;
        }
      PARTITION_INFORMATION& p = grown->PartitionEntry[at];
      p.StartingOffset.QuadPart = startOffset;
      p.PartitionLength.QuadPart = lengthBytes;
      p.HiddenSectors = pi->StartSect;
      p.PartitionNumber = at;
      p.PartitionType = pi->Type;
      p.BootIndicator = (pi->Flags & PI_ACTIVE) ? 1 : 0;
      p.RecognizedPartition = 1;
      p.RewritePartition = 0;
      if (at >= grown->PartitionCount) grown->PartitionCount = at + 1;
      position = static_cast<s32>(at);
      ret = ntSetDriveLayout(disk, grown, 8 + 32 * grown->PartitionCount);
      std::free(grown);
      if (ret != ZK_OK) {
        DbgPrintf("\nntNotifyCreated: IOCTL_DISK_SET_DRIVE_LAYOUT(1) failed %lu", static_cast<u32>(ret));
        goto done;
      }
    }
  }

  // 5. Wait for the mount manager to give the new volume a letter.
  if (win2000 && maskRead && ntQueryWillAutoMount(pi->Type)) {
    DbgPrintf("\nntNotifyCreated:  Starting to poll for system assigned drive letter.");
    RetryProgress progress;
    progress.Show();
    u32 elapsed = 0;
    char found = 0;
    for (;;) {
      const u32 now = LetterMaskNow();
      if (now != before && now != NT_NO_LETTER_MASK) {
        found = NewLetter(before, now);
        break;
      }
      // Tested after the mask is read, so the letters are looked at once more after the last wait.
      if (elapsed >= NT_MOUNT_POLL_LIMIT_MS) break;
      Wait(NT_MOUNT_POLL_STEP_MS);
      elapsed += NT_MOUNT_POLL_STEP_MS;
      // Scaled so that 30000 ms is 100 percent; 15000 ms gives 50.
      ret = progress.Set(elapsed / 300);
      if (ret != ZK_OK) goto done;
    }
    DbgPrintf("\nntNotifyCreated:  Waited %lums for MountManager to mount drive.", elapsed);
    if (!found) {
      DbgPrintf("\nntNotifyCreated:  Finished polling for system assigned drive letter, no drive letter found.");
      // No letter was wanted and none came, so there is nothing to mount. With a wanted letter the
      // code goes on to mount the partition itself.
      if (pi->DriveLetter == PI_NO_LETTER) {
        pi->Flags |= PI_WINDOWS_LETTER;
        goto done;
      }
    } else {
      DbgPrintf("\nntNotifyCreated:  Finished polling for system assigned drive letter, drive letter %c found.",
                found);
      if (found == pi->DriveLetter || pi->DriveLetter == PI_NO_LETTER) {
        DbgPrintf("\nntNotifyCreated:  MountManager agreed with us on drive letter (%c:) after polling for %lums.",
                  found, elapsed);
        // The letter the system chose is the one that now holds the volume.
        const char keep = pi->DriveLetter;
        // The share routine gets no letter of its own, only pi, so pi carries the found letter for
        // this one call and then gets its earlier value back.
        pi->DriveLetter = found;
        (void)ntCreateAdministrativeShare(pi);  // logs its own failure
        pi->DriveLetter = keep;
        pi->Flags |= PI_WINDOWS_LETTER;
        goto done;
      }
      // The system chose another letter: take the volume off it again.
      DbgPrintf("\nntNotifyCreated: wrong drive letter (%c:) ", found);
      const char wantedLetter = pi->DriveLetter;
      // ntNotifyDismount works on the letter in pi, so pi has to describe the wrongly mounted
      // drive until that call is over.
      pi->DriveLetter = found;
      pi->Flags |= PI_WINDOWS_LETTER;
      // A caller that already holds the lock keeps it; it is neither taken nor released a second
      // time here.
      if (!(pi->Flags & PI_LOG_LOCKED)) {
        ret = zkLogOpen(pi, &handle);
        if (ret == ZK_OK) {
          handleOpened = true;
          ret = zkLogLock(handle);
          if (ret == ZK_OK) locked = true;
        }
        if (ret != ZK_OK) {
          pi->DriveLetter = wantedLetter;
          pi->Flags &= ~PI_WINDOWS_LETTER;
          goto done;
        }
      }
      ret = ntNotifyDismount(pi, 0);
      // Restored before the status is tested, so pi holds the wanted letter again on both paths.
      pi->DriveLetter = wantedLetter;
      pi->Flags &= ~PI_WINDOWS_LETTER;
      if (ret != ZK_OK) {
        char drive[3] = {found, ':', '\0'};
        DbgPrintf("\nntNotifyCreated:  Error %lu dismounting incorrectly mounted drive %s.", static_cast<u32>(ret), drive);
        goto done;
      }
      // Releasing only: neither writes anything.
      if (locked) (void)zkLogUnlock(handle, 0);
      if (handleOpened) (void)zkLogClose(handle);
      // Cleared so that done does not release the same handle a second time.
      locked = handleOpened = false;
      wrongLetter = true;
    }
  }

  // 6. Mount the partition under its letter ourselves. A letter is never marked as
  // held by Windows unless the mount took place.
  if (IsLetter(pi->DriveLetter)) {
    u32 number = NT_NO_PARTITION_NUMBER;
    // After a wrong letter, systems before Windows Vista use the number remembered from the
    // layout. Vista and later pass NT_NO_PARTITION_NUMBER, which makes ntCreateSymbolicLink look
    // the number up by start offset. In the remaining case the layout is read again, because the
    // driver may have renumbered the partitions when it was set.
    if (wrongLetter || win6) {
      number = win6 ? NT_NO_PARTITION_NUMBER : rememberedNumber;
    } else {
      DbgPrintf("\nntNotifyCreated: second GDL call");
      DRIVE_LAYOUT_INFORMATION* layout = nullptr;
      u32 length = 0;
      ret = ntGetDriveLayout(disk, &layout, &length);
      if (ret != ZK_OK) {
        DbgPrintf("\nntNotifyCreated: IOCTL_DISK_GET_DRIVE_LAYOUT(2) failed %lu", static_cast<u32>(ret));
        goto done;
      }
      // The layout read now may have fewer entries than the first one. If position is out of
      // range, number keeps NT_NO_PARTITION_NUMBER and the lookup by start offset takes over.
      if (position >= 0 && static_cast<u32>(position) < layout->PartitionCount)
        number = layout->PartitionEntry[position].PartitionNumber;
      ntFreeDriveLayout(layout);
    }
    ret = ntNotifyMount(pi, number);
    if (ret != ZK_OK)
      DbgPrintf("\nntNotifyCreated: Unable to create symbolic link.  Error %d", static_cast<s32>(ret));
    else
      pi->Flags |= PI_WINDOWS_LETTER;
  } else {
    DbgPrintf("\nntNotifyCreated: No drive letter assigned to new volume");
    pi->Flags |= PI_WINDOWS_LETTER;
  }

done:
  // Releasing only: neither writes anything.
  if (locked) (void)zkLogUnlock(handle, 0);
  if (handleOpened) (void)zkLogClose(handle);
  DbgPrintf("\nntNotifyCreated complete: zkRet == %lu\n", static_cast<u32>(ret));
  return ret;
}

// The dismount comes first, and its failure stops everything before the driver's layout is
// touched, so a volume still in use is not dropped from it.
ZKSTATUS ntNotifyDeleted(PART_INFO* pi) {
  DbgPrintf("\nntNotifyDeleted ...");
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  ZKSTATUS ret = ntNotifyDismount(pi, 0);
  if (ret != ZK_OK) return ret;
  DRIVE_LAYOUT_INFORMATION* layout = nullptr;
  u32 length = 0;
  HANDLE disk = pi->Disk->hDisk;
  if (!IsWin6OrLater()) {
    ret = ntGetDriveLayout(disk, &layout, &length);
    if (ret != ZK_OK) {
      DbgPrintf("\nntNotifyDeleted: IOCTL_DISK_GET_DRIVE_LAYOUT(1) failed %lu", static_cast<u32>(ret));
    } else {
      // The entries go back with their contents unchanged; the flag asks the driver to write each
      // of them out.
      for (u32 i = 0; i < layout->PartitionCount; ++i) layout->PartitionEntry[i].RewritePartition = TRUE;
      ret = ntSetDriveLayout(disk, layout, length);
      if (ret != ZK_OK) DbgPrintf("\nntNotifyDeleted: IOCTL_DISK_SET_DRIVE_LAYOUT failed %lu", static_cast<u32>(ret));
    }
  } else {
    ret = ntGetDriveLayout(disk, &layout, &length);
    if (ret == ZK_OK) {
      const u32 bytes = pi->BytesPerSect ? pi->BytesPerSect : SECTOR_SIZE;
      const s64 offset = static_cast<s64>(static_cast<u64>(pi->StartSect) * bytes);
      for (u32 i = 0; i < layout->PartitionCount; ++i)
        if (layout->PartitionEntry[i].StartingOffset.QuadPart == offset) {
          // The entry is cleared in place, so the others keep their positions and the count stays
          // the same. Its start offset of 0 is what ntNotifyCreated looks for when it needs a free
          // entry.
          std::memset(&layout->PartitionEntry[i], 0, sizeof(PARTITION_INFORMATION));
          break;
        }
      ret = ntSetDriveLayout(disk, layout, length);
      if (ret != ZK_OK) DbgPrintf("\nntNotifyDeleted: IOCTL_DISK_SET_DRIVE_LAYOUT(1) failed %lu", static_cast<u32>(ret));
    }
  }
  ntFreeDriveLayout(layout);
  DbgPrintf("\nntNotifyDeleted complete: zkRet == %lu", static_cast<u32>(ret));
  return ret;
}
