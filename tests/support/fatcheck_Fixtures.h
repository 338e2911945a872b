// FAT check fixtures: volumes made by mkfs.fat in a partition of an image, damaged
// on purpose by tests/fs/fat/fixtures/fat_damage.py, and the check run through the
// engine with its findings collected.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "TestSupport.h"

struct PART_INFO;

namespace zktest {

constexpr std::uint32_t kFatCheckStart = 2048;

struct FatCheckVolume {
  const char* name;
  const char* args;       // mkfs.fat arguments
  std::uint32_t sectors;
  unsigned type;          // partition type byte
};
// One volume of each FAT type.
extern const FatCheckVolume kFatCheckVolumes[3];

// A partition at kFatCheckStart holding the volume, with A.BIN (3,000 bytes),
// B.BIN (1,500 bytes) and SUB/C.TXT (10 bytes) copied in by mtools.
bool MakeFatCheckImage(const std::string& image, const FatCheckVolume& v);
// Runs fat_damage.py on the image: kind and names as the script takes them.
bool DamageFat(const std::string& image, const std::string& kind, const std::string& name1 = "",
               const std::string& name2 = "");
// Path of a fixture script under tests/fs/fat/fixtures.
std::string FatFixtureScript(const std::string& name);

// Every file mtools reads out of the partition at kFatCheckStart (mcopy -s), one
// "sha256  ./path" line each, sorted: equal digests mean byte-identical files.
std::string FatTreeDigest(const std::string& image);
// The lines of fsck.fat -n output `after` that `before` does not hold, leaving out
// its banner, its file and cluster totals and the byte lists of boot-sector
// differences, numbers not compared: what a write made fsck.fat find that it did
// not find before.
std::vector<std::string> NewFsckLines(const std::string& before, const std::string& after);

struct Finding {
  std::uint32_t code;
  std::uint32_t severity;
};

// The partition record at kFatCheckStart of the started engine.
PART_INFO* FatCheckPartition();
// The records now in the engine's error list.
std::vector<Finding> CurrentFindings();
bool HasFinding(const std::vector<Finding>& f, std::uint32_t code, std::uint32_t severity);

}  // namespace zktest
