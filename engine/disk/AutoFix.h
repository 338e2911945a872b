// Automatic partition-table repair. Before a disk's tables become partition
// records, AutoFix walks the MBR and the EPBR chain as a sorted list of entries
// and repairs what is inconsistent, each repair only after the host said yes.
// A pass that writes anything is followed by another on a freshly read table.
#pragma once
#include "engine/core/ZkTypes.h"

struct DISK_INFO;
struct PART_INFO;

// Entry kinds (AUTOFIX_ENTRY::Kind; afGetEntryKind adds AF_KIND_EPBR).
constexpr u32 AF_KIND_LINK = 0;      // extended-type entry of an EPBR: the next EPBR
constexpr u32 AF_KIND_PRIMARY = 1;
constexpr u32 AF_KIND_EXTENDED = 2;  // extended-type entry of the MBR
constexpr u32 AF_KIND_LOGICAL = 4;
constexpr u32 AF_KIND_EPBR = 8;

// Bounds that keep a crafted table from running the walk or the pass loop forever.
constexpr u32 AF_MAX_TABLE_SECTORS = 2048;   // MBR and EPBRs read while building the list
constexpr u32 AF_MAX_PASSES = 64;

// The host's answer that lets a repair go on.
constexpr u32 AF_ANSWER_YES = 3;
constexpr u32 AF_QUESTION_FLAGS = 0x400C;
constexpr u32 AF_NOTICE_FLAGS = 0x1001;

// An in-memory list node (not an on-disk layout), so it keeps natural alignment.
struct AUTOFIX_ENTRY {
  u32 Start;        // absolute: Base + the entry's LBA
  u32 TableSect;    // 0 for the MBR, else the EPBR's sector
  u32 Base;         // what the LBA is relative to
  u32 Kind;         // AF_KIND_*
  u16 Slot;         // 0..3
  u8 Raw[16];       // the entry as stored at byte 446 + 16 x slot
  AUTOFIX_ENTRY* Next;
  AUTOFIX_ENTRY* Prev;
};

// Gate, then passes until one writes nothing. 7 when the host declined a repair.
ZKSTATUS AutoFix(DISK_INFO* di);

class AutoFix {
 public:
  static ZKSTATUS CheckMbrSignature(DISK_INFO* di, AUTOFIX_ENTRY** list);
  // Iterative and bounded: at most AF_MAX_TABLE_SECTORS tables are read; when the
  // bound stops the walk the list holds what was read and *truncated (when given)
  // is set to 1.
  static ZKSTATUS BuildEntryList(DISK_INFO* di, AUTOFIX_ENTRY** list, u32* truncated = nullptr);
  static void FreeEntryList(AUTOFIX_ENTRY** list);
  static ZKSTATUS CheckGeometry(DISK_INFO* di, AUTOFIX_ENTRY** list);
  static ZKSTATUS ValidateStartSectors(DISK_INFO* di, AUTOFIX_ENTRY** list);
  static ZKSTATUS ValidatePartitionLength(DISK_INFO* di, AUTOFIX_ENTRY** list);
  static ZKSTATUS CheckOverlap(DISK_INFO* di, AUTOFIX_ENTRY** list);
  static ZKSTATUS ValidateEPBR(DISK_INFO* di, AUTOFIX_ENTRY** list);
  static ZKSTATUS RelinkEpbrChain(DISK_INFO* di, AUTOFIX_ENTRY** list);
  // Offers to cut the partition (and a FAT file system in it) back to end at newEnd.
  static ZKSTATUS TruncateFileSystem(DISK_INFO* di, AUTOFIX_ENTRY* entry, u32 currentLength,
                                     u32 newEnd);
};

// Raw entry fields.
u8 afEntryType(const AUTOFIX_ENTRY* e);
u32 afEntryLba(const AUTOFIX_ENTRY* e);
u32 afEntryLength(const AUTOFIX_ENTRY* e);
u32 afEntryEnd(const AUTOFIX_ENTRY* e);   // Start + length, in 64 bits capped at 2^32 - 1
void afSetEntryLba(AUTOFIX_ENTRY* e, u32 lba);
void afSetEntryLength(AUTOFIX_ENTRY* e, u32 length);
void afSetEntryType(AUTOFIX_ENTRY* e, u8 type);
// (bits 6-7 of the sector byte) x 256 + the cylinder byte.
u32 afCylinderFromChs(u8 sectorByte, u8 cylinderByte);

// True when the sector looks like what an entry of that kind points at.
bool afIsValidBootSector(DISK_INFO* di, u32 sector, u32 kind);
// Reads the table sector (a failed read fails the write), puts the raw entry in
// its slot and writes it; sets the table-written flag.
ZKSTATUS afWriteEntry(DISK_INFO* di, AUTOFIX_ENTRY* e);
void afSetEntryStart(DISK_INFO* di, AUTOFIX_ENTRY* e, u32 sector);
void afSetEntryEnd(DISK_INFO* di, AUTOFIX_ENTRY* e, u32 end);
bool afIsCylinderMultiple(const DISK_INFO* di, u32 sector);
// False when an entry with the same start exists (the entry is then not linked).
bool afInsertEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* e);
void afRemoveEntry(AUTOFIX_ENTRY** list, AUTOFIX_ENTRY* e, bool free);
// 1 primary, 2 primary extended, 4 logical, 8 EPBR for a partition record.
u32 afGetEntryKind(const PART_INFO* pi);

// The engine-wide table-written flag: cleared at the start of every pass, set by
// every sector write of the repair.
extern u32 g_afTableWritten;

// Question protocol: message 10 (problem, sector, disk), the explanation, message
// 11; true only for a yes. The debug line of the repair is written by the caller
// before it asks.
bool afAsk(DISK_INFO* di, ZKSTATUS problem, u32 sector, const char* explanation);
// Message 26 with the title message 27.
void afConfirm();
