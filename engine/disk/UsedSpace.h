// Used and free space of a partition, and its volume label, by file-system kind.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr ZKSTATUS USED_ERR_NOT_SUPPORTED = ZK_NOT_SUPPORTED;   // "This operation is not supported. ..."
constexpr ZKSTATUS USED_ERR_NO_MEMORY = ZK_NO_MEMORY;       // "Not enough memory"
constexpr ZKSTATUS USED_ERR_UNKNOWN_FS = ZK_UNKNOWN_FS;    // "Unknown File System"
// Statuses from here on are file-system errors: the record is marked unmeasured.
constexpr ZKSTATUS USED_FS_ERROR_FIRST = ZK_SUBDIRECTORY_CORRUPTED;

// Fills the record's used and free sectors. knownFree: a free count already known
// (FAT and FAT32 only), 0 = measure.
ZKSTATUS zkUpdateUsedFreeSects(PART_INFO* pi, u32 knownFree);
// label in the callers' code page; null clears the label.
ZKSTATUS zkSetVolumeLabel(PART_INFO* pi, const char* label);
// Why a FAT partition's boot sector is refused (a text that follows "its boot
// sector is refused:"); null when it is taken, unreadable or not FAT.
const char* zkBootSectorRefusal(PART_INFO* pi);
