// Test host for the partition-table repair: answers every question with a fixed
// button code and records what it was asked. Installed for its lifetime.
#pragma once
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "engine/core/AppCallbacks.h"

namespace zktest {

class AnsweringHost : public APP_CALLBACKS {
 public:
  // answer: the code MessageBox returns for a question (3 = yes).
  explicit AnsweringHost(u32 answer);
  ~AnsweringHost() override;
  u32 MessageBox(const char* text, u32 buttons, const char* title, u32 extra) override;
  const char* GetAppName() override { return "ZKTest"; }

  u32 questions() const { return questions_; }
  u32 notices() const { return notices_; }
  const std::vector<std::string>& texts() const { return texts_; }
  std::string AllText() const;

 private:
  u32 answer_;
  u32 questions_ = 0;
  u32 notices_ = 0;
  std::vector<std::string> texts_;
};

// A partition-table entry with its CHS computed for 255 heads and 63 sectors per
// track (capped at 1023/254/63), as sfdisk writes them. absStart: the partition's
// absolute first sector; lba: the value stored (relative to its base).
void PutChsEntry(const std::string& image, std::uint64_t tableSector, int slot, std::uint8_t type,
                 std::uint32_t absStart, std::uint32_t lba, std::uint32_t count);
// The 16 raw bytes of entry `slot` of a table sector, and their replacement.
std::string GetRawEntry(const std::string& image, std::uint64_t tableSector, int slot);
void PutRawEntry(const std::string& image, std::uint64_t tableSector, int slot, const std::string& raw);
// A sector of zeros ending in 0xAA55.
void PutEmptyTable(const std::string& image, std::uint64_t sector);

// `sfdisk --verify` of an image: the result (status 0 and no warnings when clean).
struct VerifyResult {
  bool clean = false;
  std::string output;
};
VerifyResult SfdiskVerify(const std::string& image);

// u32 little-endian at a byte offset of a sector of an image.
std::uint32_t ImageU32(const std::string& image, std::uint64_t sector, unsigned offset);

}  // namespace zktest

struct DISK_INFO;

namespace zktest {

// A disk record over an image (the host layer's disk 0), opened for reading and
// writing, with 255 heads and 63 sectors per track; not in the engine's list.
// faults: a ZK_FAULTS value, or empty.
DISK_INFO* OpenImageDisk(const std::string& image, const std::string& faults = "");
void CloseImageDisk(DISK_INFO* di);

}  // namespace zktest

namespace zktest {

// start and size of every partition that `sfdisk -d` lists (its notes on stderr
// left out), in its order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> SfdiskDumpList(const std::string& image);

}  // namespace zktest
