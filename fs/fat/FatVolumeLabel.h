// The FAT volume label as the engine start reads it: the root directory's volume
// entry, else the boot-sector field, in the DOS code page.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The label in the DOS code page, terminated within the buffer (the engine passes
// 257 bytes). A damaged root directory falls back to the boot-sector label.
ZKSTATUS fatGetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize);
