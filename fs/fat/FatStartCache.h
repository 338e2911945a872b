// The active FAT's bytes as the start-up's used-cluster count read them, kept for
// the FAT loads that follow (the hibernation and msdos.sys look-ups open root
// files, each open loads the FAT, and so does the first command's open of the
// volume): one read of the FAT serves all. Kept from Arm; after Hold a volume's
// bytes serve its next load and go; all go at Drop, and none is ever served
// after any write to any disk.
#pragma once
#include "engine/core/ZkTypes.h"
#include "fs/fat/FatTable.h"

struct PART_INFO;

namespace fatfs {

// Larger FATs are read in pieces and not kept.
constexpr u32 FAT_START_CACHE_MAX_SECTORS = 65536;   // 32 MiB

// A buffer of whole sectors for a FAT image, in large pages where the host gives
// them (a fresh 4 KiB page costs a fault on first touch; the image is read once).
class FAT_IMAGE_BUFFER {
 public:
  explicit FAT_IMAGE_BUFFER(u32 sectors);
  ~FAT_IMAGE_BUFFER();
  FAT_IMAGE_BUFFER(const FAT_IMAGE_BUFFER&) = delete;
  FAT_IMAGE_BUFFER& operator=(const FAT_IMAGE_BUFFER&) = delete;
  u8* get() const { return bytes; }
  u32 Sectors() const { return sectors; }
  // Hands the bytes over: the caller frees them with FreeFatImage (with the count).
  u8* release() {
    u8* b = bytes;
    bytes = nullptr;
    return b;
  }

 private:
  u8* bytes;
  u32 sectors;
};
void FreeFatImage(u8* bytes, u32 sectors);

// large: FATs of a large page and more are kept too. Those cost a large page (and
// at times the kernel's compaction for it), worth it only where loads will follow
// in the start-up itself; smaller ones are always kept.
void ArmFatStartCache(bool large = true);
// Whether a count of a FAT of that many sectors keeps its bytes.
bool FatStartCacheKeeps(u32 sectors);
// Stops keeping: what is kept stays for the next load of each volume.
void HoldFatStartCache();
// Frees what is kept and stops keeping.
void DropFatStartCache();
bool FatStartCacheArmed();
// Armed, or bytes still kept.
bool FatStartCacheHolds();
// After a load of the partition's FAT: once held, its bytes have served.
void FatStartCacheLoaded(const PART_INFO* pi);
// Takes the bytes of sectors [first, first + count) of the partition (relative
// to its start, as the logical handle reads them), read just now from the disk.
void KeepFatImage(PART_INFO* pi, u32 first, u32 count, FAT_IMAGE_BUFFER* bytes);

// Reads through the logical handle, served from the kept bytes where they hold
// every sector asked for and no disk was written since they were read.
class FAT_START_IO : public FAT_SECTOR_IO {
 public:
  FAT_START_IO(PART_INFO* pi, u32 handle) : pi(pi), log(handle) {}
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override;
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override;
  const u8* View(u32 sector, u32 count) override;

 private:
  PART_INFO* pi;
  FAT_LOG_IO log;
};

}  // namespace fatfs
