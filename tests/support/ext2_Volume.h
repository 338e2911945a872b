// A disk image whose second partition is an ext2 or ext3 volume made by mke2fs, an
// engine started over it, and the e2fsprogs oracles on the cut-out partition.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "disk_Engine.h"

struct PART_INFO;
class EXT2_FILESYSTEM;

namespace zktest {

// mke2fs features that keep the volume inside what the ext2 class mounts.
inline constexpr const char* kExt2Features = "-O ^ext_attr,^resize_inode,^dir_index";

class Ext2TestVolume {
 public:
  // The volume's partition starts here; a small FAT12 partition comes first.
  static constexpr std::uint32_t kStart = 8192;

  Ext2TestVolume() = default;
  ~Ext2TestVolume();
  Ext2TestVolume(const Ext2TestVolume&) = delete;
  Ext2TestVolume& operator=(const Ext2TestVolume&) = delete;

  // type: "ext2" or "ext3"; mkfsArgs go to mke2fs (features, "-b 4096", "-d dir",
  // "-L label"); features: add kExt2Features.
  bool Make(const std::string& type, const std::string& mkfsArgs, std::uint32_t sectors = 40960,
            bool features = true);
  // faults: a ZK_FAULTS value for this start, or empty.
  bool Start(const std::string& faults = "");
  void Stop();
  PART_INFO* Part() const { return pi_; }
  // The partition's object, mounted; ReleaseFs gives it back.
  EXT2_FILESYSTEM* TakeFs();
  void ReleaseFs();

  // Oracles on the partition cut out of the image (stop the engine first).
  RunResult Fsck() const;
  RunResult Debugfs(const std::string& request, bool write = false) const;
  RunResult Dumpe2fs(const std::string& args) const;
  // Puts a changed partition file back into the image.
  bool PutBack(const std::string& file) const;
  // The cut-out partition, left in a file of the temp directory.
  std::string Cut() const;
  const std::string& Image() const { return img_; }
  std::uint32_t Sectors() const { return sectors_; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string img_;
  std::uint32_t sectors_ = 0;
  std::unique_ptr<EngineSession> session_;
  PART_INFO* pi_ = nullptr;
  FILESYSTEM_BASE* base_ = nullptr;
  EXT2_FILESYSTEM* fs_ = nullptr;
};

// Bytes of a seeded pattern, never 0, so that a hole shows.
std::string NonZeroPattern(size_t n, unsigned seed);
// The first line of e2fsck -fn's findings that is more than leaked space (blocks or
// inodes marked used that nothing uses, a new inode not yet named, the counts that
// say so), or "".
std::string BeyondLeaks(const std::string& report);

}  // namespace zktest
