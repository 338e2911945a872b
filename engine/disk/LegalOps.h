// Permitted operations of partition records (bits 16-31 of PART_INFO::Flags),
// recomputed when a record is made, after a disk's list checks and for all disks.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// Operation bits (PART_INFO::Flags, bits 16-31).
constexpr u32 LOP_FS_LOCAL = 0x10000;        // FAT, FAT32, NTFS, HPFS, ext2, ext3 on a local disk
constexpr u32 LOP_HAS_COPY_TARGET = 0x20000; // a copy candidate exists for this record
constexpr u32 LOP_HIDEABLE = 0x40000;
constexpr u32 LOP_HIDDEN = 0x80000;
constexpr u32 LOP_FAT = 0x100000;
constexpr u32 LOP_ACTIVATABLE = 0x200000;
constexpr u32 LOP_FAT_NTFS = 0x400000;
constexpr u32 LOP_FAT16_SMALL_CLUSTERS = 0x800000;
constexpr u32 LOP_LOCAL = 0x1000000;
constexpr u32 LOP_DELETABLE = 0x2000000;
constexpr u32 LOP_CREATE = 0x4000000;
constexpr u32 LOP_RESIZE = 0x8000000;
constexpr u32 LOP_FAT_NTFS_2 = 0x10000000;
constexpr u32 LOP_MOVE = 0x20000000;
constexpr u32 LOP_FORMATTED = 0x40000000;
constexpr u32 LOP_ANY = 0x80000000;

// Always 0.
ZKSTATUS ComputeLegalOps(PART_INFO* pi);
ZKSTATUS UpdateLegalOps(DISK_INFO* di);
ZKSTATUS UpdateLegalOpsAllDisks();
// Marks (flag 0x2000) the records that pi could be copied into or from.
ZKSTATUS MarkCopyCandidates(PART_INFO* pi, u32* count);
u32 FitsIntoFreeSpace(const PART_INFO* source, const PART_INFO* freeArea);

u32 IsHiddenPartitionType(u8 type);
// The hidden variant of a hideable type (hide != 0); others unchanged.
u8 ToHiddenPartitionType(u8 type, u32 hide);
u32 IsTypeOfKind(u8 type, u8 kind);
u32 IsTypeValidForKind(u8 type, u8 kind);

u32 zkCanMovePartition(const PART_INFO* pi);
u32 zkCanMoveAny();
void zkAllowMoveAny();
void zkDisallowMoveAny();
u32 IsMovableOrNetWare(const PART_INFO* pi);
