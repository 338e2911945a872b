// The redirection (hot-fix) area of a NetWare partition in memory: its HOTFIX00
// sector, the Redirection and Error Tables loaded on demand, the checks, and the
// changes made when the partition is resized, moved or copied.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/netware/AreaTable.h"
#include "fs/netware/NetWareArea.h"

class ERROR_LIST;

// New and current area sizes of a resize, in sectors.
struct NW_AREA_RESIZE {
  u32 newSize;
  u32 currentSize;
};

class REDIRECTION_AREA : public NETWARE_AREA {
 public:
  REDIRECTION_AREA(PART_INFO* owner, u32 start);
  REDIRECTION_AREA(PART_INFO* owner, const u8* sector);
  REDIRECTION_AREA(const REDIRECTION_AREA& other);
  REDIRECTION_AREA& operator=(const REDIRECTION_AREA&) = delete;
  ~REDIRECTION_AREA() override;

  u32 GetStart() override { return start; }
  void SetStart(u32 s) override { start = s; }
  u32 GetLength() override { return NwGet32(header + 24); }
  void SetLength(u32 l) override { NwPut32(header + 24, l); }
  u32 GetSectorsPerBlock() override { return header[16]; }
  PART_INFO* SetOwner(PART_INFO* o) override;
  PART_INFO* GetOwner() override { return owner; }
  // Flag 2: every non-free block; else the unusable (-1) blocks only.
  ZKSTATUS MarkUsed(Bitmap* bitmap, u32 flags) override;

  ZKSTATUS Load();
  ZKSTATUS Check(ERROR_LIST* list);
  ZKSTATUS LoadRedirectionTable();
  ZKSTATUS LoadErrorTable();
  ZKSTATUS GetRedirectionTable(REDIRECTION_TABLE** out);
  ZKSTATUS CountRedirected(u32* count);
  ZKSTATUS CountUsedAndBad(u32* count);
  ZKSTATUS CountRedirectedInRange(u32* count, u32 first, u32 sectors);
  ZKSTATUS FreeRedirectedTargets(Bitmap* bitmap);
  ZKSTATUS FreeRedirectedTargetsInRange(u32 first, u32 sectors, Bitmap* bitmap);
  u32 FirstRedirectedSector(u32* out, u32 first, u32 count);
  // Area-relative sector that stands for partition sector p, 0 when none.
  u32 RedirectedLocation(u32 p);
  u32 RedirectedRunEnd(u32 p);
  void ClearEntry(u32 index);
  ZKSTATUS Resize(const NW_AREA_RESIZE& limits);
  ZKSTATUS Compact();
  ZKSTATUS RemoveDataRange(u32 first, u32 sectors);
  ZKSTATUS ShiftDataTargets(u32 first, u32 sectors);
  ZKSTATUS RestoreRedirectedBlocks(u32 release, u32 first, u32 last, REDIRECTION_AREA* other);
  // map[source] = destination block, 0 = none; map has one entry per area block.
  ZKSTATUS RelocateBlocks(u32* map);
  ZKSTATUS WriteTables();

  u32 DataStart() const { return start + NwGet32(header + 24); }
  u32 DataSize() const { return NwGet32(header + 20); }
  u32 EntryCount() const { return header[16] ? NwGet32(header + 24) / header[16] : 0; }
  // A used entry whose home block lies inside the data area and the partition:
  // only such entries are read, written, freed or shifted through.
  bool HomeValid(u32 value) const;

  PART_INFO* owner;
  u8* header;
  u8 sector[512];
  u32 start;
  u32 mirrorId = 0;
  REDIRECTION_TABLE* redirection = nullptr;
  ERROR_TABLE* errors = nullptr;

 private:
  ZKSTATUS LoadTables();
  u32 HomeBlockOf(u32 p, u32* index);
};

u32 RedirectionAreaReserve();
