// What the engine start reads of a FAT volume: the volume label (the root
// directory's volume entry, else the boot-sector field, in the DOS code page), and
// why a boot sector is refused.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The label in the DOS code page, terminated within the buffer (the engine passes
// 257 bytes). A damaged root directory falls back to the boot-sector label.
ZKSTATUS fatGetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize);
// Why the partition's boot sector is refused as a FAT volume, a text that follows
// "its boot sector is refused:"; null when it is taken or cannot be read.
const char* fatBootSectorRefusal(PART_INFO* pi);
