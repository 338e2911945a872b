// A disk record over an image file for tests of the partition records: the image is
// the host layer's disk 0 and the record carries the geometry the disk opener
// gives it (255 heads, 63 sectors per track). The record is not in the engine's
// disk list unless Link() puts it there.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DISK_INFO;
struct PART_INFO;

namespace zktest {

class PiDisk {
 public:
  // faults: a ZK_FAULTS value for disk 0, or empty.
  explicit PiDisk(const std::string& image, const std::string& faults = "");
  ~PiDisk();
  PiDisk(const PiDisk&) = delete;
  PiDisk& operator=(const PiDisk&) = delete;

  bool ok() const { return ok_; }
  DISK_INFO* di() const { return di_; }
  // Puts the record at the head of the engine's disk list (removed again at the end).
  void Link();

 private:
  DISK_INFO* di_ = nullptr;
  bool ok_ = false;
  bool linked_ = false;
};

// A disk record without an image: geometry only, every read fails.
DISK_INFO* NewBareDisk(std::uint32_t sectors);
void DeleteBareDisk(DISK_INFO* di);

// Number of records in a disk's list.
unsigned CountRecords(const DISK_INFO* di);

// blkid -p -O <offset> -o export: the value of one key, empty when absent.
std::string BlkidValue(const std::string& image, std::uint64_t startSector, const std::string& key);

}  // namespace zktest
