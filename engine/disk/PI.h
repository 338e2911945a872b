// Partition records: one PART_INFO per partition-table entry, EPBR link and free
// area of a disk, kept in the disk's list sorted by start sector. Records are made
// from the MBR and EPBR entries, their kinds found from the type byte, boot sector
// or superblock, and a disk's list is completed after its tables are read.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct TABLE_SECTOR;
class FILESYSTEM_BASE;
class VOLUME_SEGMENT;

// Partition kinds (PART_INFO::Kind).
constexpr u8 PK_OTHER = 0;
constexpr u8 PK_FAT = 1;
constexpr u8 PK_XENIX = 2;
constexpr u8 PK_FREE = 3;
constexpr u8 PK_NTFS = 4;
constexpr u8 PK_EXTENDED = 5;
constexpr u8 PK_EPBR = 6;
constexpr u8 PK_HPFS = 7;
constexpr u8 PK_BAD_TABLE = 8;
constexpr u8 PK_EXT2 = 9;
constexpr u8 PK_BOOT_MANAGER = 10;
constexpr u8 PK_LINUX = 11;
constexpr u8 PK_LINUX_SWAP = 12;
constexpr u8 PK_NETWARE = 13;
constexpr u8 PK_RECOVERY = 14;   // type 0x3C: an interrupted FAT operation
constexpr u8 PK_FAT32 = 15;
constexpr u8 PK_DYNAMIC = 16;
constexpr u8 PK_UNFORMATTED = 17;
constexpr u8 PK_EXT3 = 18;

// Partition flags (low bits of PART_INFO::Flags; bits 16-31 are the permitted
// operations).
constexpr u32 PI_VALID = 0x1;
constexpr u32 PI_ACTIVE = 0x2;
constexpr u32 PI_LOGICAL = 0x4;          // from an EPBR: a logical partition or EPBR link
constexpr u32 PI_NO_USAGE = 0x8;         // boot sector or superblock unreadable
constexpr u32 PI_CHECKED = 0x10;
constexpr u32 PI_PRIVATE = 0x20;         // a private copy in no disk list
constexpr u32 PI_WINDOWS_DIR = 0x40;
constexpr u32 PI_LOG_LOCKED = 0x80;
constexpr u32 PI_MOVING = 0x100;
constexpr u32 PI_QUARANTINED = 0x200;
constexpr u32 PI_BEYOND_1024 = 0x400;
constexpr u32 PI_WINDOWS_LETTER = 0x800;
constexpr u32 PI_DOS_TYPE = 0x1000;
constexpr u32 PI_COPY_CANDIDATE = 0x2000;
constexpr u32 PI_NT_SYSTEM = 0x8000;
constexpr u32 PI_LEGAL_OPS_MASK = 0xFFFF0000;

// Member flags (PART_INFO::MemberFlags).
constexpr u32 PIM_NW_MIRROR_1 = 0x1;
constexpr u32 PIM_NW_MIRROR_2 = 0x2;
constexpr u32 PIM_NW_MIXED_BLOCKS = 0x8;
constexpr u32 PIM_SET_MEMBER = 0x10;     // member of a spanned or fault-tolerant set
constexpr u32 PIM_COMPAQ_UTILITY = 0x40;
constexpr u32 PIM_HP_UTILITY = 0x80;
constexpr u32 PIM_LEGAL_100 = 0x100;
constexpr u32 PIM_WRITE_TESTED = 0x200;
constexpr u32 PIM_LEGAL_10000 = 0x10000;

constexpr u8 PI_NO_SLOT = 255;
constexpr u32 PI_NO_TABLE_SECTOR = 0xFFFFFFFF;
constexpr char PI_NO_LETTER = '*';
constexpr u32 PI_LABEL_SIZE = 257;

#pragma pack(push, 1)
struct PART_INFO {
  PART_INFO* Next;               // next record of the same disk
  DISK_INFO* Disk;
  u32 Flags;
  u32 LockBits;                  // bit 0: lock taken through zkLogLockCounted
  u32 BootMgrFlags;              // Boot Manager flags; bit 0 marks the default entry
  u32 StartSect;                 // absolute on the disk
  u32 NumSects;
  u32 UsedSects;
  u32 FreeSects;
  s32 FileCount;                 // 1 when made or not counted
  u32 MaxSize;                   // largest size the partition may grow to
  u32 ToNextCyl;
  u32 SectsPerCyl;
  u32 TableSect;                 // MBR/EPBR of the entry; error code in a kind-8 record
  u8 Slot;                       // 0-3, 255 when the record comes from no entry
  u8 Type;
  u8 Kind;
  char DriveLetter;              // '*' when none
  u32 Serial;                    // NetWare: partition identifier
  char Label[PI_LABEL_SIZE];     // callers' code page
  char BootMgrName[PI_LABEL_SIZE];
  u8 BootMgrValue;
  u16 BytesPerSect;
  u16 SectUnits;                 // bytes per sector / 512, 0 when not a multiple
  u32 VolLockHandle;
  u32 MoveSaved1;                // partition-move bookkeeping; zero-filled here, never read
  u32 Units;                     // allocation units for the usage map, 0 = NumSects
  u32 MoveSaved2;
  u8 MoveSavedSlot;
  u8 MoveSavedType;
  u8 MoveSavedKind;
  u8 MemberIndex;                // position in a spanned set, 0 = first
  FILESYSTEM_BASE* FileSystem;
  u32 OccupiedSects;             // FAT data need cached by the legal operations, 0 = unknown
  u32 SectsPerUnit;
  u32 VolumeSects;
  u32 MemberFlags;
  u32 NetWareDataOffset;
  VOLUME_SEGMENT* NetWareVolumes;
  PART_INFO* FirstMember;
  PART_INFO* NextMember;
  u32 MemberOffset;
  u16 SetNumber;
  u32 LogFileSects;
};
#pragma pack(pop)

// One past the record's last sector.
inline u64 PartitionEnd(const PART_INFO* r) { return static_cast<u64>(r->StartSect) + r->NumSects; }
// A logical data partition: from an EPBR chain, and not free space, an EPBR link
// or the extended container.
inline bool IsLogicalDataPartition(const PART_INFO* r) {
  return (r->Flags & PI_LOGICAL) && r->Kind != PK_FREE && r->Kind != PK_EPBR && r->Kind != PK_EXTENDED;
}
static_assert(sizeof(PART_INFO) == 625 + 6 * sizeof(void*), "PART_INFO is packed");

// Extended types: 0x05, 0x0F, 0x85.
u32 IsExtendedType(u8 type);
// FAT32 types: 0x0B, 0x0C, 0x1B, 0x1C.
u32 IsFat32Type(u8 type);
// Hidden FAT types: 0x11, 0x14, 0x16, 0x17, 0x1B, 0x1C, 0x1E.
bool IsHiddenType(u8 type);

// Makes one record. bootMgrName: up to 8 characters or none; insert 0 gives a
// private copy (flag 0x20) in no list.
ZKSTATUS NewPi(DISK_INFO* di, u8 bootMgrValue, const char* bootMgrName, u8 bootFlag, u32 start,
               u32 length, u8 type, u32 tableSect, u8 slot, u32 insert, PART_INFO** out);
// Makes the record of entry `slot` of a table-sector copy (ReadTableSector). An
// EPBR entry is made absolute in the copy itself.
ZKSTATUS InitPi(TABLE_SECTOR* copy, DISK_INFO* di, u32 tableSect, u8 slot, u32 ignore);

ZKSTATUS DetectPartitionKind(PART_INFO* pi);
ZKSTATUS ReadBootSectorInfo(PART_INFO* pi);
ZKSTATUS CheckSuperBlock(PART_INFO* pi);
ZKSTATUS CheckSwapSignature(PART_INFO* pi);
// Superblock: the 1024 bytes at byte 1024 of the partition.
u32 IsExt3SuperBlock(const void* superBlock);

ZKSTATUS InsertPartInfo(DISK_INFO* di, PART_INFO* pi);
// Replaces the disk's list by one whole-disk record of kind 8 (unless ignore).
ZKSTATUS BadMbr(DISK_INFO* di, u32 error, u32 ignore);
ZKSTATUS CompleteDnPi(DISK_INFO* di, u32 ignore);
ZKSTATUS HandleLDM(DISK_INFO* di);
ZKSTATUS DriveLetters();
ZKSTATUS GetDriveAndSector(char letter, u32* diskNumber, u32* startSect);
DISK_INFO* FindDiskInfo(u32 diskNumber);
// buffer: 512 bytes.
ZKSTATUS ReadBootSect(PART_INFO* pi, void* buffer);
ZKSTATUS ReadNetWareVolumeInfo(PART_INFO* pi);
void FreeNetWareVolumeInfo(PART_INFO* pi);
ZKSTATUS CheckDiskEndCylinder(DISK_INFO* di, u32 cylinder);

// Frees every record of a disk (NetWare volume lists included) and empties its list.
void FreeDiskPartInfos(DISK_INFO* di);
