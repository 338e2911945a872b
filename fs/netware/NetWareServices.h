// Entry points of the NetWare support that the engine core calls. The area reads
// give zeros when a partition has no valid copy.
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;
class ERROR_LIST;
class FILESYSTEM_BASE;
class VOLUME_SEGMENT;

ZKSTATUS NetWareReadPartitionHeader(PART_INFO* pi, u8* header128);
ZKSTATUS ReadHotfixHeader(PART_INFO* pi, u8* header44, u32 areaStart = 0);
ZKSTATUS ReadMirrorInfo(PART_INFO* pi, u8* info96);
ZKSTATUS LoadVolumeSegments(PART_INFO* pi, VOLUME_SEGMENT** list);
void FreeVolumeSegments(VOLUME_SEGMENT** list);
// Registers the volume names of every NetWare record that holds segments.
ZKSTATUS NetWareRegisterVolumes();
// Closes every open volume and empties the registry.
void NetWareFreeVolumes();
// The usage pass: the record's label, data start, identifier and figures.
ZKSTATUS NetWareRefreshUsage(PART_INFO* pi, u32* freeSects);
// The check of the partition's area, segment placement and volumes.
ZKSTATUS NetWareCheckPartition(FILESYSTEM_BASE* fs, ERROR_LIST* list);
// The legal-operation marks the file system gives: no redirection area clears
// member flag 0x10000; a volume spanned over partitions clears the copy-target
// flag and sets member flag 0x8.
void NetWareLegalMarks(PART_INFO* pi);
// Deletes every volume with a segment on the partition (a partition delete).
ZKSTATUS NetWareDeleteVolumesOf(PART_INFO* pi);
ZKSTATUS BreakNetWareMirror(PART_INFO* pi);
ZKSTATUS NetWareClearAreaSectors(PART_INFO* pi);
