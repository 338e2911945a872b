// A disk image whose second partition is a FAT volume, and an engine started over
// it, for the FAT namespace, open-file and file-class tests.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "disk_Engine.h"

struct PART_INFO;
class FAT_FILESYSTEM;

namespace zktest {

// A FAT type to make with mkfs.fat: its options, partition sectors and type byte.
struct FatKind {
  const char* name;
  const char* mkfs;
  std::uint32_t sectors;
  unsigned type;
};
// FAT12, FAT16 and FAT32 volumes small enough for quick tests.
inline constexpr FatKind kFatKinds[] = {
    {"FAT12", "-F 12 -s 2", 6000, 0x01},
    {"FAT16", "-F 16 -s 2", 40000, 0x06},
    {"FAT32", "-F 32 -s 1", 80000, 0x0B},
};

class FatTestVolume {
 public:
  // The FAT partition starts here; a small FAT12 partition comes first on the disk.
  static constexpr std::uint32_t kStart = 8192;

  FatTestVolume() = default;
  ~FatTestVolume();
  FatTestVolume(const FatTestVolume&) = delete;
  FatTestVolume& operator=(const FatTestVolume&) = delete;

  // Image and mkfs.fat over the second partition (type byte `type`).
  bool Make(const std::string& mkfsArgs, std::uint32_t sectors, unsigned type);
  // The same with roomAfter free sectors after the partition and mkfs.fat over
  // only its first formatSectors sectors.
  bool Make(const std::string& mkfsArgs, std::uint32_t sectors, unsigned type, std::uint32_t roomAfter,
            std::uint32_t formatSectors);
  // faults: a ZK_FAULTS value for this run (disk 0 is the image).
  bool Start(const std::string& faults = "");
  void Stop();
  PART_INFO* Part() const { return pi_; }
  // The partition's FAT file-system object, initialised; ReleaseFs gives it back.
  FAT_FILESYSTEM* TakeFs();
  void ReleaseFs();

  // Oracles on the partition (stop the engine first).
  RunResult Fsck() const;
  RunResult Mtools(const std::string& command) const;   // "mdir -a ::/" etc.
  const std::string& Image() const { return img_; }
  std::uint32_t Sectors() const { return sectors_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string img_;
  std::uint32_t sectors_ = 0;
  std::unique_ptr<EngineSession> session_;
  PART_INFO* pi_ = nullptr;
  FAT_FILESYSTEM* fs_ = nullptr;
};

}  // namespace zktest
