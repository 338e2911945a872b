// Partition-change records for the reboot manager. On the NT family Windows sees
// table changes at once and nothing is recorded; Windows 9x needs a restart.
#include "engine/disk/LibServicesPartChange.h"

#include "engine/core/Engine.h"
#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"
#include "engine/disk/RebootMgr.h"
#include "engine/windows/OsVersion.h"

namespace {
// Translates partition changes into reboot manager records on systems outside the NT family, and
// answers with the OS version mask whether or not anything was recorded. A creation is recorded
// first and then, for types other than 0x3D, goes through the same visibility test as event 100.
constexpr u32 kFat32Versions = 0x200 | 0x400 | 0x800;   // 95 OSR2, 98, Me

bool IsFatType(u8 t) { return t == 0x01 || t == 0x04 || t == 0x06 || t == 0x0E; }
}  // namespace

u32 zkRecordPartitionChange(u32 event, PART_INFO* pi, u32 callerWord) {
  u32 mask = GetOsVersionMask();
  if ((mask & OS_MASK_NT_FAMILY) || !pi || !pi->Disk || !g_RebootManager) return mask;
  REBOOT_MANAGER* rm = g_RebootManager;
  u32 disk = pi->Disk->DiskNumber;
  u32 start = pi->StartSect;
  // An empty letter field and PI_NO_LETTER both become 0, which the cases below read as no letter.
  u32 letter = (pi->DriveLetter && pi->DriveLetter != PI_NO_LETTER)
                   ? static_cast<u8>(pi->DriveLetter) : 0;
  switch (event) {
    case 3:
    case 4:
      rm->PartitionCreated(disk, start, callerWord);
      if (pi->Type == 0x3D) break;
      [[fallthrough]];
    case 100: {
      // Types 0x0B and 0x0C count as FAT only on the versions in kFat32Versions; elsewhere they
      // take the hidden branch.
      bool fat = IsFatType(pi->Type) ||
                 ((pi->Type == 0x0B || pi->Type == 0x0C) && (mask & kFat32Versions));
      if (fat) {
        if (!letter) rm->PartitionUnhidden(disk, start, callerWord);
      } else if (letter || rm->IsCreatedOrUnhidden(disk, start)) {
        // Hiding matters only for a partition that had a letter or that the manager already lists
        // as created or unhidden.
        rm->PartitionHidden(disk, start, letter, callerWord);
      }
      break;
    }
    case 5:
      rm->PartitionDeleted(disk, start, letter, callerWord);
      break;
    case 9:
      if (!IsHiddenType(pi->Type) && !(mask & 0x2000000))
        rm->PartitionUnsafe(disk, start, callerWord);
      break;
    case 11:
      if ((mask & 0xFF) && letter) rm->PartitionMoved(disk, start, start, letter, callerWord);
      break;
    default:
      break;
  }
  return mask;
}
