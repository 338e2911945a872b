// The boot sector's hidden-sectors field after the partition moved.
#include <cstring>

#include "engine/disk/Disk.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "fs/ntfs/NtfsFs.h"

namespace {

constexpr u32 kHiddenAt = 28;
constexpr u32 kSectorsAt = 40;

void PutHidden(u8* boot, u32 value) { std::memcpy(boot + kHiddenAt, &value, 4); }

bool IsNtfsBoot(const u8* boot) { return std::memcmp(boot + 3, "NTFS    ", 8) == 0; }

}  // namespace

ZKSTATUS NTFS_FILESYSTEM::UpdateHiddenSectors() {
  if (!pi || handle == FS_NO_HANDLE) return FS_ERR_BAD_ARGUMENT;
  const u32 h = static_cast<u32>(handle);
  // A logical partition gets the disk's track size, any other its own start sector: a primary one
  // starting at 2048 gets 2048, a logical one on a disk with 63 sectors per track gets 63. Without
  // disk data a logical one gets 0.
  const u32 hidden = (pi->Flags & PI_LOGICAL) ? (pi->Disk ? pi->Disk->SectorsPerTrack : 0)
                                             : pi->StartSect;
  u8 boot[SECTOR_SIZE];
  ZKSTATUS rc = zkLogReadNoOverride(h, 0, boot, 1);
  if (rc != ZK_OK) return rc;
  if (!IsNtfsBoot(boot)) return FS_ERR_BAD_ARGUMENT;
  u64 copyAt = 0;
  std::memcpy(&copyAt, boot + kSectorsAt, 8);
  PutHidden(boot, hidden);
  rc = zkLogWrite(h, 0, boot, 1);
  if (rc != ZK_OK) return rc;
  // The copy behind the volume's last sector, when the partition holds it.
  if (copyAt == 0 || copyAt >= pi->NumSects) return ZK_OK;
  u8 copy[SECTOR_SIZE];
  // The boot sector is already updated by now, so a copy that cannot be read or is not NTFS counts
  // as success and stays untouched.
  if (zkLogReadNoOverride(h, static_cast<u32>(copyAt), copy, 1) != ZK_OK || !IsNtfsBoot(copy))
    return ZK_OK;
  PutHidden(copy, hidden);
  return zkLogWrite(h, static_cast<u32>(copyAt), copy, 1);
}
