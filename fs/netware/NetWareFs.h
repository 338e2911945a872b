// NETWARE_FILESYSTEM: the file-system object of a NetWare partition. No file
// access: the partition's used sectors, free and used figures and label, the
// check of its area and volumes, and the partition-level services the volume
// code needs (volume-table writes, segment naming, adding and deleting, writes
// that reach every mirror member).
#pragma once
#include <string>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"
#include "fs/netware/NetWareArea.h"

class ERROR_LIST;
class NETWARE_LIMITS;
class Progress;
class REDIRECTED_COPY_LIST;
class REDIRECTION_AREA;
class SEGMENT_RESIZE_RECORD;
class VOLUME_SEGMENT;

class NETWARE_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit NETWARE_FILESYSTEM(PART_INFO* pi);
  ~NETWARE_FILESYSTEM() override;

  ZKSTATUS Init() override;
  ZKSTATUS InitIfNeeded() override;
  ZKSTATUS UnInit() override;
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  ZKSTATUS GenerateBitmaps(USAGE_BITMAP** map, USAGE_BITMAP** second, u32 flags) override;
  ZKSTATUS GenerateBitmapNoBad(USAGE_BITMAP** map, BAD_SECT_LIST* list) override;
  ZKSTATUS UpdateHiddenSectors() override { return ZK_OK; }
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;

  u32 CountFreeSectors();
  ZKSTATUS RefreshUsage();
  ZKSTATUS CheckVolumes(ERROR_LIST* list, u32 skipVolumes);
  ZKSTATUS HasSpannedVolume(u32* flag);
  ZKSTATUS WriteVolumeTables(u32 mirrors);
  std::string PrintSegmentTable();
  ZKSTATUS SetSegmentName(const char* name, u32 slot);
  ZKSTATUS AddSegment(const u8* entry60, VOLUME_SEGMENT** out);
  ZKSTATUS DeleteSegment(u32 slot);
  // Slots in partition order; the table header's count follows.
  void RenumberSlots();
  ZKSTATUS ReadSectors(u32 sector, u32 count, void* buffer);
  ZKSTATUS WriteSectorsToMirrors(u32 sector, u32 count, const void* buffer);
  ZKSTATUS LoadMirrorInfo();
  ZKSTATUS ClearMirrorInfo();
  // The next gap of at least 8 sectors after the region's place (start from an
  // empty region), with its owner and neighbouring segments; 1459 when none is left.
  ZKSTATUS NextFreeRegion(FREE_REGION* region);
  u32 DataStart() const;
  u32 LogicalDataSize() const;
  u32 PartitionId() const;

  REDIRECTION_AREA* area = nullptr;
  u8* header = nullptr;
  u32 hasArea = 0;
  u8 sector0[512] = {};
  u32 segmentsLent = 0;
  u8 mirrorInfo[96] = {};
  u8 tableHeader[32] = {};
  u32 initDone = 0;

  // Copies the area's used sectors into the region (on this partition or
  // another), through the redirection areas of both; test: the region's new
  // sectors read-tested first.
  ZKSTATUS CopyAreaData(NETWARE_AREA* area, FREE_REGION* region, u32 test);
  ZKSTATUS CopyAreaBlocks(NETWARE_AREA* area, FREE_REGION* region, REDIRECTED_COPY_LIST* list, u32 test);
  // The segment's data copied into the region, then the segment re-homed there
  // (the target's table written before this one's) or a copy of it made there.
  ZKSTATUS MoveSegment(VOLUME_SEGMENT* segment, FREE_REGION* region, u32 test);
  ZKSTATUS CopySegment(VOLUME_SEGMENT* segment, FREE_REGION* region, u32 test);
  // By slot, with progress, repeated on the mirror members.
  ZKSTATUS MoveSegmentToRegion(u32 slot, FREE_REGION* region, u32 test);
  ZKSTATUS CopySegmentToRegion(u32 slot, FREE_REGION* region, u32 test);
  // A new place that does not overlap the old one moves the segment whole;
  // else the segment's own resize runs.
  ZKSTATUS ResizeOrMoveSegment(u32 slot, SEGMENT_RESIZE_RECORD* record, u32 test);
  // Merges the segment with every following segment of the same volume.
  ZKSTATUS MergeSegments(u32 slot, u32 test);
  ZKSTATUS MergeWithNext(u32 slot, u32 test);

  // Partition resize (PartitionResize.cpp). Starts and sizes of the limits'
  // plan count from the data start.
  ZKSTATUS GetResizeLimits(NETWARE_LIMITS* limits);
  // How much each segment gives up for the limits' new data size; the plan is
  // made again with the room segments moved by (`extra`) while its end falls.
  ZKSTATUS PlanSegmentResize(NETWARE_LIMITS* limits, s64 extra);
  ZKSTATUS Resize(NETWARE_LIMITS* limits, u32 testNewSpace, ERROR_LIST* list);
  // The size-only form: 1 with either context.
  ZKSTATUS Resize(u32 currentSects, u32 newSects, void* context1, void* context2) override;
  ZKSTATUS ResizeAtEnd(NETWARE_LIMITS* limits, u32 testNewSpace, ERROR_LIST* list);
  ZKSTATUS ResizeAtStart(NETWARE_LIMITS* limits, u32 testNewSpace, ERROR_LIST* list);
  ZKSTATUS ResizeSegment(u32 slot, SEGMENT_RESIZE_RECORD* record, u32 testNewSpace);
  void ShiftSegmentStarts(s64 delta);
  u32 HighestSegmentEnd();
  ZKSTATUS ResizeMemoryNeeded(NETWARE_LIMITS* limits, u64* bytes);
  ZKSTATUS Format(u32 testNewSpace, u32 sectorsPerBlock, u32* areaSize, const u8* table512);
  ZKSTATUS ShrinkAreaPartitionAtStart(NETWARE_LIMITS* limits, u32 testNewSpace, Progress* progress);

  // After a partition copy or move: bad sectors, the copy's fix-up, a new
  // identity, the mirror group's hiding and redirected data brought home.
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list, PART_INFO* source) override;
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;
  using FILESYSTEM_BASE::FixAfterCopy;
  ZKSTATUS FixAfterCopy(BAD_SECT_LIST* bad, PART_INFO* source, u32 flags);
  void SetPartitionId(u32 id);
  ZKSTATUS NewIdentity();
  ZKSTATUS HideWithMirrors(u32 allMembers);
  ZKSTATUS RestoreRedirected();
  // Gives lent segments back to the record they came from.
  void EndLending();
  PART_INFO* lender = nullptr;
  PART_INFO* borrower = nullptr;
};

// 1459 when the region is empty or overlaps the segment before or after it;
// with a list the overlaps are findings of severity 128 instead.
ZKSTATUS CheckRegion(FREE_REGION* region, ERROR_LIST* list);

// FixAfterCopy flags: the copy takes the source's place; the copy joins the
// source's mirror group.
constexpr u32 NW_COPY_TAKES_PLACE = 0x40000;
constexpr u32 NW_COPY_JOINS_GROUP = 0x80000;

// Sector 0 when the partition carries the header, else the four HOTFIX00 copies
// with the unneeded table-block locations cleared.
ZKSTATUS WriteAreaHeader(NETWARE_FILESYSTEM* fs);
// The partition's segment table as debug lines; also handed back as text.
std::string PrintPartitionSegmentTable(PART_INFO* pi);

// The NetWare object of the partition through the factory, initialised; none
// (with the code) when the partition is not NetWare or the option is unset.
ZKSTATUS OpenNetWareFs(PART_INFO* pi, NETWARE_FILESYSTEM** out);
void CloseNetWareFs(NETWARE_FILESYSTEM** fs);
