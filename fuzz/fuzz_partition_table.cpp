// Partition tables: the input is a list of sectors, each a 4-byte little-endian
// sector number followed by its 512 bytes (the MBR, EBRs anywhere on the disk, boot
// sectors); every other sector of the 300 MiB disk reads as zeros. The engine
// starts over it, which builds the disk and partition records, runs the table
// checks and the automatic repair: first with every question answered no (nothing
// but the preference record in track 0 may be written), then yes (writes inside
// the disk only).
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzSupport.h"

namespace {
constexpr u64 kDiskSectors = 300ull * 2048;
constexpr std::size_t kRecord = 4 + 512;

platform::MemoryDisk& DiskOf(const uint8_t* data, size_t size) {
  platform::MemoryDisk& disk = zkfuzz::FreshDisk(kDiskSectors);
  for (size_t at = 0; at + kRecord <= size; at += kRecord) {
    const u32 n = static_cast<u32>(data[at]) | static_cast<u32>(data[at + 1]) << 8 |
                  static_cast<u32>(data[at + 2]) << 16 | static_cast<u32>(data[at + 3]) << 24;
    disk.Put((n % kDiskSectors) * 512, data + at + 4, 512);
  }
  return disk;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    platform::MemoryDisk& disk = DiskOf(data, size);
    // Track 0 past the MBR: the preference record's place.
    disk.AllowWrites(1, 63);
    zkfuzz::AbortOnStrayWrite(disk, "write with every repair declined");
    zkfuzz::EngineRun run(zkfuzz::kNo);
  }
  {
    platform::MemoryDisk& disk = DiskOf(data, size);
    zkfuzz::AbortOnStrayWrite(disk, "write outside the disk");
    zkfuzz::EngineRun run(zkfuzz::kYes);
  }
  return 0;
}
