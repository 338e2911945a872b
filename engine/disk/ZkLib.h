// The engine's disk library: open (memory layer, signal handler, the disk records
// with their partition tables) and close.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;

// One partition-table entry as it stands in an MBR or EPBR.
#pragma pack(push, 1)
struct PT_ENTRY {
  u8 BootFlag;
  u8 StartHead;
  u8 StartSector;   // bits 0-5 sector, bits 6-7 cylinder bits 8-9
  u8 StartCylinder; // cylinder bits 0-7
  u8 Type;
  u8 EndHead;
  u8 EndSector;
  u8 EndCylinder;
  u32 StartLba;     // relative as stored; InitPi makes EPBR entries absolute
  u32 NumSects;
};
static_assert(sizeof(PT_ENTRY) == 16);

// Copy of a table sector (MBR or EPBR) made by ReadTableSector. Flag, name and
// entries are filled only when the signature is 0xAA55.
struct TABLE_SECTOR {
  u8 BootMgrFlag;        // sector byte 394
  char BootMgrName[8];   // bytes 395-402
  PT_ENTRY Entries[4];   // bytes 446-509
  u16 Signature;         // bytes 510-511
};
#pragma pack(pop)

constexpr u16 PT_SIGNATURE = 0xAA55;
constexpr u32 PT_OFFSET_BOOTMGR_FLAG = 394;
constexpr u32 PT_OFFSET_BOOTMGR_NAME = 395;
constexpr u32 PT_OFFSET_NT_SIGNATURE = 440;
constexpr u32 PT_OFFSET_ENTRIES = 446;
constexpr u32 PT_OFFSET_SIGNATURE = 510;

// Set to 1 by the signal handler on Ctrl-C, Ctrl-Break or the termination signal;
// read and cleared only by enCheckForAbort.
extern volatile u32 g_CtrlCFlag;

ZKSTATUS zkLibOpen();
ZKSTATUS zkLibClose();
// The host's message when its disk configuration is unusable (the reason a
// library open answered 87), or an empty text.
const char* zkLibConfigError();
ZKSTATUS LibOpenDisk();
// di: a remote record to finish, or null for local disk number diskNumber.
ZKSTATUS InitDi(DISK_INFO* di, u32 diskNumber, u32 expectedCount);
ZKSTATUS ReadTableSector(DISK_INFO* di, u32 sector, TABLE_SECTOR* copy);
ZKSTATUS AdjustDiskGeometry(DISK_INFO* di);
ZKSTATUS RemoveDiskInfo(DISK_INFO* di);

// The geometry of a removable disk without a changer (a USB key) from its sector
// count: unchanged unless the sectors exceed the reported geometry and are not a
// whole number of its tracks; then 4 heads and 32 sectors per track, the heads
// doubled and the cylinders halved while the cylinders stay even and at least 1024
// and the heads below 128.
void RebuildUsbGeometry(u64 sectors, u32* cylinders, u32* heads, u32* sectorsPerTrack);

// Installs the engine's handler for the interrupt and termination signals.
void zkInstallSignalHandler();

// The spanned sets of Windows NT 4 from its disk registry, as the disk open makes
// them: the members linked, each taking its first member's identity.
ZKSTATUS BuildSpannedSets();
