// The front end's error path: a disk of one partition that starts with the fuzzed
// sectors (the first byte picks the partition type) is listed, given a directory
// and described by the program's own command line, so that every failure prints
// the cause lines, which read the partition's boot sector again. Every write must
// fall inside the partition (the preference record of track 0 aside).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "app/CommandApp.h"
#include "engine/disk/PI.h"
#include "engine/disk/PartKind.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr u8 kTypes[] = {0x06, 0x0C, 0x07, 0x01, 0x83, 0x0E};
constexpr std::size_t kMostSectors = 16;

void RunProgram(std::initializer_list<const char*> words) {
  std::vector<const char*> argv{"zkaccess"};
  argv.insert(argv.end(), words.begin(), words.end());
  COMMAND_APP app("zkaccess");
  (void)app.RunCommandLine(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 + kMostSectors * 512) return 0;
  const u8 type = kTypes[data[0] % sizeof kTypes];
  platform::MemoryDisk& disk = zkfuzz::MakeOnePartitionDisk(
      zkfuzz::kFatStart + zkfuzz::kFatSectors + 2048, zkfuzz::kFatStart, zkfuzz::kFatSectors, type);
  disk.Put(static_cast<u64>(zkfuzz::kFatStart) * 512, data + 1, size - 1);
  // The table may be written only where the start-up recovery of an interrupted
  // FAT change puts back the entry's type: that byte, and a FAT type in it.
  u8 table[512];
  (void)disk.Read(0, 1, table);
  disk.AllowWrites(0, 63);
  disk.AllowWrites(zkfuzz::kFatStart, zkfuzz::kFatStart + zkfuzz::kFatSectors);
  zkfuzz::AbortOnStrayWrite(disk, "write outside the partition");
  RunProgram({"-ignore-errors", "yes", "-list", "1:\\", "-mkdir", "1:\\Fuzz Dir", "-list", "1:\\Fuzz Dir",
              "-partition-info"});
  u8 after[512];
  (void)disk.Read(0, 1, after);
  constexpr std::size_t kTypeByte = 446 + 4;
  for (std::size_t i = 0; i < sizeof table; ++i)
    if (i != kTypeByte && after[i] != table[i]) zkfuzz::Fault("table sector changed beside the type", 0, 1);
  const u8 kind = KindFromType(after[kTypeByte]);
  if (after[kTypeByte] != table[kTypeByte] && kind != PK_FAT && kind != PK_FAT32)
    zkfuzz::Fault("table entry given a type that is not FAT's", 0, 1);
  return 0;
}
