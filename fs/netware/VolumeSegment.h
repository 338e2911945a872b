// The volume table of a NetWare partition ("NetWare Volumes", four copies at the
// start of the logical data area) and VOLUME_SEGMENT, the in-memory form of one of
// its entries: a run of sectors holding a run of blocks of one volume.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/netware/NetWareArea.h"

class ERROR_LIST;
class FILESYSTEM_BASE;
class NETWARE_FILESYSTEM;
class NETWARE_VOLUME;
class NETWARE_VOLUME_DIRECTORY;
class NETWARE_VOLUME_FAT;
class SEGMENT_RESIZE_RECORD;
class USAGE_BITMAP;

constexpr u32 NW_TABLE_ENTRIES = 8;
constexpr u32 NW_ENTRY_BYTES = 60;

class VOLUME_SEGMENT : public NETWARE_AREA {
 public:
  VOLUME_SEGMENT(PART_INFO* owner, const u8* entry60, u32 slot);
  ~VOLUME_SEGMENT() override;
  VOLUME_SEGMENT(const VOLUME_SEGMENT&) = delete;
  VOLUME_SEGMENT& operator=(const VOLUME_SEGMENT&) = delete;

  u32 GetStart() override;
  void SetStart(u32 start) override;
  u32 GetLength() override { return NwGet32(entry + 28); }
  void SetLength(u32 length) override;
  u32 GetSectorsPerBlock() override;
  PART_INFO* SetOwner(PART_INFO* owner) override;
  PART_INFO* GetOwner() override { return owner; }
  // Segment-relative used sectors of the segment, through its volume's FAT; the
  // whole segment when the volume misses segments.
  ZKSTATUS MarkUsed(Bitmap* bitmap, u32 flags) override;
  // absolute: partition sector numbers; skipRedirected: the redirected home
  // blocks of fs's area cleared again. Sectors outside the map are not touched.
  ZKSTATUS MarkUsedSectors(Bitmap* bitmap, FILESYSTEM_BASE* fs, u32 absolute, u32 skipRedirected);
  // Free sectors and minimum size from the volume's FAT, when stale.
  ZKSTATUS RefreshFigures();
  ZKSTATUS GetFreeSectors(u32* out);
  u32 GetUsedSectors();
  ZKSTATUS GetMinimumSize(u32* out);
  u32 KeptSectors();

  // 1442, 1444, 1443 (as severity 64 findings when a list is given), then the
  // placement: a start below the table sectors 1446, no length or an end past the
  // partition 1454; else 0.
  ZKSTATUS Validate(ERROR_LIST* list);
  u32 WholeBlockSectors();
  u32 BlockToSector(u32 block);
  u32 SectorToBlock(u32 sector);
  void GetName(char* buffer16);
  void SetName(const char* text);
  void GetNameWithNumber(char* buffer);
  ZKSTATUS MoveToPartition(PART_INFO* from, PART_INFO* to, NETWARE_AREA* area);
  // A new segment with this entry at the area's start on fs's partition (out may
  // be none); 3 without memory, the insert's code when it does not fit.
  ZKSTATUS CopyToPartition(NETWARE_FILESYSTEM* fs, NETWARE_AREA* area, VOLUME_SEGMENT** out = nullptr);
  // The record's bounds for this segment on fs's partition: starts that keep the
  // block alignment between the neighbours, the minimum size, and the length
  // plus the whole free blocks on the sides the record's mode lets move. A
  // failing minimum resets the record and is returned.
  ZKSTATUS GetLimits(SEGMENT_RESIZE_RECORD* record, NETWARE_FILESYSTEM* fs);

  u32 StartSector() const { return NwGet32(entry + 24); }
  u32 SegmentNumber() const { return entry[22]; }
  u32 Sync() const { return NwGet32(entry + 16); }
  u32 FirstBlock() const { return NwGet32(entry + 36); }
  u32 SegmentCount() const { return entry[21]; }
  u32 VolumeBlocks() const { return NwGet32(entry + 32); }
  // Whole blocks of the segment (0 for a bad shift).
  u32 Blocks() const;

  u32 freeSectors = 0;
  u32 minimumSize;
  u32 slot;
  u32 figuresStale = 1;
  PART_INFO* owner;
  NETWARE_VOLUME* volume = nullptr;
  u8 entry[NW_ENTRY_BYTES];
  VOLUME_SEGMENT* nextInPartition = nullptr;
  VOLUME_SEGMENT* prevInPartition = nullptr;
  VOLUME_SEGMENT* nextInVolume = nullptr;
  VOLUME_SEGMENT* prevInVolume = nullptr;

  // In-place resize and move of the segment (SegmentResize.cpp). A FAT passed in
  // must be the volume's only FAT user (else 1436); it is released and the FAT
  // the volume uses afterwards is handed back through the same argument.
  ZKSTATUS ResizeMove(SEGMENT_RESIZE_RECORD* record, u32 messageId, u32 testNewSpace);
  ZKSTATUS Grow(u32 newLength, u32 newStart, NETWARE_VOLUME_FAT** fat);
  // 511 when the new length is below the kept sectors.
  ZKSTATUS Shrink(u32 newLength, u32 newStart, NETWARE_VOLUME_FAT** fat);
  ZKSTATUS ResizeMemoryNeeded(SEGMENT_RESIZE_RECORD* record, u64* bytes);
  // Moves used volume blocks by map[source] = destination (0: none) over the
  // FAT's working range, relinking the FAT and the directory after each round.
  // keepHeads: the first FAT and directory blocks keep their old place on disk
  // until the caller writes the entries (see SegmentResize.cpp).
  ZKSTATUS RelocateBlocks(u32* map, NETWARE_VOLUME_FAT* fat, u32 keepHeads = 0);
  void ApplyMovedHeads(u32* map, USAGE_BITMAP* done, u32 clear);
  ZKSTATUS RenumberDirectory(u32* map, USAGE_BITMAP* done, NETWARE_VOLUME_DIRECTORY* dir,
                             u32 applyHeads);
};

ZKSTATUS ReadVolumeTable(u32 handle, u32 dataStart, u8* sector512);
ZKSTATUS ReadVolumeTable(PART_INFO* pi, u32 dataStart, u8* sector512);
ZKSTATUS ReadPartitionVolumeTable(u32 handle, u8* sector512);
ZKSTATUS ReadPartitionVolumeTable(PART_INFO* pi, u8* sector512);
ZKSTATUS WriteVolumeTable(u32 handle, u32 dataStart, const u8* sector512);
ZKSTATUS WriteVolumeTable(PART_INFO* pi, u32 dataStart, const u8* sector512);
u32 BuildVolumeTableSector(VOLUME_SEGMENT* first, u8* sector512);
// Entries the table's count may stand for: the count, at most 8.
u32 VolumeTableEntries(const u8* sector512);

ZKSTATUS InsertSegmentByStart(VOLUME_SEGMENT* segment, VOLUME_SEGMENT** list);
VOLUME_SEGMENT* UnlinkSegmentFromPartition(VOLUME_SEGMENT* segment, VOLUME_SEGMENT** list);
VOLUME_SEGMENT* FindSegmentBySlot(VOLUME_SEGMENT* list, u32 slot);
VOLUME_SEGMENT* FindSegmentByNumber(VOLUME_SEGMENT* volumeList, u32 number);
void SetSegmentsOwner(VOLUME_SEGMENT* list, PART_INFO* owner);
void UnlinkSegmentFromVolume(VOLUME_SEGMENT* segment, VOLUME_SEGMENT** list, u32 tellVolume);
void DetachVolumeSegments(VOLUME_SEGMENT** list);
// Links the volume's segments (name and owner key) in volume order: those of the
// partition the volume was opened through first, then every NetWare record's.
ZKSTATUS CollectVolumeSegments(NETWARE_VOLUME* volume, VOLUME_SEGMENT** list);
// Links the segment in number order when it fits; of two with one number the one
// agreeing better with the volume keeps the place.
void InsertSegmentInVolume(VOLUME_SEGMENT** list, VOLUME_SEGMENT* segment, u32 count,
                           NETWARE_VOLUME* volume);
// The owner key of the segment's disk.
void SegmentKey(const VOLUME_SEGMENT* segment, char* key16);
