// The built-in boot-code images, assembled from boot/ at build time. Each is whole
// 512-byte sectors: FAT12/16 one sector; FAT32 the boot sector, FSInfo and a third
// sector, and for NTLDR a fourth, the continuation that goes to sector 12.
#pragma once
#include "engine/core/ZkTypes.h"

extern const u8 FAT_BOOT_FAT16_IOSYS[];
extern const u32 FAT_BOOT_FAT16_IOSYS_BYTES;
extern const u8 FAT_BOOT_FAT16_NTLDR[];
extern const u32 FAT_BOOT_FAT16_NTLDR_BYTES;
extern const u8 FAT_BOOT_FAT32_IOSYS[];
extern const u32 FAT_BOOT_FAT32_IOSYS_BYTES;
extern const u8 FAT_BOOT_FAT32_NTLDR[];
extern const u32 FAT_BOOT_FAT32_NTLDR_BYTES;
