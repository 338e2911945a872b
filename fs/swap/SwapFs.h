// LINUX_SWAP_FILESYSTEM: a swap area holds no files; all the engine knows of it is
// the 4096-byte header page at the start of the partition, in the layout the
// kernel reads (version 1, "SWAPSPACE2") or the old page bitmap (version 0,
// "SWAP-SPACE").
#pragma once
#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"

struct PART_INFO;

constexpr u32 SWAP_PAGE_SECTS = 8;
constexpr u32 SWAP_HEADER_BYTES = 4096;
constexpr u32 SWAP_SIG_OFFSET = 4086;
constexpr u32 SWAP_V0_MAX_PAGES = 32688;        // the bits in front of the signature
constexpr u32 SWAP_V1_VERSION = 1024;           // u32: 1
constexpr u32 SWAP_V1_LAST_PAGE = 1028;         // u32: pages - 1
constexpr u32 SWAP_V1_BAD_COUNT = 1032;         // u32
constexpr u32 SWAP_V1_UUID = 1036;              // 16 bytes, never written here
constexpr u32 SWAP_V1_LABEL = 1052;             // 16 bytes, never written here
constexpr u32 SWAP_V1_BAD_LIST = 1536;          // u32 page numbers
constexpr u32 SWAP_V1_MAX_BAD = 637;            // what fits in front of the signature

constexpr u32 SWAP_STATE_LOADED = 0x1;
constexpr u32 SWAP_STATE_CHANGED = 0x2;

// Pages a partition of this many sectors can hold for the version (0 or 1).
u32 SwapPageLimit(u32 sectors, u32 version);

class LINUX_SWAP_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit LINUX_SWAP_FILESYSTEM(PART_INFO* pi);
  ~LINUX_SWAP_FILESYSTEM() override;

  ZKSTATUS Init() override;
  ZKSTATUS UnInit() override;
  ZKSTATUS AddBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS ClearBadSectors() override;
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                     PART_INFO* target) override;
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS UpdateHiddenSectors() override;
  ZKSTATUS Resize(u32 currentSects, u32 newSects, void* context1, void* context2) override;
  u32 GetSerialNumber() override;
  ZKSTATUS SetSerialNumber(u32 serial) override;
  ZKSTATUS SetGeometry(u32 heads, u32 sectorsPerTrack) override;
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;

  // create 0 reads the header page; create 1 makes a fresh one of the version.
  ZKSTATUS SwapLoad(u32 create, u32 version);

  bool IsVersion0() const;
  // Version 0: page i usable. Version 1: not in the bad-page list.
  bool PageUsable(u32 page) const;
  void SetPageBits(u32 first, u32 end, bool usable);   // version 0, [first, end)
  // Version 1: the new last page, and listed pages at or past the count dropped.
  void SetPageCount(u32 pages);
  // Bad pages the header lists (version 1: the list; version 0: clear page bits
  // among 1 .. page count - 1).
  u32 BadPageCount() const;
  u8* HeaderImage() { return header; }

  u32 state;
  u32 pageCount;

 private:
  u8* header;   // the header page, SWAP_HEADER_BYTES
};
