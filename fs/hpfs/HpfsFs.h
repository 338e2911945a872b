// HPFS_FILESYSTEM: no file access; what a move or a measurement needs of an HPFS
// volume: the used-sector map from the band bitmaps, the bad-block list, and the
// boot-sector fields that follow the partition (serial, label, geometry).
#pragma once
#include <vector>

#include "engine/core/ZkTypes.h"
#include "engine/fsbase/FsBase.h"

struct PART_INFO;

constexpr u32 HPFS_SUPERBLOCK_SECT = 16;
constexpr u32 HPFS_SPAREBLOCK_SECT = 17;
constexpr u32 HPFS_FIRST_FREE_SECT = 18;      // sectors 0 to 17 are the fixed area
constexpr u32 HPFS_BAND_SECTS = 16384;
constexpr u32 HPFS_BANDS_PER_BLOCK = 512;     // band-list entries per 4-sector block
constexpr u32 HPFS_BLOCK_SECTS = 4;
constexpr u32 HPFS_BLOCK_BYTES = 2048;
constexpr u32 HPFS_BAD_PER_BLOCK = 511;       // slot 0 is the link

// Superblock fields.
constexpr u32 HPFS_SB_TOTAL = 16;
constexpr u32 HPFS_SB_BAD_COUNT = 20;
constexpr u32 HPFS_SB_BAND_LIST = 24;
constexpr u32 HPFS_SB_BAD_LIST = 32;
// Boot-sector fields.
constexpr u32 HPFS_BOOT_SPT = 24;
constexpr u32 HPFS_BOOT_HEADS = 26;
constexpr u32 HPFS_BOOT_HIDDEN = 28;
constexpr u32 HPFS_BOOT_SERIAL = 39;
constexpr u32 HPFS_BOOT_LABEL = 43;
constexpr u32 HPFS_LABEL_BYTES = 11;

class HPFS_FILESYSTEM : public FILESYSTEM_BASE {
 public:
  explicit HPFS_FILESYSTEM(PART_INFO* pi);

  ZKSTATUS AddBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS ClearBadSectors() override;
  ZKSTATUS GenerateBitmap(USAGE_BITMAP** map, u32 flags) override;
  ZKSTATUS GenerateBitmapWithBadList(USAGE_BITMAP** map, BAD_SECT_LIST* list,
                                     PART_INFO* target) override;
  ZKSTATUS SetBadSectors(BAD_SECT_LIST* list) override;
  ZKSTATUS UpdateHiddenSectors() override;
  u32 GetSerialNumber() override;
  ZKSTATUS SetSerialNumber(u32 serial) override;
  ZKSTATUS GetVolumeLabel(char* buffer, u32 length) override;
  ZKSTATUS SetGeometry(u32 heads, u32 sectorsPerTrack) override;
  ZKSTATUS GetBadSectors(BAD_SECT_LIST* list) override;

  ZKSTATUS FindFreeRun(u32* first, u32 length);
  ZKSTATUS SetBitmapRange(u32 first, u32 count, bool used);
  ZKSTATUS MarkSectorsUsed(u32 first, u32 count) { return SetBitmapRange(first, count, true); }
  ZKSTATUS MarkSectorsFree(u32 first, u32 count) { return SetBitmapRange(first, count, false); }
  ZKSTATUS ListBadSectorsInRange(BAD_SECT_LIST* list, u32 low, u32 high);
  ZKSTATUS FlushSpareBlock();

  u32 TotalSects() const;
  u32 BadCount() const;

  u8 superBlock[512];
  u8 spareBlock[512];

 private:
  // The bad-block chain as the count describes it.
  struct BadChain {
    std::vector<u32> blocks;    // in chain order
    std::vector<u32> sectors;   // valid entries, in list order (past the volume kept out)
    u32 lastUsedSlots = 1;      // of the last block, the link counted
  };
  // The superblock's total and list sectors agree with the partition: 102 if not.
  ZKSTATUS CheckVolume() const;
  // A 4-sector block inside the volume and outside the fixed area.
  bool BlockInVolume(u32 sector) const;
  u32 BandCount() const;
  // The bitmap sector of every band, each checked: nothing is written through a
  // band list that names a sector outside the volume.
  ZKSTATUS ReadBandMap(std::vector<u32>& bitmaps);
  ZKSTATUS WalkBadChain(BadChain& chain);
  ZKSTATUS FindFreeRunIn(const std::vector<u32>& bitmaps, u32* first, u32 length);
  ZKSTATUS SetRangeIn(const std::vector<u32>& bitmaps, u32 first, u32 count, bool used);
  ZKSTATUS ReadBlock(u32 sector, u8* block);
  ZKSTATUS WriteBlock(u32 sector, const u8* block);
  ZKSTATUS WriteSuperBlock();
  ZKSTATUS ReadBoot(u8* boot);
  ZKSTATUS WriteBoot(const u8* boot);
};

// The label of the partition's boot sector (at most its 11 bytes) through a
// logical-I/O handle of its own; 4 for a null record or buffer.
ZKSTATUS hpfsGetVolumeLabel(PART_INFO* pi, char* buffer, u32 length);
