// Partition-table editing: entries written, resized, moved, retyped, created and
// deleted on disk with the disk's list of records kept in step; the records that
// come from no entry (free areas and the first EPBR of an extended partition);
// cylinder rounding; saved sectors for undo.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// Record classes for FindPartInfoInRange masks.
constexpr s32 PIC_PRIMARY = 1;
constexpr s32 PIC_EXTENDED = 2;
constexpr s32 PIC_EPBR = 4;
constexpr s32 PIC_LOGICAL = 8;
constexpr s32 PIC_FREE = 16;
constexpr s32 PIC_ANY = -1;

// Rounding modes.
constexpr u32 ROUND_UP = 0;
constexpr u32 ROUND_DOWN = 1;
constexpr u32 ROUND_NEAREST = 2;

// A new EPBR record (type 0x05, no slot) at the extended partition's start,
// spanning to the end of the logical partition in its first EPBR, or one track.
ZKSTATUS MakeExtendedPartInfo(PART_INFO* extended, u32 insert = 1);
// A free area (kind 3, no slot, used 0, free = length); length 0 adds nothing.
ZKSTATUS AddFreeSpaceEntry(u32 start, u32 length, DISK_INFO* di, u32 logical);
ZKSTATUS RemoveFreeSpaceEntries(DISK_INFO* di);
ZKSTATUS RebuildFreeSpaceEntries(DISK_INFO* di);
// Keeps free areas clear of [start, start + length) and rebuilds the first disk's.
ZKSTATUS RebuildFreeSpaceAroundArea(u32 start, u32 length);
// Unlinks the record from its disk's list and frees it (a private copy is only
// freed); 6 when it was in no list.
ZKSTATUS FreePartInfo(PART_INFO** pi);

// Rewrites the entry's CHS, LBA and length for [newStart, newEnd) and then the
// record. A logical's LBA is written relative to its own EPBR sector.
ZKSTATUS zkUpdatePt(PART_INFO* pi, u32 newStart, u32 newEnd);
// One 16-byte entry for [first, last]; slot 255 writes nothing, type 0 clears it.
ZKSTATUS WritePartitionTableEntry(DISK_INFO* di, u32 tableSect, u8 slot, u32 first, u32 last,
                                  u8 bootFlag, u8 type);
// A fresh EPBR sector: the logical [first, last] and a link to [nextFirst, nextLast];
// a zero first leaves out the logical, a zero nextFirst the link.
ZKSTATUS WriteEpbrEntries(DISK_INFO* di, u32 extendedStart, u32 epbrSect, u32 first, u32 last,
                          u8 bootFlag, u8 type, u32 nextFirst, u32 nextLast, u8 bootMgrValue,
                          const char* bootMgrName);
ZKSTATUS WriteEpbrLink(PART_INFO* epbr, u32 nextFirst, u32 nextLast);
ZKSTATUS WriteEpbrSector(PART_INFO* epbr, u32 newSect);
ZKSTATUS FillSectorWithF6(DISK_INFO* di, u32 sector);

// What ResizePartitionEntry would refuse, judged without writing.
ZKSTATUS CheckPartitionEntryResize(PART_INFO* pi, u32 newLength);
ZKSTATUS ResizePartitionEntry(PART_INFO* pi, u32 newLength);
ZKSTATUS MoveLogicalPartitionEntry(PART_INFO* pi, u32 newStart, u32 newLength);
ZKSTATUS SetPartitionType(PART_INFO* pi, u8 type, u8 kind);
// free != 0 also removes the record (and *pi becomes null).
ZKSTATUS DeletePartitionEntry(PART_INFO** pi, u32 free);
ZKSTATUS DropFollowingFreeEntries(PART_INFO* pi);
// created (may be null): the new partition's record.
ZKSTATUS CreatePartition(DISK_INFO* di, u8 type, u32 start, u32 length, u8 wantedSlot, u32 fill,
                         PART_INFO** created = nullptr);
// The wanted slot when free, else the lowest free one; 255 when all four are used.
u8 ChooseFreeSlot(DISK_INFO* di, u8 wantedSlot);

PART_INFO* FindPartInfoInRange(PART_INFO* first, u32 firstSect, u32 lastSect, s32 classMask);
PART_INFO* FindPartInfoByLetter(char letter);
PART_INFO* FindPrecedingEpbr(PART_INFO* pi);
PART_INFO* FindNextEpbr(PART_INFO* pi);
PART_INFO* NextPrimaryLevelRecord(PART_INFO* pi);
PART_INFO* NextLogicalPartition(PART_INFO* pi);
PART_INFO* LastPartInfoBefore(PART_INFO* pi, u32 skipFree);
ZKSTATUS InsertPartInfoWrap(DISK_INFO* di, PART_INFO* pi);
u32 IsEmptyEpbr(const PART_INFO* pi);
// The record class bit (PIC_*) of a record.
s32 PartInfoClass(const PART_INFO* pi);

PART_INFO* ClonePartInfo(const PART_INFO* pi);
ZKSTATUS FreePartInfoClone(PART_INFO** copy);

u32 RoundUpToMultiple(u32 value, u32 unit);
// From the extended start to the furthest end of the logical-area records after it.
u32 GetLogicalChainSpan(const PART_INFO* extended);
u32 RoundToCylinder(u32 base, u32 unit, u32 sector, u32 mode);
u32 RoundEndToCylinder(u32 offset, u32 unit, u32 sector, u32 mode);

// Saved sectors for undo: one engine-wide list (or none), newest first.
struct SECTOR_BACKUP_NODE {
  DISK_INFO* Disk;
  u32 Sector;
  u8 Data[512];
  SECTOR_BACKUP_NODE* Next;
};

class SECTOR_BACKUP_LIST {
 public:
  // Discards any current list (without writing) and starts an empty one.
  static ZKSTATUS Begin();
  // Reads the sector into a new node; nothing when no list is active.
  static ZKSTATUS Save(DISK_INFO* di, u32 sector);
  // Writes the nodes back newest first, stopping at the first failure.
  static ZKSTATUS RestoreAll();
  static ZKSTATUS RestoreDisk(DISK_INFO* di);
  static void DropDisk(DISK_INFO* di);
  // Discards every node without writing; the list stays active.
  static void Clear();
  // Restores all when nodes remain, then discards the list.
  static ZKSTATUS End();
  static u32 IsActive();
  static u32 Count();
};
