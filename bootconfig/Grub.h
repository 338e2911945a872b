// grub after partition changes: the first stage in the BIOS boot disk's MBR names
// the sector of the next stage, which records the partition of grub's files, and
// every grub.conf names partitions as "hdaN" and "(hd0,N-1)".
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct LINUX_RENUMBER;

constexpr u32 GRUB_STAGE15 = 1;   // the MBR loads a stage 1.5
constexpr u32 GRUB_STAGE2 = 2;    // the MBR loads stage 2 directly

// The BIOS boot disk when its MBR holds grub's first stage (kind and next-stage
// sector); null disk when grub is not installed there or the disk is omitted.
// 4 when no disk is flagged as boot disk.
ZKSTATUS IsGrubInstalled(DISK_INFO** disk, u32* sector, u32* kind, s32 omitted);

// grub.conf text with every name of a partition of disk diskIndex renumbered: the
// number a name has after the change, then the stage-2 partition's old number to
// its new one when the change left it alone. A name matches only where no digit
// follows. true when it changed.
bool RenumberGrubText(const std::string& text, u32 diskIndex, const LINUX_RENUMBER& r,
                      u32 oldStage2, u32 newStage2, std::string& out);

ZKSTATUS UpdateGrub(u32 diskIndex, const LINUX_RENUMBER& r);
// The form the resize and move use (codes 9 and 10).
ZKSTATUS UpdateGrub(u32 code, u32 oldNumber, u32 newNumber, u32 diskIndex);
