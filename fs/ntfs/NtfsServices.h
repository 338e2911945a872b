// Entry points of the NTFS file system that the engine core calls. Until the NTFS
// file system is built they answer 1, "This operation is not supported", and
// touch nothing; TimeToNtfsTime is complete.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

// Seconds between 1601-01-01 and 1970-01-01, in 100-ns units.
constexpr u64 NTFS_EPOCH_OFFSET = 116444736000000000ull;

// The volume label as UTF-16 text (the engine passes 514 bytes); the buffer is
// untouched on failure.
ZKSTATUS ntfsGetVolumeLabel(PART_INFO* pi, void* buffer, u32 bufferSize);
// label: UTF-16, or none to remove it.
ZKSTATUS ntfsSetVolumeLabel(PART_INFO* pi, const char16_t* label);
ZKSTATUS ntfsEstimateFilesAndFreeSects(PART_INFO* pi, u32* freeSects, u32* logFileSects);
// work: 116 bytes from zkGetMemory; readOnly 1 when the caller does not fix.
ZKSTATUS ntfsCheck(PART_INFO* pi, void* work, u32 readOnly);

// Seconds since 1970 to 100-ns units since 1601.
u64 TimeToNtfsTime(u32 unixSeconds);
