// Entry points of the NetWare support that the engine core calls. Until the
// NetWare file system is built the area reads find no area (zeroed output, status
// 0), no volume segments are ever loaded (1, "This operation is not supported"),
// and so there is nothing to register.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class VOLUME_SEGMENT;

ZKSTATUS NetWareReadPartitionHeader(PART_INFO* pi, u8* header128);
ZKSTATUS ReadHotfixHeader(PART_INFO* pi, u8* header44);
ZKSTATUS ReadMirrorInfo(PART_INFO* pi, u8* info96);
ZKSTATUS LoadVolumeSegments(PART_INFO* pi, VOLUME_SEGMENT** list);
void FreeVolumeSegments(VOLUME_SEGMENT** list);
// Registers the volume names of every NetWare record that holds segments.
ZKSTATUS NetWareRegisterVolumes();
ZKSTATUS BreakNetWareMirror(PART_INFO* pi);
ZKSTATUS NetWareClearAreaSectors(PART_INFO* pi);
