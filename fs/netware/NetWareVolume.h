// A NetWare volume: the segments that hold its blocks (on one or more NetWare
// partitions, in volume order), its block I/O, the shared FAT and directory
// objects, the segment entries kept in step, its check and its used blocks.
#pragma once
#include <set>
#include <utility>
#include <vector>

#include "engine/core/ZkTypes.h"

class ERROR_LIST;
class FILESYSTEM_BASE;
class USAGE_BITMAP;
class VOLUME_SEGMENT;
class NETWARE_VOLUME_FAT;
class NETWARE_VOLUME_DIRECTORY;
class NW_WRITE_UNDO;
struct PART_INFO;

// Reports a check finding (nothing without a list); the record keeps its own copy
// of the parameter text.
ZKSTATUS NwReportFinding(ERROR_LIST* list, u32 code, u32 severity, const char16_t* text = nullptr);

class NETWARE_VOLUME {
 public:
  // Copies the volume's fields from the segment's entry.
  NETWARE_VOLUME(VOLUME_SEGMENT* segment, u32 partitionId);
  virtual ~NETWARE_VOLUME();
  NETWARE_VOLUME(const NETWARE_VOLUME&) = delete;
  NETWARE_VOLUME& operator=(const NETWARE_VOLUME&) = delete;

  // Links every segment of this name on the NetWare records, in segment-number
  // order, one per number; 1403 when none.
  ZKSTATUS AttachSegments();
  // Unlinks the segments, frees the FAT, directory and buffer, and takes the
  // volume's node out of the registry; runs once.
  void Close();
  // A segment left the volume; the last one closes and deletes it.
  void DetachSegment(VOLUME_SEGMENT* segment);
  VOLUME_SEGMENT* FindSegment(u32 block);
  // 1406 when no segment holds the block.
  ZKSTATUS ReadBlock(u32 block, void* buffer);
  ZKSTATUS WriteBlock(u32 block, const void* buffer);
  ZKSTATUS ReadBlocks(u32 block, u32 n, void* buffer);
  // verify: each block read back and compared (49 on a mismatch).
  ZKSTATUS WriteBlocks(u32 block, u32 n, const void* buffer, u32 verify);
  void SetBlockCount(u32 n);
  // Copies the volume's fields and each segment's number and first block into the
  // entries in memory, and the name into every mirror partner's slot.
  ZKSTATUS SetSegmentFields();
  // A raised sync value in every entry; each segment's partition table written.
  ZKSTATUS WriteSegmentEntries(u32 mirrors);
  ZKSTATUS Check(ERROR_LIST* list);
  // A new map of block-count bits: with chainsOnly the blocks reachable from the
  // tables, the directory and the live files; else every used FAT entry.
  ZKSTATUS UsedBlockMap(USAGE_BITMAP** map, u32 chainsOnly);
  bool IsSpanned();
  ZKSTATUS Rename(const char* newName);
  u64 FreeSectors();
  bool Equals(const NETWARE_VOLUME* other) const;
  void SetSingleFatCopy() { singleFatCopy = 1; }
  ZKSTATUS InstallFat(NETWARE_VOLUME_FAT* fat);
  // Copies the used blocks (purge: only the live chains') into the target
  // segment on its partition and its mirrors, then refits the new volume.
  ZKSTATUS CopyToSegment(VOLUME_SEGMENT* target, u32 purge, u32 moving);
  // Puts the table blocks of the segments from that number on their layout
  // positions; 1 while blocks would have to be moved for it.
  ZKSTATUS FitFatToSegments(u32 fromSegment, u32* renumber, NETWARE_VOLUME_FAT* fat);
  // Sets the chain's blocks in the map: block bits without a file system, the
  // blocks' partition sectors on that file system's partition with one. The walk
  // ends at the chain's end, after block-count steps or at a block outside the
  // volume (2002; 1406 with a file system).
  ZKSTATUS MarkChain(USAGE_BITMAP* map, u32 first, FILESYSTEM_BASE* fs);

  // The shared FAT, made and loaded on first use; a bad block shift gives 1442,
  // a block count above the attached segments' blocks 1441, before anything is
  // allocated.
  ZKSTATUS GetFat(NETWARE_VOLUME_FAT** fat);
  void ReleaseFat(NETWARE_VOLUME_FAT** fat);
  ZKSTATUS GetDirectory(NETWARE_VOLUME_DIRECTORY** dir);
  void ReleaseDirectory(NETWARE_VOLUME_DIRECTORY** dir);

  // Block shift 3 to 7; no block arithmetic is done with another.
  bool ShiftValid() const;
  // Sum of the attached segments' whole blocks.
  u64 SegmentBlocks();

  u32 syncValue = 0;
  u32 blockShift = 3;
  u32 sectorsPerBlock = 8;
  u32 firstPrimaryFat = 0;
  u32 firstMirrorFat = 0;
  u32 firstPrimaryDir = 0;
  u32 firstMirrorDir = 0;
  u32 blockCount = 0;
  u32 partitionId = 0;
  u32 segmentsDeclared = 0;
  u32 segmentsAttached = 0;
  u8 flags = 0;
  u32 nameLength = 0;
  char name[16] = {};
  u32 closing = 0;
  u32 singleFatCopy = 0;
  u32 boundToMirrorGroup = 0;
  VOLUME_SEGMENT* firstSegment = nullptr;
  NETWARE_VOLUME_FAT* fat = nullptr;
  u32 fatUsers = 0;
  NETWARE_VOLUME_DIRECTORY* directory = nullptr;
  u32 directoryUsers = 0;
  u8* verifyBuffer = nullptr;
  char ownerKey[16] = "000.000.000.000";
  // While set, every block write keeps what it replaces there first.
  NW_WRITE_UNDO* undo = nullptr;
};

// What the block writes of one resize step replaced, so that a failed step can
// be put back; a write that failed landed nothing and keeps nothing.
class NW_WRITE_UNDO {
 public:
  ZKSTATUS Keep(PART_INFO* pi, u32 handle, u32 sector, u32 count);
  void DropLast() {
    if (kept.empty()) return;
    if (kept.back().count) seen.erase({kept.back().pi, kept.back().sector});
    kept.pop_back();
  }
  // Writes the kept sectors back, last first; the first failure is returned.
  ZKSTATUS Restore();
  bool Empty() const { return kept.empty(); }

 private:
  struct KEPT {
    PART_INFO* pi;
    u32 sector;
    u32 count;
    std::vector<u8> data;
  };
  std::vector<KEPT> kept;
  std::set<std::pair<PART_INFO*, u32>> seen;
};
