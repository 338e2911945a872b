// A whole FAT in memory: 1,024 entries to a block on the block store, each block
// all zero, a plain u32 array or a run list, with bitmaps of used entries, chain
// heads and reserved entries beside it. Also the cluster translation map of a
// cluster move (entry c = the target of c).
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatStore.h"

class USAGE_BITMAP;

// FAT type values.
constexpr u16 FAT_TYPE_12 = 1;
constexpr u16 FAT_TYPE_16 = 2;
constexpr u16 FAT_TYPE_32 = 3;

constexpr u32 FAT_ENTRIES_PER_BLOCK = 1024;
constexpr u32 FAT_BAD_CLUSTER = 0x0FFFFFF7;     // and every value above is bad or end
constexpr u32 FAT_BAD_CLUSTER_SET = 0xFFFFFFF7; // as GetNextCluster answers it
constexpr u32 FAT_END_OF_CHAIN = 0xFFFFFFF8;
constexpr u32 FAT_NONE = 0xFFFFFFFF;            // searches: nothing found
constexpr u32 FAT_RUN_LIST_MIN_ENTRIES = 101;   // smaller blocks are always arrays
constexpr u32 FAT_IO_MAX_SECTORS = 960;
constexpr u32 FAT_UPDATE_SECTORS = 96;

// True for a bad-cluster value in either in-memory form.
inline bool FatIsBad(u32 v) { return (v & 0x0FFFFFFF) == FAT_BAD_CLUSTER; }
// True for a bad or end value (anything at or above 0x0FFFFFF7).
inline bool FatIsEndOrBad(u32 v) { return v >= FAT_BAD_CLUSTER; }

// Per-block facts kept in the descriptor's derived area.
struct FAT_BLOCK_FACTS {
  u32 lowestLink;    // smallest value 1 .. 0x0FFFFFF6, 0 when none
  u32 highestLink;   // largest value below 0x0FFFFFF7
  u32 freeEntries;
  u32 runCount;
  u32 badEntries;
  u32 capacity;      // bytes allocated for owned data
  u32 spare[2];
};
static_assert(sizeof(FAT_BLOCK_FACTS) == BLOCK_DERIVED_BYTES);

#pragma pack(push, 1)
struct FAT_RUN {
  u16 first;    // index in the block
  u16 length;
  u32 value;    // 0: free entries; else entry first + k holds value + k
};
#pragma pack(pop)
static_assert(sizeof(FAT_RUN) == 8);

// Whole-sector transfers relative to the partition start. The engine's volumes go
// through their logical-I/O handle; tools and tests may give another.
class FAT_SECTOR_IO {
 public:
  virtual ~FAT_SECTOR_IO() = default;
  virtual ZKSTATUS Read(u32 sector, void* buffer, u32 count) = 0;
  virtual ZKSTATUS Write(u32 sector, const void* buffer, u32 count) = 0;
  // The sectors' bytes where the source holds them in memory already, else null.
  virtual const u8* View(u32, u32) { return nullptr; }
};

// Sector transfers through a logical-I/O handle (zkLogRead / zkLogWrite).
class FAT_LOG_IO : public FAT_SECTOR_IO {
 public:
  explicit FAT_LOG_IO(u32 handle) : handle(handle) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override;
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override;

 private:
  u32 handle;
};

// Sectors a FAT of n entries takes in the given type's on-disk width.
u32 FatSectorsFor(u16 fatType, u32 entries);

class FAT_BLOCKS : public BLOCK_STORE {
 public:
  ~FAT_BLOCKS() override;
  bool CompressBlockData(BLOCK_DESCRIPTOR* d, u32 addFlags) override;
  bool ExpandBlockData(BLOCK_DESCRIPTOR* d, void* dest, u32 length) override;
  ZKSTATUS DeleteBlock(u32 blockNumber) override;

  FAT_BLOCKS(u16 fatType, u32 entryCount);

  // Loading and writing. The handle forms go through the logical-I/O handle.
  ZKSTATUS ReadFat(u32 handle, u32 firstSector);
  ZKSTATUS ReadFat(FAT_SECTOR_IO* io, u32 firstSector);
  // sectorsToCover 0: no zero fill after the FAT.
  ZKSTATUS WriteEntireFat(u32 handle, u16 outputType, u32 firstSector, u32 sectorsToCover);
  ZKSTATUS WriteEntireFat(FAT_SECTOR_IO* io, u16 outputType, u32 firstSector,
                          u32 sectorsToCover);
  ZKSTATUS UpdateFat(u32 handle, u32 firstSector, bool clearChanged);
  // FAT dump file on a host path: a 24-byte header (size, type, entry count,
  // used clusters, chains, fragmented chains, breaks), then the FAT as on disk.
  ZKSTATUS WriteFatToFile(const char* fileName);
  // A header or length that does not fit the FAT is refused (4, 305) before any
  // change; the FAT's type and entry count must match the header's.
  ZKSTATUS ReadFatFromFile(const char* fileName);
  ZKSTATUS UpdateFat(FAT_SECTOR_IO* io, u32 firstSector, bool clearChanged);

  // Entries.
  u32 GetNextCluster(u32 entry);
  void SetNextCluster(u32 entry, u32 value, bool chainHead = false);
  u32 GetPrevCluster(u32 entry);
  u32 GetNextUsedCluster(u32 from);
  u32 GetLastUsedCluster();
  u32 GetNextFreeCluster(u32 from);   // free and not reserved
  u32 GetNextChainHead(u32 from);
  u32 GetNextBadCluster(u32 from);
  // Follows the chain from start to its end; more links than the FAT has
  // clusters (a cycle), or a link to a free, reserved or out-of-range entry: 2004.
  ZKSTATUS GetChainLength(u32 start, u32* length);

  // Counting over [first, last].
  u32 CountFreeClusters(u32 first, u32 last);
  u32 CountUsedClusters(u32 first, u32 last);
  u32 CountReservedClusters(u32 first, u32 last);
  u32 GetFreeTotal();
  u32 GetUsedTotal();
  u32 GetReservedTotal();
  u32 GetChainCount();

  void ReserveClusters(u32 first, u32 last);
  void FreeReservedClusters(u32 first, u32 last);
  bool IsReserved(u32 entry);
  void FreeRange(u32 first, u32 count);
  ZKSTATUS AddEntries(u32 count);
  void RemoveEntries(u32 count);
  ZKSTATUS MakeEmpty(bool mapMode);
  void ClearFat();
  ZKSTATUS CopyUsedClustBmp(USAGE_BITMAP* dest);
  // Verification: 0 when the block's form and facts agree with its entries, else
  // 8000-8011; summary26 (optional) receives block number, flags, entries, size,
  // free, bad, runs and lowest link.
  ZKSTATUS CheckBlock(u32 blockNumber, u8* summary26);
  // Verification of the whole FAT against its bitmaps: 0 when sound, else the
  // number (1-7) of the first disagreement found.
  u32 CheckStructure();

  // False when the bitmaps could not be made (out of memory).
  bool IsUsable() const { return chainHeadBitmap && usedBitmap && reservedBitmap; }
  u32 GetEntryCount() const { return entryCount; }
  u16 GetFatType() const { return fatType; }
  u16 GetOutputType() const { return outputType; }
  void SetOutputType(u16 t) { outputType = t; }
  bool IsLoaded() const { return loaded; }
  bool IsMapMode() const { return mapMode; }
  bool UsesRunLists() const { return runLists; }
  // Before loading: choose the packing regardless of the memory budget.
  void SetRunLists(bool on) { runLists = on; }
  u32 GetHighestNonEmptyBlock() const { return highestNonEmpty; }
  bool IsChainHead(u32 entry);
  bool IsUsed(u32 entry);

 protected:
  void ResetCaches();
  bool SetInAllZeroBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value);
  bool SetInRunListBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value);
  bool SetInArrayBlock(BLOCK_DESCRIPTOR* d, u32 index, u32 value);
  void BlockValues(BLOCK_DESCRIPTOR* d, u32* out);
  u32 BlockValue(BLOCK_DESCRIPTOR* d, u32 index, FAT_RUN** runCache);
  void LowerHighestNonEmpty();
  u32 SearchBlockForLink(BLOCK_DESCRIPTOR* d, u32 x);
  ZKSTATUS WriteBlocks(FAT_SECTOR_IO* io, u8* buffer, u32 bufferSectors, u32 firstBlock,
                       u32 lastBlock, u32 firstSector, bool clearChanged);

  u32 entryCount;
  u16 entryBytes;
  u16 fatType;
  u16 outputType;
  u16 entriesPerBlock;
  bool loaded;
  bool mapMode;
  bool runLists;
  BLOCK_DESCRIPTOR* nextCacheDesc;
  FAT_RUN* nextCacheRun;
  BLOCK_DESCRIPTOR* prevCacheDesc;
  FAT_RUN* prevCacheRun;
  USAGE_BITMAP* chainHeadBitmap;
  USAGE_BITMAP* usedBitmap;
  USAGE_BITMAP* reservedBitmap;
  u32 highestNonEmpty;
};

// The translation map of a cluster move: a FAT_BLOCKS of type 3 in map mode.
class CLUSTER_MAP_BLOCKS : public FAT_BLOCKS {
 public:
  ~CLUSTER_MAP_BLOCKS() override;
  explicit CLUSTER_MAP_BLOCKS(u32 entryCount);
};
