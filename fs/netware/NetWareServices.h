// Entry points of the NetWare support that the engine core calls. The area reads
// give zeros when a partition has no valid copy.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class VOLUME_SEGMENT;

ZKSTATUS NetWareReadPartitionHeader(PART_INFO* pi, u8* header128);
ZKSTATUS ReadHotfixHeader(PART_INFO* pi, u8* header44, u32 areaStart = 0);
ZKSTATUS ReadMirrorInfo(PART_INFO* pi, u8* info96);
ZKSTATUS LoadVolumeSegments(PART_INFO* pi, VOLUME_SEGMENT** list);
void FreeVolumeSegments(VOLUME_SEGMENT** list);
// Registers the volume names of every NetWare record that holds segments; no
// volume registry exists yet, so nothing is registered.
ZKSTATUS NetWareRegisterVolumes();
ZKSTATUS BreakNetWareMirror(PART_INFO* pi);
ZKSTATUS NetWareClearAreaSectors(PART_INFO* pi);
