// NetWare entry points of the engine core: not available until the NetWare file
// system exists. The area reads find no NetWare area (zeros, status 0), so a
// NetWare partition is listed without volumes instead of failing its disk.
#include "fs/netware/NetWareServices.h"

#include <cstring>

#include "engine/disk/Disk.h"
#include "engine/disk/PI.h"

namespace {
constexpr ZKSTATUS kNotSupported = 1;  // "This operation is not supported. ..."
}

ZKSTATUS NetWareReadPartitionHeader(PART_INFO*, u8* header128) {
  if (header128) std::memset(header128, 0, 128);
  return ZK_OK;
}

ZKSTATUS ReadHotfixHeader(PART_INFO*, u8* header44) {
  if (header44) std::memset(header44, 0, 44);
  return ZK_OK;
}

ZKSTATUS ReadMirrorInfo(PART_INFO*, u8* info96) {
  if (info96) std::memset(info96, 0, 96);
  return ZK_OK;
}

ZKSTATUS LoadVolumeSegments(PART_INFO*, VOLUME_SEGMENT** list) {
  if (list) *list = nullptr;
  return kNotSupported;
}

void FreeVolumeSegments(VOLUME_SEGMENT** list) {
  if (list) *list = nullptr;
}

ZKSTATUS NetWareRegisterVolumes() {
  for (DISK_INFO* di = g_DiskList; di; di = di->Next)
    for (PART_INFO* pi = di->FirstPi; pi; pi = pi->Next)
      if (pi->Kind == PK_NETWARE && pi->NetWareVolumes) return kNotSupported;
  return ZK_OK;
}

ZKSTATUS BreakNetWareMirror(PART_INFO*) { return kNotSupported; }
ZKSTATUS NetWareClearAreaSectors(PART_INFO*) { return kNotSupported; }
