// The two tables of a NetWare redirection area, one u32 per area block, each kept
// twice on disk at the locations the HOTFIX00 sector lists: the Redirection Table
// (which spare block holds which data block) and the Error Table (bad-sector masks).
#pragma once
#include "engine/core/ZkTypes.h"

struct PART_INFO;

constexpr u32 NW_ENTRY_BAD = 0xFFFFFFFFu;
constexpr u32 NW_ENTRY_RESERVED = 0xFFFFFFFEu;
constexpr u32 NW_SYSTEM_SECTORS = 160;
constexpr u32 NW_MAX_TABLE_BLOCKS = 30;

// Table blocks needed for an area: one u32 per block.
u32 TableBlocksNeeded(u32 areaSize, u32 sectorsPerBlock);
// Lays out the table-block locations of the header for its area size (1466 when
// they do not fit).
ZKSTATUS LayoutTableBlocks(u8* header);

class AREA_TABLE {
 public:
  explicit AREA_TABLE(PART_INFO* owner) : owner(owner) {}
  virtual ~AREA_TABLE();
  AREA_TABLE(const AREA_TABLE&) = delete;
  AREA_TABLE& operator=(const AREA_TABLE&) = delete;

  virtual void MarkBadSector(u32 areaSector);
  virtual void MarkBad(u32 index);
  virtual void SetEntry(u32 index, u32 value);
  virtual u32 IsFree(u32 index);
  // flags: 0 copy 1 falling back to copy 2, 1 copy 1 only, 2 copy 2 only.
  virtual ZKSTATUS Read(const u8* header, u32 flags, u32 base);
  virtual ZKSTATUS Write(const u8* header, u32 flags, u32 base);
  virtual void CopyFrom(const AREA_TABLE& other);
  virtual void MarkSystemBlocks(const u8* header);
  virtual void MarkSystemReserved(const u8* header, u32* map);
  virtual ZKSTATUS SameAsDisk(const u8* header, u32* same);
  virtual u32 FirstCopySector(const u8* location) = 0;
  virtual u32 SecondCopySector(const u8* location) = 0;
  virtual void ClearEntry(u32 index);

  u32 Contains(u32 value);
  // Sizes the table for the header and zero-fills it (3 when memory runs out).
  ZKSTATUS Allocate(const u8* header);
  u32 Entry(u32 index) const { return index < count ? entries[index] : NW_ENTRY_BAD; }

  PART_INFO* owner;
  u32* entries = nullptr;
  u32 sectorsPerBlock = 0;
  u32 count = 0;
  u32 tableBytes = 0;

 protected:
  virtual void Changed() {}
  template <class F>
  void ForSystemBlocks(const u8* header, F mark);
};

class REDIRECTION_TABLE : public AREA_TABLE {
 public:
  using AREA_TABLE::AREA_TABLE;
  u32 FirstCopySector(const u8* location) override;
  u32 SecondCopySector(const u8* location) override;
  void Recount();
  static bool InUse(u32 v) { return v != 0 && v != NW_ENTRY_BAD && v != NW_ENTRY_RESERVED; }

  u32 countsStale = 1;
  u32 badCount = 0;
  u32 usedCount = 0;
  u32 firstUsed = 0;
  u32 freeCount = 0;

 protected:
  void Changed() override { countsStale = 1; }
};

class ERROR_TABLE : public AREA_TABLE {
 public:
  using AREA_TABLE::AREA_TABLE;
  u32 FirstCopySector(const u8* location) override;
  u32 SecondCopySector(const u8* location) override;
};
