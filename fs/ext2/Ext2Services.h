// Entry points of the ext2/ext3 file system that the engine core calls.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// The label in the UNIX code page (the engine passes 257 bytes).
ZKSTATUS ext2GetVolumeLabel(PART_INFO* pi, char* buffer, u32 bufferSize);
// label in the UNIX code page, or none.
ZKSTATUS ext2SetVolumeLabel(PART_INFO* pi, const char* label);
// The partition's free sectors (the name is the engine core's); the record's file
// count gets the inodes in use. 0 for a null record.
ZKSTATUS ext2GetUsedSects(PART_INFO* pi, u32* freeSects);
// work: 104 bytes from zkGetMemory; fix: non-zero when repairs are allowed.
ZKSTATUS ext2Check(PART_INFO* pi, void* work, u32 fix);
