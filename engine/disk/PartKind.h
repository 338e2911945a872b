// Partition kinds from the type byte, the boot sector, the ext2/ext3 superblock and
// the swap signature. The Apply* operations work on sectors already read.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Kind by type byte alone (extended types give PK_EXTENDED, types 0x82 PK_OTHER).
u8 KindFromType(u8 type);

// Boot sector (512 bytes) of a FAT, FAT32 or HPFS/IFS entry: kind 17 without
// 0xAA55, else NTFS/FAT/HPFS, serial, label, volume and sector sizes.
ZKSTATUS ApplyBootSector(PART_INFO* pi, const u8* bootSector);
// Superblock (1024 bytes from byte 1024) of a Linux entry: kinds 9 and 18.
void ApplySuperBlock(PART_INFO* pi, const u8* superBlock);
// Sector 7 of a type-0x82 entry: the last ten bytes become the label; kind 12
// for "SWAP-SPACE" or "SWAPSPACE2".
void ApplySwapSignature(PART_INFO* pi, const u8* sector7);

// The 11-byte FAT label as it stands ("NO NAME" reads as empty), converted from
// the DOS code page to the callers' code page.
void SetFatLabel(PART_INFO* pi, const u8* label11);
