/*
 * Does the resize arithmetic for one segment: Reset collapses the bounds onto its present place,
 * the bounds may then be widened, and SetNewSize and SetNewStart fit a request between them.
 * SetNewSize belongs before SetNewStart, since a new length can move highestStart, to which the
 * start is clamped.
 */
#include "fs/netware/SegmentResizeRecord.h"

#include "fs/netware/VolumeSegment.h"

SEGMENT_RESIZE_RECORD::SEGMENT_RESIZE_RECORD(VOLUME_SEGMENT* s, u32 m) : segment(s), mode(m) { Reset(); }

SEGMENT_RESIZE_RECORD::SEGMENT_RESIZE_RECORD(VOLUME_SEGMENT* s, const SEGMENT_RESIZE_RECORD& o)
    : segment(s),
      currentLength(o.currentLength),
      currentStart(o.currentStart),
      lowestStart(o.lowestStart),
      highestStart(o.highestStart),
      minimumSize(o.minimumSize),
      maximumSize(o.maximumSize),
      newLength(o.newLength),
      newStart(o.newStart),
      mode(o.mode) {}

void SEGMENT_RESIZE_RECORD::Reset() {
  const u32 length = segment ? segment->GetLength() : 0;
  // Starts are kept relative to the data start, as the volume table has them.
  const u32 start = segment ? segment->StartSector() : 0;
  currentLength = newLength = minimumSize = maximumSize = length;
  currentStart = newStart = lowestStart = highestStart = start;
}

namespace {

s64 Clamp(s64 v, s64 low, s64 high) { return v < low ? low : (v > high ? high : v); }

}  // namespace

void SEGMENT_RESIZE_RECORD::SetNewSize(u32 n) {
  const s64 spb = segment ? segment->GetSectorsPerBlock() : 1;
  s64 v = Clamp(n, minimumSize, maximumSize);
  const s64 rest = v % spb;
  v -= rest;
  // Half a block or more rounds up: with 8 sectors per block, 20 becomes 24 and 19 becomes 16.
  if (rest * 2 >= spb) v += spb;
  v = Clamp(v, minimumSize, maximumSize);
  newLength = static_cast<u32>(v);
  if (!(mode & NW_RESIZE_KEEP_START)) {
    const s64 high = static_cast<s64>(highestStart) + currentLength - newLength;
    highestStart = static_cast<u32>(high < 0 ? 0 : high);
  }
}

void SEGMENT_RESIZE_RECORD::SetNewStart(u32 s, s32 shift) {
  const s64 spb = segment ? segment->GetSectorsPerBlock() : 1;
  // The remainder keeps the sign of the distance, so the start moves toward currentStart: with 8
  // sectors per block, currentStart 100 and shift 0, 130 becomes 124 and 90 becomes 92.
  s64 v = static_cast<s64>(s) + (static_cast<s64>(currentStart) - s + shift) % spb;
  v = Clamp(v, lowestStart, highestStart);
  newStart = static_cast<u32>(v);
}
