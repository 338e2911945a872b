// FAT test helpers: sector I/O over a partition of an image file (plain file I/O,
// independent of the engine's disk layer) and FAT images made with mkfs.fat.
#pragma once
#include <cstdint>
#include <string>

#include "fs/fat/FatTable.h"

namespace zktest {

class ImageSectorIo : public FAT_SECTOR_IO {
 public:
  // The partition [start, start + sectors) of the image.
  ImageSectorIo(const std::string& image, std::uint64_t start, std::uint64_t sectors);
  ~ImageSectorIo() override;
  ImageSectorIo(const ImageSectorIo&) = delete;
  ImageSectorIo& operator=(const ImageSectorIo&) = delete;

  // 56 beyond the partition, 10000 + errno when the file fails.
  ZKSTATUS Read(u32 sector, void* buffer, u32 count) override;
  ZKSTATUS Write(u32 sector, const void* buffer, u32 count) override;

  bool ok() const { return fd_ >= 0; }
  std::uint64_t writes() const { return writes_; }
  std::uint64_t sectorsWritten() const { return sectorsWritten_; }

 private:
  int fd_ = -1;
  std::uint64_t start_;
  std::uint64_t sectors_;
  std::uint64_t writes_ = 0;
  std::uint64_t sectorsWritten_ = 0;
};

// An image of `diskSectors` sectors with a small first partition and a second one
// of `partSectors` sectors from `partStart`, formatted by mkfs.fat with `args`.
bool MakeFatPartition(const std::string& image, std::uint64_t partStart,
                      std::uint64_t partSectors, const std::string& mkfsArgs);

// fsck.fat -n -v of the partition (cut out): its used and total cluster counts (from
// "N files, used/total clusters") and the FAT entry width it names; false when
// the line is missing.
struct FsckFatCounts {
  std::uint32_t used = 0;
  std::uint32_t total = 0;
  unsigned bits = 0;
  int status = -1;
  std::string output;
};
bool FsckFatCountsOf(const std::string& image, std::uint64_t start, std::uint64_t sectors,
                     FsckFatCounts& out);

}  // namespace zktest
