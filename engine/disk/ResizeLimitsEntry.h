// The engine's resize-limits entries: the limits object that fits a partition
// (FAT_LIMITS for FAT and FAT32, PARTITION_LIMITS for the other kinds with a size
// rule) with its start range from the free room around it, and the root-directory
// facts of a FAT resize.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/ResizeLimits.h"

struct PART_INFO;

// *limits: a new object the caller deletes (also when a later step failed and the
// status says so). walk: FAT contents measured from the files' sizes rather than
// the FAT's chains. 4 for null arguments, 3 without memory, 1 for a kind without a
// rule (NetWare only with the engine's NetWare option: NETWARE_LIMITS); errors of the file-system
// open and of enGetMoveInfo as they are.
ZKSTATUS enGetResizeLimits(PART_INFO* pi, PARTITION_LIMITS** limits, u32 walk);
ZKSTATUS enGetNoFailResizeLimits(PART_INFO* pi, PARTITION_LIMITS** limits, u32 walk);
// 4 for null arguments or a partition that is not FAT or FAT32.
ZKSTATUS enGetResizeRootInfo(PART_INFO* pi, RESIZE_ROOT_INFO* info);
