// One segment's part of a NetWare partition resize plan: where the segment may
// start, how long it may become, and what was chosen. Starts are sectors after
// the partition's data start, as the volume table has them.
#pragma once
#include "engine/core/ZkTypes.h"

class VOLUME_SEGMENT;

// mode: 0 both ends may move (while the bounds are computed), 1 the start stays,
// 2 the end stays, 3 moved whole to a place that does not overlap the old one.
constexpr u32 NW_RESIZE_BOTH = 0;
constexpr u32 NW_RESIZE_KEEP_START = 1;
constexpr u32 NW_RESIZE_KEEP_END = 2;
constexpr u32 NW_RESIZE_RELOCATE = 3;

class SEGMENT_RESIZE_RECORD {
 public:
  SEGMENT_RESIZE_RECORD(VOLUME_SEGMENT* segment, u32 mode);
  // The other record's plan for the same slot of a mirror partner's segment.
  SEGMENT_RESIZE_RECORD(VOLUME_SEGMENT* segment, const SEGMENT_RESIZE_RECORD& other);
  virtual ~SEGMENT_RESIZE_RECORD() = default;
  SEGMENT_RESIZE_RECORD& operator=(const SEGMENT_RESIZE_RECORD&) = delete;

  // Sizes and starts back to the segment's own; bounds collapse onto them.
  void Reset();
  // Clamped, rounded to the nearest whole block, clamped again; unless the start
  // stays, the highest start follows the change.
  void SetNewSize(u32 n);
  // Keeps the segment's block alignment, displaced by shift, then clamped.
  void SetNewStart(u32 s, s32 shift);

  VOLUME_SEGMENT* segment;
  u32 currentLength = 0;
  u32 currentStart = 0;
  u32 lowestStart = 0;
  u32 highestStart = 0;
  u32 minimumSize = 0;
  u32 maximumSize = 0;
  u32 newLength = 0;
  u32 newStart = 0;
  u32 mode;
};
