// Boot-sector dump: every partition's boot sector (FAT, FAT32, NTFS, HPFS, the
// ext2/ext3 superblock, a LILO block) written field by field to the debug log at
// level 2.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// 101 for a kind that is not dumped (nothing is written), else the read status.
ZKSTATUS DumpBootSector(PART_INFO* pi);
// One of four rotating static 32-byte texts.
const char* FormatLiloAddress(const u8* bytes);
