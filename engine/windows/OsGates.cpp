// Gates between the partition engine and the running Windows.
#include "engine/windows/OsGates.h"

#include <cctype>
#include <cstdlib>

#include "bootconfig/Lilo.h"
#include "engine/core/DbgMgr.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/Memory.h"
#include "engine/disk/PI.h"
#include "engine/windows/DriveLetters.h"
#include "engine/windows/OsGatesServices.h"
#include "engine/windows/OsVersion.h"
#include "platform/Drives.h"
#include "platform/Registry.h"
#include "platform/System.h"
#include "platform/WinError.h"

namespace {

// Windows does not see the partitions of remote disks.
bool OnRemoteDisk(const PART_INFO* pi) { return pi->Disk && (pi->Disk->Flags & DI_REMOTE); }

}  // namespace

u32 zkIsWindowsPe() {
  if (!IsWin2000OrLater()) return 0;
  HKEY key = nullptr;
  // The presence of the key is the whole test; none of its values is read.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0,
                    KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    DbgPrintf("\n\nThis is WindowsPe (Windows Pre-install Environment).\n\n");
    return 1;
  }
  DbgPrintf("\n\nThis is NOT WindowsPe (Windows Pre-install Environment).\n\n");
  return 0;
}

u32 zkIsWindowsOnRemoteDrive() {
  char path[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(path, sizeof(path));
  // A count at or above the buffer size is the size needed, not a path, so path must not be used
  // then.
  if (n == 0 || n >= sizeof(path)) return 0;
  const char root[4] = {path[0], ':', '\\', '\0'};
  const UINT type = GetDriveTypeA(root);
  // Network drives, CD-ROMs, RAM disks and drives of unknown type all give 1, not only network
  // ones.
  return type != DRIVE_FIXED && type != DRIVE_REMOVABLE ? 1 : 0;
}

u32 zkIsWindowsDrive(char letter) {
  char path[MAX_PATH] = {};
  const UINT n = GetWindowsDirectoryA(path, sizeof(path));
  if (n == 0 || n >= sizeof(path)) return 0;
  return std::toupper(static_cast<unsigned char>(path[0])) ==
                 std::toupper(static_cast<unsigned char>(letter))
             ? 1
             : 0;
}

ZKSTATUS zkNotifyMount(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) return ZK_OK;
  // No partition number is known here, so the layer below is told to find it in the disk's layout
  // by start offset.
  return ntNotifyMount(pi, NT_NO_PARTITION_NUMBER);
}

ZKSTATUS zkNotifyDismount(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) return ZK_OK;
  // The partition must already be locked by the caller. The test follows the remote one, so a
  // remote partition needs no lock.
  if (!(pi->Flags & PI_LOG_LOCKED)) return ZK_LOCK_VIOLATION;
  return ntNotifyDismount(pi, 0);
}

ZKSTATUS zkNotifyCreated(PART_INFO* pi, u8 kind, char wantedLetter) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) return ZK_OK;
  return ntNotifyCreated(pi, kind, wantedLetter);
}

ZKSTATUS zkNotifyDeleted(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) return ZK_OK;
  return ntNotifyDeleted(pi);
}

ZKSTATUS zkQueryIsMounted(PART_INFO* pi) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) return ZK_OK;
  // The answer travels in the status: 1 is mounted, 0 is not mounted or on a remote disk. A null
  // pi gives an error code, so a caller should not take every nonzero value for "mounted".
  return ntQueryIsMounted(pi);
}

u32 zkWillNtMountType(u8 type, u8 kind) { return ntWillNtMountType(type, kind); }

ZKSTATUS zkAssignDriveLetter(PART_INFO* pi, char letter) {
  if (!pi) return ZK_BAD_PARAMETER;
  if (OnRemoteDisk(pi)) {
    // Windows never holds a remote disk's partition: the letter is the engine's own.
    pi->DriveLetter = letter;
    pi->Flags &= ~PI_WINDOWS_LETTER;
    return ZK_OK;
  }
  const ZKSTATUS ret = ntAssignDriveLetter(pi, letter);
  // The letter counts as Windows' only when the mount took place; after a failure
  // the record keeps what the drive-letter layer left, so that its files never go
  // to a drive Windows does not hold.
  if (ret == ZK_OK) {
    pi->DriveLetter = letter;
    // Removing the letter succeeds as well, with '*' stored and the flag cleared, so the flag is
    // set only beside a real letter.
    if (letter == PI_NO_LETTER) pi->Flags &= ~PI_WINDOWS_LETTER;
    else pi->Flags |= PI_WINDOWS_LETTER;
  }
  return ret;
}

u32 zkGetAvailDriveLetters() { return ntGetAvailDriveLetters(); }
char zkGetFirstFreeDriveLetter() { return ntGetFirstFreeDriveLetter(); }
u32 zkIsServer() { return ntIsServer() ? 1 : 0; }
u32 zkIsAdministrator() { return ntIsAdministrator() ? 1 : 0; }

ZKSTATUS zkHasLetterToMount(PART_INFO* pi, u32* out) {
  if (!pi || !out) return ZK_BAD_PARAMETER;
  // Gives 1 for a letter Windows does not hold yet and 0 for one it does. Without a letter *out is
  // not written, so the caller must set it beforehand.
  if (pi->DriveLetter != PI_NO_LETTER) *out = (pi->Flags & PI_WINDOWS_LETTER) ? 0 : 1;
  return ZK_OK;
}

// Answers 1 whatever the partition, which is not looked at and may be null.
ZKSTATUS zkSetOutTrue(PART_INFO*, u32* out) {
  if (out) *out = 1;
  return ZK_OK;
}

ZKSTATUS zkAfterPartitionChange(u32 event, PART_INFO* pi, u32* out, u32 oldStart, u32 newStart) {
  if (!pi) return ZK_BAD_PARAMETER;
  u32 local = 0;
  // zkHasLetterToMount refuses a null out, so a local takes its place when the caller does not
  // want the answer.
  if (!out) out = &local;
  *out = 1;
  void* buffer = nullptr;
  if (zkGetMemory(SECTOR_SIZE, &buffer) != ZK_OK || !buffer) return ZK_NO_MEMORY;
  ZKSTATUS ret = ZK_OK;
  // A newStart of 0 skips both the trial read and the letter test, leaving *out at 1 unless the
  // partition has no letter.
  if (pi->Kind != PK_UNFORMATTED && newStart != 0) {
    // The partition must still be readable at its place.
    u32 handle = 0;
    ret = zkLogOpen(pi, &handle);
    if (ret == ZK_OK) {
      ret = zkLogRead(handle, 0, buffer, 1);
      // The close runs even after a failed read, and its status counts only when the read
      // succeeded, so the first error is the one reported.
      const ZKSTATUS closed = zkLogClose(handle);
      if (ret == ZK_OK) ret = closed;
    }
  }
  if (ret == ZK_OK && newStart != 0) ret = zkHasLetterToMount(pi, out);
  if (ret == ZK_OK) {
    ret = UpdateLiloAfterMove(event, pi, oldStart, newStart);
    // zkHasLetterToMount leaves the preset 1 for a partition without a letter; here it becomes 0,
    // as there is nothing to mount.
    if (ret == ZK_OK && pi->DriveLetter == PI_NO_LETTER) *out = 0;
  }
  (void)zkFreeMemory(&buffer);  // a free: nothing to report
  return ret;
}

u32 zkSectorsPerClusterFor(u64 sectors) {
  // 64-bit products: no wrap for disks past 2^32 sectors.
  u64 p = 1;
  while (p < 0x80000000ull && p * 0xFFF4u + 542u < sectors) p <<= 1;
  return static_cast<u32>(p);
}
