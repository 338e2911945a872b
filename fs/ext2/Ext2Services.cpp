// ext2/ext3 entry points of the engine core: not available until the ext2 file
// system exists.
#include "fs/ext2/Ext2Services.h"

namespace {
constexpr ZKSTATUS kNotSupported = 1;  // "This operation is not supported. ..."
}

ZKSTATUS ext2GetVolumeLabel(PART_INFO*, char*, u32) { return kNotSupported; }
ZKSTATUS ext2SetVolumeLabel(PART_INFO*, const char*) { return kNotSupported; }

ZKSTATUS ext2GetUsedSects(PART_INFO* pi, u32*) {
  if (!pi) return ZK_OK;
  return kNotSupported;
}

ZKSTATUS ext2Check(PART_INFO*, void*) { return kNotSupported; }
