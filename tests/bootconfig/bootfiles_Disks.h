// Disks for the boot-file tests: images laid out by sfdisk, partitions formatted
// by the real tools, and an engine started over them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "disk_Engine.h"

struct PART_INFO;

namespace zktest {

// One image: size in sectors and an sfdisk script.
struct BootDisk {
  std::string image;
  std::uint32_t sectors = 0;
  std::string script;
};

class BootDisks {
 public:
  // Makes the images (marked, so start-up finds its preference record on them).
  bool Make(const std::vector<BootDisk>& disks);
  // mke2fs -d tree on a partition of disk d.
  bool Ext2(std::size_t d, std::uint32_t start, std::uint32_t sectors, const std::string& tree);
  bool Fat(std::size_t d, std::uint32_t start, std::uint32_t sectors, const std::string& args);
  // switches: (id, value) set before the start.
  bool Start(const std::vector<std::pair<std::uint32_t, std::string>>& switches = {});
  void Stop() { session_.reset(); }
  // The record of disk d that starts at this sector (not free space, not an EPBR).
  PART_INFO* At(std::size_t d, std::uint32_t start) const;
  // "cat path" through debugfs on the partition cut out of disk d.
  std::string Cat(std::size_t d, std::uint32_t start, std::uint32_t sectors,
                  const std::string& path) const;
  const std::string& Image(std::size_t d) const { return images_[d]; }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::vector<std::string> images_;
  std::unique_ptr<EngineSession> session_;
};

// sfdisk -d of an image: partition number and start sector of each entry.
std::vector<std::pair<unsigned, std::uint64_t>> SfdiskNumbers(const std::string& image,
                                                              std::vector<unsigned>* types);

}  // namespace zktest
