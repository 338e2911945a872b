// Hide and unhide.
#include "partops/Hide.h"

#include "engine/core/AppCallbacks.h"
#include "engine/core/DbgMgr.h"
#include "engine/core/Messages.h"
#include "engine/core/Switches.h"
#include "engine/disk/Disk.h"
#include "engine/disk/LegalOps.h"
#include "engine/disk/LibServices.h"
#include "engine/disk/LogIO.h"
#include "engine/disk/PI.h"
#include "engine/disk/PtEdit.h"
#include "engine/windows/OsGates.h"
#include "engine/core/MessageIds.h"

namespace {

// One row serves both directions: HiddenTypeOf searches by the first byte and VisibleTypeOf by the
// second, so hiding and unhiding stay in step.
struct TypePair {
  u8 visible;
  u8 hidden;
};
// No value repeats within a column, so the first match is the only one. Seven rows differ by 0x10,
// as 0x07 and 0x17 do, but 0x65 pairs with 0x3D, so the hidden form has to be looked up, not
// computed.
constexpr TypePair kTypes[] = {{0x01, 0x11}, {0x04, 0x14}, {0x06, 0x16}, {0x07, 0x17},
                               {0x0B, 0x1B}, {0x0C, 0x1C}, {0x0E, 0x1E}, {0x65, 0x3D}};

bool HasLetter(const PART_INFO* pi) {
  return (pi->DriveLetter >= 'A' && pi->DriveLetter <= 'Z') ||
         (pi->DriveLetter >= 'a' && pi->DriveLetter <= 'z');
}

bool IsLogical(const PART_INFO* pi) { return (pi->Flags & PI_LOGICAL) != 0; }

// Narrower than kTypes: 0x65 has a hidden form but is not counted here.
bool VisiblePrimaryType(u8 type) {
  switch (type) {
    case 0x01: case 0x04: case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x0E:
      return true;
    default:
      return false;
  }
}

u32 VisiblePrimaries(const PART_INFO* pi) {
  u32 count = 0;
  for (const PART_INFO* r = pi->Disk ? pi->Disk->FirstPi : nullptr; r; r = r->Next)
    if (!IsLogical(r) && r->Kind != PK_FREE && VisiblePrimaryType(r->Type)) ++count;
  return count;
}

// 7 when the host declines.
ZKSTATUS Ask(u32 textId) {
  // Any answer other than the decline value counts as consent.
  const u32 answer = GetAppCallbacks()->MessageBox(GetString(textId), HIDE_QUESTION_FLAGS,
                                                   GetString(MSG_WARNING), 0);
  return answer == HIDE_ANSWER_DECLINE ? ZK_CANCELED : ZK_OK;
}

}  // namespace

u8 HiddenTypeOf(u8 visible) {
  for (const TypePair& p : kTypes)
    if (p.visible == visible) return p.hidden;
  return visible;
}

u8 VisibleTypeOf(u8 hidden) {
  // A second hidden form of 0x04, outside the table: 0x84 unhides to 0x04, which would hide again
  // as 0x14.
  if (hidden == 0x84) return 0x04;
  for (const TypePair& p : kTypes)
    if (p.hidden == hidden) return p.visible;
  return hidden;
}

// The direction comes from the record's LOP_HIDEABLE bit, not from the caller. Locking and
// questions come first, and each later step runs only while rc is still ZK_OK.
ZKSTATUS enHide(PART_INFO* pi, u32 flags) {
  if (!pi || !pi->Disk) return ZK_BAD_PARAMETER;
  const bool hide = (pi->Flags & LOP_HIDEABLE) != 0;
  ZKSTATUS rc = ZK_OK;
  u32 handle = 0;
  bool open = false;
  // With open, this tracks what this call itself still holds, so the cleanup at the end releases
  // nothing twice and nothing of the caller's.
  bool locked = false;

  if (!hide) {
    DbgLog(4, "\nenHide (unhiding partition with new drive letter %c:) ...", pi->DriveLetter);
    if (!SwIsSet(SW_DPC) && !IsLogical(pi) && GetEngineRunMode() == 0 && VisiblePrimaries(pi) != 0 &&
        pi->Type != 0x3D)
      rc = Ask(MSG_UNHIDE_MULTIPLE_PRIMARIES);
  } else {
    DbgLog(4, "\nenHide (hiding partition %c:) ...", pi->DriveLetter);
    // When the lock is already held elsewhere, the whole block is skipped, so no dismount notice
    // is sent and the drive letter stays in the record.
    if (!(flags & HIDE_FLAG_CALLER_LOCKED) && !(pi->Flags & PI_LOG_LOCKED)) {
      rc = zkLogOpen(pi, &handle);
      if (rc == ZK_OK) {
        open = true;
        rc = zkLogLock(handle);
        if (rc == ZK_OK) locked = true;
      }
      if (rc != ZK_OK) {
        if (open) (void)zkLogClose(handle);  // already failing: the lock's status stands
        DbgLog(4, "\nenHide complete (zkRet == %lu)", static_cast<u32>(rc));
        return rc;
      }
      // A volume with a letter is released before the type is written; one without a letter stays
      // locked until the end.
      if (HasLetter(pi)) {
        (void)zkNotifyDismount(pi);  // the lock holds the volume; a refused notice is logged
        (void)zkLogUnlock(handle, 0);  // releasing only: the type change needs no lock
        locked = false;
        (void)zkLogClose(handle);  // an open handle: it closes
        open = false;
        pi->DriveLetter = PI_NO_LETTER;
      }
    }
    if (rc == ZK_OK && !SwIsSet(SW_DPC) && GetEngineRunMode() == 0 && IsLogical(pi) &&
        pi->BootMgrValue != 0)
      rc = Ask(MSG_HIDE_BOOT_MANAGER_PARTITION);
  }

  const u8 oldType = pi->Type;
  // Hiding turns 0x07 into 0x17. A type in neither column, such as 0x83, comes back unchanged, so
  // the block below is skipped.
  const u8 newType = hide ? HiddenTypeOf(oldType) : VisibleTypeOf(oldType);
  if (rc == ZK_OK && newType != oldType) {
    // The entry is rewritten with the old type and an inclusive last sector: start 63 with 100
    // sectors ends at 162.
    if (hide && (pi->Flags & PI_ACTIVE)) {
      // A hidden partition is never booted: its boot flag goes first.
      rc = WritePartitionTableEntry(pi->Disk, pi->TableSect, pi->Slot, pi->StartSect,
                                    pi->StartSect + pi->NumSects - 1, 0, oldType);
      // Cleared only after the write succeeded, so a failed write leaves the record still marked
      // active.
      if (rc == ZK_OK) pi->Flags &= ~PI_ACTIVE;
    }
    if (rc == ZK_OK) rc = SetPartitionType(pi, newType, pi->Kind);
    if (rc == ZK_OK && !hide && HasLetter(pi) && zkWillNtMountType(pi->Type, pi->Kind))
      (void)zkNotifyMount(pi);  // a notice to Windows: a refusal is logged
    if (rc == ZK_OK) {
      (void)ComputeLegalOps(pi);  // always ZK_OK
      // Best effort: only stale anti-virus position files.
      if (!IsLogical(pi) && (pi->Disk->Flags & DI_BIOS_BOOT)) (void)zkRemoveAvDataFiles();
    }
  }

  if (locked) (void)zkLogUnlock(handle, 0);  // releasing only: the type's status stands
  if (open) (void)zkLogClose(handle);  // an open handle: it closes
  DbgLog(4, "\nenHide complete (zkRet == %lu)", static_cast<u32>(rc));
  return rc;
}
