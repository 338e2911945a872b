// NTFS entry points of the engine core: not available until the NTFS file system
// exists.
#include "fs/ntfs/NtfsServices.h"

namespace {
constexpr ZKSTATUS kNotSupported = 1;  // "This operation is not supported. ..."
}

ZKSTATUS ntfsGetVolumeLabel(PART_INFO*, void*, u32) { return kNotSupported; }
ZKSTATUS ntfsSetVolumeLabel(PART_INFO*, const char16_t*) { return kNotSupported; }
ZKSTATUS ntfsEstimateFilesAndFreeSects(PART_INFO*, u32*, u32*) { return kNotSupported; }
ZKSTATUS ntfsCheck(PART_INFO*, void*, u32) { return kNotSupported; }

u64 TimeToNtfsTime(u32 unixSeconds) {
  return static_cast<u64>(unixSeconds) * 10000000ull + NTFS_EPOCH_OFFSET;
}
