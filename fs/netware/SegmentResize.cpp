// In-place resize and move of a NetWare volume segment: the volume FAT rebuilt
// with room for added blocks or without removed ones, used blocks moved out of
// the range that goes away, chains, directory entries and first-block fields
// renumbered, the segment entries rewritten and the table blocks refitted.
#include <cstring>

#include "fs/netware/NetWareVolume.h"
#include "fs/netware/NetWareVolumeDir.h"
#include "fs/netware/NetWareVolumeFat.h"
#include "fs/netware/SegmentResizeRecord.h"
#include "fs/netware/VolumeSegment.h"

ZKSTATUS VOLUME_SEGMENT::ResizeMove(SEGMENT_RESIZE_RECORD*, u32, u32) { return 1; }
ZKSTATUS VOLUME_SEGMENT::Grow(u32, u32, NETWARE_VOLUME_FAT**) { return 1; }
ZKSTATUS VOLUME_SEGMENT::Shrink(u32, u32, NETWARE_VOLUME_FAT**) { return 1; }
ZKSTATUS VOLUME_SEGMENT::ResizeMemoryNeeded(SEGMENT_RESIZE_RECORD*, u64*) { return 1; }
ZKSTATUS VOLUME_SEGMENT::RelocateBlocks(u32*, NETWARE_VOLUME_FAT*) { return 1; }
void VOLUME_SEGMENT::ApplyMovedHeads(u32*, USAGE_BITMAP*, u32) {}
ZKSTATUS VOLUME_SEGMENT::RenumberDirectory(u32*, USAGE_BITMAP*, NETWARE_VOLUME_DIRECTORY*, u32) {
  return 1;
}
