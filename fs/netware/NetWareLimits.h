// The resize limits of a NetWare partition: beside the partition's size range,
// the redirection-area and logical data sizes before and after the resize and one
// optional resize record per volume-table slot, the plan for its segment.
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/ResizeLimits.h"
#include "fs/netware/VolumeSegment.h"

class ERROR_LIST;
class SEGMENT_RESIZE_RECORD;

class NETWARE_LIMITS : public PARTITION_LIMITS {
 public:
  NETWARE_LIMITS() = default;
  ~NETWARE_LIMITS() override;

  // Mode 2; the maximum becomes what the lowest start allows with the end fixed.
  u32 KeepEnd() override;
  // The room before is cut to the smallest of the mirror members'; the lowest
  // start goes onto the cylinder grid.
  void SetBounds(u32 roomBefore, u32 roomAfter) override;
  // The base's size, then the area and data sizes that fit it and, when the data
  // area shrinks, the segment plan (which may grow the size). A failure leaves
  // the current size and no records.
  void SetSize(u32 size, u32 round) override;
  // 1480 for sizes that do not fit the partition or the disk, 1481 for a record
  // that overlaps its neighbours or leaves the data area.
  ZKSTATUS Validate(ERROR_LIST* list);

  // Deletes the record already in the slot.
  void SetSegmentRecord(u32 slot, SEGMENT_RESIZE_RECORD* record);
  SEGMENT_RESIZE_RECORD* GetSegmentRecord(u32 slot) const { return slot < NW_TABLE_ENTRIES ? records[slot] : nullptr; }
  void DeleteRecords();

  // The base's figures the NetWare code reads and sets.
  u32 Mode() const { return mode; }
  PART_INFO* Partition() const { return partition; }
  u32 CurrentSize() const { return size; }
  u32 Maximum() const { return maximum; }
  u32 Minimum() const { return minimum; }
  void SetMaximum(u32 m) { maximum = m; }
  u32 NewStart() const { return newStart; }
  u32 NewSize() const { return newSize; }
  // The first status SetSize met (0 when none).
  ZKSTATUS LastStatus() const { return sizeStatus; }
  // Keeping the start, the area is resized before the segments change and
  // every start grows by what it gives up: the plan's starts count from the
  // data start after that, and this is how far they are shifted (0 otherwise).
  s64 StartShift() const {
    return mode == LIMITS_KEEP_END || !currentAreaSize ? 0 : static_cast<s64>(currentAreaSize) - newAreaSize;
  }

  u32 newDataSize = 0;
  u32 newAreaSize = 0;
  u32 currentDataSize = 0;
  u32 currentAreaSize = 0;
  u32 tail = 0;
  u32 segmentsEnd = 0;

 private:
  ZKSTATUS TrySetSize(u32 size, u32 round, bool* fromMember);
  SEGMENT_RESIZE_RECORD* records[NW_TABLE_ENTRIES] = {};
  ZKSTATUS sizeStatus = 0;
};
